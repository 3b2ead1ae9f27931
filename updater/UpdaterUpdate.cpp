// UpdaterUpdate: the Updater's firmware update — which BIRD file, the serial number in a generic image, the connection (direct or through a router), the loader and firmware phases and the record of the transfer.
#include "updater/Updater.h"

#include <stdexcept>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aDefs.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "Kestrelon2/unix/unix_time.h"
#include "app/Log.h"
#include "app/PrintableText.h"
#include "updater/DeviceQueries.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterEntity.h"

using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr const char* KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
constexpr const char* KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
constexpr const char* KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
constexpr const char* BIRD_EXTENSION = ".bird";

// After LOAD a USB device enumerates anew with its loader; it is looked for this many times, a
// second apart, with a fresh USB context before every third attempt.
constexpr unsigned LOADER_ATTEMPTS = 15;
constexpr unsigned USB_REFRESH_EVERY = 3;
constexpr uint32_t LOADER_ATTEMPT_PAUSE_MS = 1000;
constexpr unsigned FIRMWARE_BLOCK_ATTEMPTS = 5;
// A USB device leaves the bus right after its LOAD answer; how long that may take.
constexpr uint32_t RESTART_DROP_MS = 2000;
constexpr uint32_t RESTART_POLL_MS = 20;

constexpr uint32_t IMAGE_ADDRESS_BYTES = 4;
constexpr uint64_t SERIAL_WORD_BYTES = 4;
// The serial-number string descriptor: 8 UTF-16 code units.
constexpr uint64_t DESCRIPTOR_BYTES = 16;

// Whether every place the file names for the serial number lies inside a firmware image. Only
// those places are patched: a place outside every image is skipped without a word, and the
// generic image would go to the device without its serial number there.
bool _serial_places_in_images(const BirdFile& file)
{
    const std::vector<BirdBlock> images = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const auto inside = [&images](uint64_t address, uint64_t span) {
        for (const BirdBlock& block : images) {
            if (block.length < IMAGE_ADDRESS_BYTES) {
                continue;
            }
            const uint64_t start = block.address;
            const uint64_t end = start + block.length - IMAGE_ADDRESS_BYTES;
            if (address >= start && address + span <= end) {
                return true;
            }
        }
        return false;
    };
    return (file.serialNumberAddress == 0 || inside(file.serialNumberAddress, SERIAL_WORD_BYTES))
           && (file.descriptorAddress == 0 || inside(file.descriptorAddress, DESCRIPTOR_BYTES));
}

