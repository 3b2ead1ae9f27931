// NoAccessOverride: holds the calling thread to files' permission bits, as a user without privileges is, even when the tests run as root.
#ifndef TESTS_SUPPORT_NOACCESSOVERRIDE_H
#define TESTS_SUPPORT_NOACCESSOVERRIDE_H

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// While it lives, the thread (and the threads it starts meanwhile) works without the capabilities
// that pass over permission bits, so that a file made unreadable is unreadable to it too. They
// leave only the thread's effective set, and come back when it goes. `held` is false when the
// capabilities could not be read or dropped.
class NoAccessOverride {
public:
    NoAccessOverride()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct without[2] = {saved_[0], saved_[1]};
        without[0].effective &= ~((uint32_t{1} << CAP_DAC_OVERRIDE) | (uint32_t{1} << CAP_DAC_READ_SEARCH));
        held = syscall(SYS_capset, &header_, without) == 0;
    }
    ~NoAccessOverride()
    {
        if (held) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    NoAccessOverride(const NoAccessOverride&) = delete;
    NoAccessOverride& operator=(const NoAccessOverride&) = delete;

    bool held = false;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
};

#endif
