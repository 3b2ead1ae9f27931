// HidBus: the virtual HID bus: one device, an i.MX boot ROM, served on a Unix socket that the interposer library in sim/hid reaches.
#ifndef SIM_BOOTROM_HIDBUS_H
#define SIM_BOOTROM_HIDBUS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/bootrom/ImxSdpRom.h"

namespace ksim {

// A program sees the device when the interposer library is loaded ahead of hidapi and the
// socket variable names the socket (environment()); a test process puts itself under the
// interposer first (tests/support/HidTestBus.h). When the ROM jumps, vanish() takes the device
// off the bus: its connections close and its socket goes, as a USB device that re-enumerates.
class HidBus {
public:
    static constexpr uint16_t VENDOR = 0x1FC9;
    static constexpr uint16_t PRODUCT = 0x0130;
    static constexpr const char* LIBRARY = "libkestrelon_hid.so";

    // Makes the socket in a new temporary directory and starts serving the ROM.
    // std::runtime_error when the socket cannot be made.
    explicit HidBus(ImxSdpRom& rom);
    ~HidBus();
    HidBus(const HidBus&) = delete;
    HidBus& operator=(const HidBus&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    // What a program must have in its environment to see the device: the socket variable and
    // LD_PRELOAD.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Takes the device off the bus; callable from any thread.
    void vanish();
    bool present() const { return !vanished_; }

    // The interposer library: lib/ beside the bin/ directory of the running executable.
    static std::string preloadLibrary();
    // The LD_PRELOAD value that puts a program of this build on the bus: the sanitizer runtime
    // this process runs with (it must come first), the interposer, then whatever LD_PRELOAD held.
    static std::string preloadList();
    static bool preloadLoaded();
    // Returns at once when the interposer is loaded; otherwise runs the program again (same
    // arguments) with LD_PRELOAD set as preloadList() gives it, and does not return.
    static void enterPreload(char** argv);

private:
    void run();
    void serve(int client);
    void closeAll();

    ImxSdpRom& rom_;
    std::string directory_;
    std::string socketPath_;
    int listener_ = -1;
    int wake_ = -1;
    std::vector<int> clients_; // only the thread touches it
    std::atomic<bool> vanished_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace ksim

#endif