// Writes the device's serial number into a generic image; false when it cannot be written
// everywhere the file asks.
bool _insert_serial_number(BirdFile& file, unsigned serial)
{
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!_serial_places_in_images(file) || !file.ReplaceSerialNumber(serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

// Connects over USB, else over TCP/IP when the device is not on USB; `type` gets the transport.
aErr _connect_direct(Module& module, unsigned serial, linkType& type)
{
    type = kLinkTypeUSB;
    aErr result = module.connect(kLinkTypeUSB, serial);
    if (result == aErrNotFound) {
        type = kLinkTypeTCPIP;
        result = module.connect(kLinkTypeTCPIP, serial);
    }
    return result;
}

// Finds the device on the router's bus (unless its address is given), connects the router and
// reaches the device through it, with the router passing the device's traffic to this host.
// Every failure is reported here. The router stays connected in `router` until the caller
// sets its routing back.
bool _connect_through_router(Updater& updater, UpdaterDisplayInterface& display, Module& module,
                             std::unique_ptr<Module>& router, unsigned serial, unsigned routerSerial,
                             unsigned char moduleAddress)
{
    if (moduleAddress == 0) {
        const std::vector<DeviceInfo> devices = updater.Discover_KSNetwork_Devices(routerSerial, kLinkTypeInvalid);
        if (devices.empty()) {
            display.message(ERROR, "Unable to find modules on Network");
            return false;
        }
        uint16_t busAddress = 0;
        for (const DeviceInfo& device : devices) {
            if (device.spec.serialNumber == serial) {
                busAddress = device.busAddress;
            }
        }
        if (busAddress == 0) {
            display.message(ERROR,
                            "Module address required for indirect firmware update, could not find serial number "
                            "[0x%08X] on network",
                            serial);
            return false;
        }
        module.setModuleAddress(static_cast<uint8_t>(busAddress));
    }
    router = std::make_unique<Module>(0, 0);
    if (_disableEther(*router, display) != aErrNone) {
        return false;
    }
    linkType type = kLinkTypeInvalid;
    if (_connect_direct(*router, routerSerial, type) != aErrNone) {
        display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
        return false;
    }
    // Discovery leaves the router in its normal routing, in which it does not pass the bus
    // modules' answers to this host.
    SystemClass routerSystem;
    routerSystem.init(router.get(), 0);
    const aErr routed = routerSystem.routeToMe(1);
    if (routed != aErrNone) {
        display.message(ERROR, "Error %d on route to me", static_cast<int>(routed));
        return false;
    }
    if (module.connectThroughLinkModule(router.get()) != aErrNone) {
        display.message(ERROR, "Failed to connect to module [%08X]", serial);
        return false;
    }
    return true;
}

// Ends the update's connections: the device's, then the router's, whose routing goes back to
// normal first.
void _release(Module& module, std::unique_ptr<Module>& router)
{
    module.disconnect();
    if (router == nullptr) {
        return;
    }
    if (router->isConnected()) {
        SystemClass routerSystem;
        routerSystem.init(router.get(), 0);
        routerSystem.routeToMe(0);
    }
    router->disconnect();
    router.reset();
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, unsigned serial)
{
    if (file.blockCount == 0) {
        return false;
    }
    if (!file.serialOffsetsPresent && !file.ValidateSerialNumber(serial)) {
        return false;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    const aErr serialRead = system.getSerialNumber(&deviceSerial);
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(serialRead));
        return false;
    }
    uint8_t model = 0;
    const aErr modelRead = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!file.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                         static_cast<int>(modelRead));
        return false;
    }
    return true;
}

// Whether the device takes the file's first firmware block where it refused a loader image: it
// runs its loader already, left there by an earlier update that did not go through.
bool _takes_firmware(UpdaterEntity& entity, const BirdFile& file)
{
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    uint16_t blockSize = 0;
    return !blocks.empty()
           && entity.TransferPrepare(blocks.front().data, blocks.front().length, blocks.front().flags, blockSize)
                  == aErrNone;
}

// `inLoader` is set for a device found running its loader, which takes the firmware at once.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool& inLoader)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr result = entity.LoaderInit();
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(result),
                 aError_GetErrorText(result));
        return result;
    }
    display.message(INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int number = 1;
    uint64_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", number, static_cast<int>(blocks.size()),
                        static_cast<int>(block.length));
        uint16_t blockSize = 0;
        result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (result == aErrTimeout) {
            result = aErrNone;
        } else if (result == aErrInvalidOption && number == 1 && _takes_firmware(entity, file)) {
            display.message(INFO, "The device refuses loader images: it runs its loader already");
            inLoader = true;
            display.display_progress(false);
            return aErrNone;
        } else if (result != aErrNone) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(result),
                     aError_GetErrorText(result));
            break;
        }
        result = entity.LoaderTransfer(block.data, block.length);
        // A device started with part of its loader missing would run a broken loader.
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(result),
                     aError_GetErrorText(result));
            break;
        }
        total += block.length;
        number++;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", number - 1, static_cast<int>(total));
    display.display_progress(false);
    if (result != aErrNone) {
        return result;
    }
    display.message(INFO, "Starting Load on Device");
    result = entity.LoaderStart();
    if (result == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        result = aErrNone;
    } else if (result != aErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", static_cast<int>(result), aError_GetErrorText(result));
    }
    return result;
}

