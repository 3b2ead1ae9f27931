// Updater: the operations of the tool (discovery, downloads, build lists, update, recovery) and the records they return.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/BirdFile.h"
#include "updater/UpdaterStore.h"

class DeviceSession;

// The serial number a module reports while its recovery loader runs.
constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xDEADDEAD;

// One discovered device: how to reach it and what it reported.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t busAddress = 0; // I2C address behind a router; 0 when reached directly
    uint32_t build = 0;      // 0 when it could not be read
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string name; // empty for firmware older than 2.10.4
    aErr error = aErrNone;
};

// The builds an update saw, for a caller that reports them; 0 where one is not known.
struct UpdateReport {
    uint32_t buildBefore = 0;  // what the device ran when it was connected
    uint32_t fileBuild = 0;    // what the file's identity block names
    uint32_t runningBuild = 0; // what the device runs once it came back from its reboot
    // Why the update failed, aErrNone when it went through: the connection's or the transfer's
    // failure; aErrBusy when another run updates the device, aErrNotFound when no build was
    // found, aErrParse for a file that cannot be sent, aErrParam for one that does not fit the
    // device, aErrVersion for a device that came back with another build, aErrIO for a store
    // that cannot be used.
    aErr error = aErrNone;
};

// Identity of a chip in its boot-loader mode; printed and sent with word 0 first.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

class Updater {
public:
    Updater(const char* serverUrl, const char* storeDirectory, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool allow);

    // Each operation below reports its failures through the display and returns its failure
    // value (an empty list, 0, false or an empty text) when it cannot do its work.
    // The discoveries add the family's USB devices they met but could not open (the user may not
    // open their device files, say) to `unopened` when it is given; those are not in the list.
    std::vector<DeviceInfo> Discover_Devices(linkType type, std::vector<aDiscoveryUnopened>* unopened = nullptr);
    std::vector<DeviceInfo> Discover_KSNetwork_Devices(unsigned routerSerial, linkType type,
                                                       std::vector<aDiscoveryUnopened>* unopened = nullptr);
    // The family's USB devices that cannot be opened, in bus order; none when every one can.
    std::vector<aDiscoveryUnopened> Unopened_USB_Devices();
    unsigned Download_Firmware(unsigned serial, std::string build, bool override, bool noCalibration);
    unsigned Download_Firmware(Fingerprint fingerprint, std::string build, bool override);
    std::map<std::string, std::string> Get_BuildList(unsigned serial);
    std::map<std::string, std::string> Get_BuildListLocal(unsigned serial);
    std::string Get_JWT(unsigned serial);
    bool Update_Firmware(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                         unsigned routerSerial, bool override);
    // The same, the builds it saw left in `report`; only an update whose device came back with
    // another build than the file's fails after the transfer.
    bool Update_Firmware(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                         unsigned routerSerial, bool override, UpdateReport& report);
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial, std::string birdFile,
                          bool override);
    // A serial port that cannot be opened ends the attempt at once, with why (naming the port and
    // the system's reason) in *cause when cause is given.
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial, std::string birdFile,
                         unsigned baud, bool reset, std::string* cause = nullptr);

    // The BIRD file at birdFile, or else the device's stored build, downloaded first when it is
    // not stored and allowDownload is set. verb ("Updating", "Recovering") starts the message
    // that names the file. Throws std::runtime_error when no file can be loaded.
    BirdFile load_bird(const char* verb, std::string birdFile, unsigned serial, unsigned build, bool allowDownload);

private:
    // The steps of Update_Firmware; aErrNone, or the failure the report gives.
    aErr _update(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                 unsigned routerSerial, bool override, UpdateReport& report);

    // The version of a stored entry for the local build list, empty when it has none; nothing,
    // after naming the file and what is wrong with it, for a file named as a build that does not
    // load whole.
    std::optional<std::string> _stored_version(const UpdaterStoreItem& item);

    // Whether the server's build list for the device names the build; why the list could not be
    // had goes to `cause`.
    bool _valid_build(unsigned serial, unsigned build, const char* url, std::string& cause);

    // The i.MX half of Get_Fingerprint: places the recovery image's loader in the chip's RAM and
    // reads the identifier from the loader it starts; it keeps the image in the store.
    friend bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                                     unsigned serial, std::string birdFile, Fingerprint& fingerprint, bool reset);

    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    // The family of the chip last fingerprinted, which decides how Recover_Firmware flashes it:
    // 2 NXP LPC, 1 i.MX; 0 before any fingerprint.
    uint8_t chipFamily = 0;
    bool ueiBytesLoad = false;
};

// The store on the directory, or none after reporting why it could not be had; operation names
// the caller in that report.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* operation);

// The firmware phase of an update: the file's firmware blocks into the device's loader, each
// block tried up to five times (a device that dropped off found again first), then the request
// that reboots it into the new firmware. ueiBytes lets whole blocks go as UEI byte arrays where
// the device takes them. The first failure is returned.
aErr _transfer_firmware(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file, bool ueiBytes);

// After the reboot: waits for the device to run again and reads the build it runs, printing it.
// False, after saying so, only when it runs another build than the file's; a device that does
// not come back in time, or a file that names no build, leaves the update unconfirmed, with a
// warning. The builds go to `report`.
bool _confirm_running_build(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file,
                            UpdateReport& report);

// A decimal build number: blanks before it skipped, read up to the first character that is not
// a digit; nothing without a digit or beyond 32 bits.
std::optional<unsigned> _build_number(const std::string& text);

// A build number as the server must write it: plain decimal digits naming 1 to 4294967295;
// nothing for any other text, which becomes no file name.
std::optional<unsigned> _server_build_number(const std::string& text);

// Fills `device` with the device's store entry when there is one. False after reporting why when
// the entry is not what it claims (a symbolic link) or its settings file is there but cannot be
// read: an operation that would go on could not record what it did.
bool _usable_device_entry(UpdaterDisplayInterface& display, const UpdaterStore& store, unsigned serial,
                          UpdaterStoreItem& device);

// Reports that a BIRD file could not be loaded: "Failed to load bird file", then on the next
// line what is wrong with which file, where the failure says.
void _report_bird_failure(UpdaterDisplayInterface& display, const std::exception& failure);

// Adds why something failed as an error line of its own, after the message that said what failed;
// the cause is escaped, since it may hold a server's words. Nothing for an empty cause.
void _report_cause(UpdaterDisplayInterface& display, const std::string& cause);

// The local time in the ctime form, without its line feed.
std::string _now_text();

#endif
