// DeviceSession: how the tool reaches one module — directly or through a router — and finds it again each time the module goes away and comes back.
#ifndef UPDATER_DEVICESESSION_H
#define UPDATER_DEVICESESSION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"
#include "app/UpdaterDisplayInterface.h"

class Updater;

// One module's connection for one operation, over a Module the caller holds. A module restarts
// into its loader after LOAD, may drop off in the middle of a block, and reboots after REBOOT:
// each time the session waits for its link to drop and looks for it again on the transport it
// was reached on, all within the bounds below. A session keeps no state outside itself, so
// sessions of different modules can run at once on different threads; the one thing they share
// is the library's USB context, which a search over USB renews only while no other device is
// open through it (see Bounds).
class DeviceSession {
public:
    using Milliseconds = std::chrono::milliseconds;

    // The waits on the module. A module that went away is looked for every lookEvery within
    // returnWindow: the time 15 attempts a second apart used to take. Over USB the library's USB
    // context is renewed freshContextFirst into a search and every freshContextEvery after it
    // (the moments the 3rd, 6th, ... of those attempts began), as a context opened before a
    // device enumerated anew does not always see it; a moment when another device is open through
    // the context passes without a renewal.
    struct Bounds {
        // A USB module leaves the bus right after its LOAD answer, at the latest this long after.
        Milliseconds restartDrop{2000};
        Milliseconds returnWindow{15000};
        // After REBOOT: until the module runs again and tells its build, drop and return included.
        Milliseconds rebootReturn{30000};
        Milliseconds lookEvery{100};
        Milliseconds freshContextFirst{2000};
        Milliseconds freshContextEvery{3000};
    };

    // How the module came back after its reboot.
    enum class Return {
        Running,  // it runs again and told its build
        HeldLink, // its link never dropped
        Away,     // it did not come back, or did not tell its build
    };

    // The module (not owned) must outlive the session; serial is the device's serial number.
    DeviceSession(UpdaterDisplayInterface& display, Tessmark::Kestrelon::Module& module, uint32_t serial);
    DeviceSession(UpdaterDisplayInterface& display, Tessmark::Kestrelon::Module& module, uint32_t serial,
                  Bounds bounds);
    // Releases the connections (release()).
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    Tessmark::Kestrelon::Module& module() const { return module_; }
    uint32_t serial() const { return serial_; }
    // Reached through a router: the link is the router's, which the module's restarts leave up.
    bool indirect() const { return router_ != nullptr; }
    const Bounds& bounds() const { return bounds_; }
    bool connected() const { return module_.isConnected(); }
    // The transport the module was reached on directly (USB until connected); kLinkTypeInvalid
    // behind a router.
    linkType transport() const { return indirect() ? kLinkTypeInvalid : home_.type; }

    // Connects over USB, else over TCP/IP when the module is not on USB, with link sharing off. A
    // module that was found but whose link did not come up (its sync went unanswered while its
    // bus was busy, say) gets a second link before that transport counts as failed. The
    // connection's failure, aErrNotFound when the module is on neither.
    aErr connectDirect();
    // Why connecting the module (or router) `serial` directly failed with `result`, in words for
    // the line after the failure's message.
    static std::string connectFailure(uint32_t serial, aErr result);
    // Connects by a specifier discovery found, with link sharing off; the connection's failure.
    aErr connectFromSpec(const linkSpec& spec);
    // Finds the module on the router's bus (unless the module's address is set), connects the
    // router directly and reaches the module through it, the router passing the module's traffic
    // to this host. Every failure is reported on the display; false then.
    bool connectThroughRouter(Updater& updater, uint32_t routerSerial);
    // A module running its recovery loader reports 0xDEADDEAD: while this is set it is looked for
    // on USB under that serial number too.
    void acceptRecoveryLoader(bool accept) { recoveryLoader_ = accept; }

    // Waits on the link's status, at most `bound`, for the module's link to drop; true once it is
    // down. Behind a router false at once: the router's link does not drop.
    bool awaitDrop(Milliseconds bound);
    // Looks for the module until it is connected again, at most `window`; true once it is (at
    // once when it still is). Behind a router: whether the router's link is up.
    bool awaitReturn(Milliseconds window);
    bool awaitReturn() { return awaitReturn(bounds_.returnWindow); }
    // Lets go of the link and looks for the module again: one that stopped answering may have
    // restarted behind a link that has not noticed. False when it is not found within the window.
    bool reconnect();
    // After REBOOT: waits for the link to drop, looks for the module until it runs again and reads
    // the build it runs, all within bounds().rebootReturn, turning the spinner with `label`.
    // Behind a router the module is asked through the router's link, which stays up. *build gets
    // the build read, 0 unless Running.
    Return awaitRunningBuild(const char* label, uint32_t* build);

    // Disconnects the module, then the router, whose routing goes back to normal first.
    void release();

private:
    // One attempt at each transport specifier the module may be found under; true once connected.
    bool lookOnce();
    // Looks for the module until `end`, turning the spinner with the label unless it is null.
    bool awaitReturnUntil(std::chrono::steady_clock::time_point end, const char* label);
    // Reads the running build until an answer comes or the time is up; 0 when none came.
    uint32_t readBuildUntil(std::chrono::steady_clock::time_point end, const char* label);

    UpdaterDisplayInterface& display_;
    Tessmark::Kestrelon::Module& module_;
    const uint32_t serial_;
    const Bounds bounds_;
    // How the module was reached, the specifier it is looked for under again.
    linkSpec home_{};
    bool recoveryLoader_ = false;
    std::unique_ptr<Tessmark::Kestrelon::Module> router_;
};

#endif