// A USB device answers LOAD and then leaves the bus to come back with its loader. Until its
// link has dropped it still looks connected, and the firmware phase would start on a device that
// is about to go; a device that keeps its link (a loader that needs no restart) is used as it is.
void _await_restart(Module& module)
{
    const uint64_t deadline = aTime_GetMonotonicMS() + RESTART_DROP_MS;
    while (module.isConnected() && aTime_GetMonotonicMS() < deadline) {
        aTime_MSSleep(RESTART_POLL_MS);
    }
}

// The device restarts into its loader after LOAD; on USB it enumerates anew, which a USB context
// opened before does not always see, hence a fresh one before every third attempt.
void _await_loader(Module& module, unsigned serial, linkType type)
{
    module.disconnect();
    for (unsigned attempt = 1; attempt <= LOADER_ATTEMPTS; attempt++) {
        if (attempt % USB_REFRESH_EVERY == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Kestrelon_libusb_exit();
        }
        if (module.discoverAndConnect(type, serial) == aErrNone && module.isConnected()) {
            return;
        }
        // A link that came up without syncing is still held and would refuse the next attempt.
        module.disconnect();
        aTime_MSSleep(LOADER_ATTEMPT_PAUSE_MS);
    }
}

// A device that dropped off in the middle of a block comes back in its loader, the block
// dropped; the next attempt at the block needs its link back first.
void _await_return(Module& module)
{
    for (unsigned attempt = 1; attempt <= LOADER_ATTEMPTS && !module.isConnected(); attempt++) {
        module.disconnect();
        if (attempt % USB_REFRESH_EVERY == 0) {
            Kestrelon_libusb_exit();
        }
        if (module.reconnect() == aErrNone && module.isConnected()) {
            return;
        }
        aTime_MSSleep(LOADER_ATTEMPT_PAUSE_MS);
    }
}

// Records the transfer in the device's settings, read afresh under its entry's lock; an update
// that went through and could not be recorded says so.
void _record_transfer(UpdaterDisplayInterface& display, const UpdaterStore& store, unsigned serial,
                      const std::string& birdFile)
{
    try {
        SettingsUpdate record(store.AddDevice(serial));
        if (!record.settings.Add(KEY_LATEST_TRANSFER, birdFile)) {
            throw std::runtime_error("The name of the file does not fit on one line of the settings file");
        }
        record.settings.Add(KEY_LAST_TRANSFER_DATE, _now_text());
        record.Commit();
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "The firmware of %08X was updated, but the record of the transfer could not be written",
                        serial);
        display.message(ERROR, "%s", e.what());
    }
}

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect, bool ueiBytes)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) {
        entity.CheckPooledPacketsSupport();
    }
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr result = aErrNone;
    unsigned done = 0;
    uint64_t total = 0;
    for (const BirdBlock& block : blocks) {
        aErr attemptResult = aErrNone;
        for (unsigned attempt = 0; attempt < FIRMWARE_BLOCK_ATTEMPTS; attempt++) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", done + 1,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0) {
                display.message(INFO, "  Retry %d", static_cast<int>(attempt));
                // Behind a router the device shares the router's link, which stays up.
                if (!indirect) {
                    _await_return(module);
                }
            }
            uint16_t blockSize = 0;
            attemptResult = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (attemptResult != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(attemptResult),
                         aError_GetErrorText(attemptResult));
                break;
            }
            attemptResult = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (attemptResult == aErrNone) {
                break;
            }
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(attemptResult),
                     aError_GetErrorText(attemptResult));
        }
        if (attemptResult != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            result = attemptResult;
            break;
        }
        total += block.length;
        done++;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(done), static_cast<int>(total));
    if (result == aErrNone) {
        result = entity.LoaderReboot(display);
    }
    return result;
}

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                              unsigned routerSerial, bool override)
{
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
    if (!store) {
        return false;
    }
    UpdaterStoreItem device;
    if (!_usable_device_entry(display, *store, serial, device)) {
        return false;
    }
    const uint32_t start = aTime_GetMSTicks();

    if (birdFile.empty() && build == 0) {
        std::string latest;
        std::string version;
        UpdateServerRequest::QueryBuild(serial, latest, version, serverUrl.c_str());
        const std::optional<unsigned> newest = _server_build_number(latest);
        if (!newest) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        }
        if (!newest && !latest.empty()) {
            display.message(ERROR, "The server names build '%s', which is not a build number",
                            _printable(latest).c_str());
        }
        build = newest.value_or(0);
        if (build != 0) {
            bool stored = device.IsValid();
            if (stored) {
                try {
                    device.ReadBirdFile((std::to_string(build) + BIRD_EXTENSION).c_str());
                } catch (const std::runtime_error&) {
                    stored = false;
                }
            }
            if (!stored) {
                display.message(INFO,
                                "New firmware is available.  Updater will proceed if valid firmware is found locally.");
                build = 0;
            }
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(KEY_LATEST_DOWNLOAD, 0));
            if (build != 0) {
                display.message(INFO, "Updating with the Latest Download");
            }
        }
        if (build == 0) {
            build = static_cast<unsigned>(device.settings.GetInt(KEY_LATEST_TRANSFER, 0));
            if (build != 0) {
                display.message(INFO, "Updating with the Latest Transfer");
            }
        }
        if (build == 0) {
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile file;
    try {
        file = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error& e) {
        _report_bird_failure(display, e);
        return false;
    }
    // A file without firmware would run the loader and reboot the device into what it had,
    // and the update would be counted as done.
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        display.message(ERROR, "The BIRD file holds no firmware image; nothing was sent");
        return false;
    }
    if (file.serialOffsetsPresent && !_insert_serial_number(file, serial)) {
        display.message(ERROR, "The serial number %08X cannot be written into the generic firmware; nothing was sent",
                        serial);
        return false;
    }

    Module module(moduleAddress, 0);
    std::unique_ptr<Module> router;
    linkType type = kLinkTypeUSB;
    aErr result = _disableEther(module, display);
    if (result == aErrNone && routerSerial == 0) {
        result = _connect_direct(module, serial, type);
        if (result != aErrNone) {
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
        }
    } else if (result == aErrNone
               && !_connect_through_router(*this, display, module, router, serial, routerSerial, moduleAddress)) {
        _release(module, router);
        return false;
    }
    if (result == aErrNone && !override && !_validate_birdfile(display, file, module, serial)) {
        display.message(ERROR, "Birdfile failed validation");
        _release(module, router);
        return false;
    }
    const bool connected = result == aErrNone;
    bool inLoader = false;
    bool loaderStarted = false;
    if (result == aErrNone) {
        result = _transfer_loader(display, module, file, inLoader);
        loaderStarted = result == aErrNone;
    }
    // Behind a router the device shares the router's link, which its restart leaves up; a
    // dropped router link is not brought back by looking for the device itself.
    if (result == aErrNone && routerSerial == 0 && !inLoader) {
        if (type == kLinkTypeUSB) {
            _await_restart(module);
        }
        if (!module.isConnected()) {
            _await_loader(module, serial, type);
        }
    }
    if (result == aErrNone) {
        result = _transfer_firmware(display, module, file, routerSerial != 0, ueiBytesLoad);
    }
    _release(module, router);
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(result));
        if (connected) {
            display.message(ERROR, "Update of %08X failed [%d, %s]; %s", serial, static_cast<int>(result),
                            aError_GetErrorText(result),
                            loaderStarted ? "the device waits in its loader until an update goes through"
                                          : "its firmware was left as it was");
        }
        return false;
    }

    if (birdFile.empty()) {
        birdFile = std::to_string(build) + BIRD_EXTENSION;
    }
    _record_transfer(display, *store, serial, birdFile);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
