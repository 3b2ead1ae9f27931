// UpdaterUpdate: the Updater's firmware update as a sequence of steps over one device session: choose the build, prepare the file, connect, loader phase, firmware phase, reboot and verify, record.
#include "updater/Updater.h"

#include <stdexcept>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aDefs.h"
#include "Kestrelon2/unix/unix_time.h"
#include "app/Log.h"
#include "app/Output.h"
#include "app/PrintableText.h"
#include "updater/DeviceQueries.h"
#include "updater/DeviceSession.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterEntity.h"

using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// A block that fails is tried this often in all, in either phase.
constexpr unsigned BLOCK_ATTEMPTS = 5;
constexpr const char* VERIFY_LABEL = "Verifying Update";

constexpr uint32_t IMAGE_ADDRESS_BYTES = 4;
constexpr uint64_t SERIAL_WORD_BYTES = 4;
// The serial-number string descriptor: 8 UTF-16 code units.
constexpr uint64_t DESCRIPTOR_BYTES = 16;

// ---- choose the build ----

// The server's newest build for the device when it is stored, else 0 (the server's answer is
// then reported as not found locally).
unsigned _newest_stored_build(UpdaterDisplayInterface& display, const UpdaterStoreItem& device, unsigned serial,
                              const std::string& url)
{
    std::string latest;
    std::string version;
    UpdateServerRequest::QueryBuild(serial, latest, version, url.c_str());
    const std::optional<unsigned> newest = _server_build_number(latest);
    if (!newest) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    }
    if (!newest && !latest.empty()) {
        display.message(ERROR, "The server names build '%s', which is not a build number", _printable(latest).c_str());
    }
    if (newest.value_or(0) == 0) {
        return 0;
    }
    try {
        if (device.IsValid()) {
            device.ReadBirdFile(UpdaterStore::BirdFileName(*newest).c_str());
            return *newest;
        }
    } catch (const std::runtime_error&) {
    }
    display.message(INFO, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    return 0;
}

// The build of the device's last download, else of its last transfer; 0 after reporting that
// there is none.
unsigned _recorded_build(UpdaterDisplayInterface& display, UpdaterStoreItem& device)
{
    const unsigned downloaded = static_cast<unsigned>(device.settings.GetInt(UpdaterStore::LATEST_DOWNLOAD, 0));
    if (downloaded != 0) {
        display.message(INFO, "Updating with the Latest Download");
        return downloaded;
    }
    const unsigned transferred = static_cast<unsigned>(device.settings.GetInt(UpdaterStore::LATEST_TRANSFER, 0));
    if (transferred != 0) {
        display.message(INFO, "Updating with the Latest Transfer");
        return transferred;
    }
    display.message(ERROR, "Could not find valid build for this device.");
    return 0;
}

// ---- prepare the file ----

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

// Loads the file and makes it the device's own; false after reporting why it cannot be sent.
bool _prepare_file(Updater& updater, UpdaterDisplayInterface& display, const std::string& birdFile, unsigned serial,
                   unsigned build, BirdFile& file)
{
    try {
        file = updater.load_bird("Updating", birdFile, serial, build, false);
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
    return true;
}

// ---- connect ----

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

// Reaches the device directly or through the router and checks that the file fits it (unless
// overridden). After reporting why the update cannot go on: the connection's failure
// (aErrConnection through a router), aErrParam for a file that does not fit.
aErr _connect(Updater& updater, UpdaterDisplayInterface& display, DeviceSession& session, unsigned routerSerial,
              BirdFile& file, bool override)
{
    if (routerSerial != 0) {
        if (!session.connectThroughRouter(updater, routerSerial)) {
            return aErrConnection;
        }
    } else if (const aErr connected = session.connectDirect(); connected != aErrNone) {
        display.message(ERROR, "Failed to connect to module [%08X]", session.serial());
        display.message(ERROR, "%s", DeviceSession::connectFailure(session.serial(), connected).c_str());
        if (connected == aErrNotFound) {
            // The module may be one of those the user may not open.
            _display_unopened(display, updater.Unopened_USB_Devices());
        }
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(connected));
        return connected;
    }
    if (!override && !_validate_birdfile(display, file, session.module(), session.serial())) {
        display.message(ERROR, "Birdfile failed validation");
        return aErrParam;
    }
    return aErrNone;
}

// ---- loader phase ----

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

// One loader image, tried up to BLOCK_ATTEMPTS times. A prepare that times out is not an error;
// a first image refused by a device that takes firmware sets `inLoader`, and nothing is sent.
aErr _transfer_loader_block(UpdaterDisplayInterface& display, UpdaterEntity& entity, const BirdBlock& block,
                            const BirdFile* probe, bool& inLoader)
{
    aErr result = aErrNone;
    for (unsigned attempt = 0; attempt < BLOCK_ATTEMPTS; attempt++) {
        if (attempt > 0) {
            display.message(INFO, "  Retry %d", static_cast<int>(attempt));
        }
        uint16_t blockSize = 0;
        result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (result == aErrInvalidOption && attempt == 0 && probe != nullptr && _takes_firmware(entity, *probe)) {
            display.message(INFO, "The device refuses loader images: it runs its loader already");
            inLoader = true;
            return aErrNone;
        }
        if (result != aErrNone && result != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(result),
                     aError_GetErrorText(result));
            continue;
        }
        result = entity.LoaderTransfer(block.data, block.length);
        if (result == aErrNone) {
            break;
        }
        Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(result),
                 aError_GetErrorText(result));
    }
    return result;
}

// Starts the loader; a LOAD that was not answered is the usual way of an i.MX device.
aErr _start_loader(UpdaterDisplayInterface& display, UpdaterEntity& entity, bool& answered)
{
    display.message(INFO, "Starting Load on Device");
    const aErr result = entity.LoaderStart();
    answered = result == aErrNone;
    if (result == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (result != aErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", static_cast<int>(result), aError_GetErrorText(result));
    }
    return result;
}

// The loader images, then LOAD. `inLoader` is set for a device found running its loader, which
// takes the firmware at once; `answered` when the device answered LOAD on its first link. A
// device started with part of its loader missing would run a broken loader: a block that fails
// all its attempts ends the phase.
aErr _transfer_loader(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file, bool& inLoader,
                      bool& answered)
{
    UpdaterEntity entity;
    entity.init(session, 0, true);
    aErr result = entity.LoaderInit();
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(result),
                 aError_GetErrorText(result));
        return result;
    }
    display.message(INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int done = 0;
    uint64_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", done + 1, static_cast<int>(blocks.size()),
                        static_cast<int>(block.length));
        result = _transfer_loader_block(display, entity, block, done == 0 ? &file : nullptr, inLoader);
        if (result != aErrNone || inLoader) {
            break;
        }
        total += block.length;
        done++;
    }
    if (!inLoader) {
        display.message(INFO, "Transferred %d blocks, %d total bytes", done, static_cast<int>(total));
    }
    display.display_progress(false);
    return result != aErrNone || inLoader ? result : _start_loader(display, entity, answered);
}

// A USB device answers LOAD and then leaves the bus to come back with its loader: until its
// link has dropped it still looks connected. A device that keeps its link (a loader that needs no
// restart, a TCP module that carries its connection over) is used as it is; one whose link
// dropped is looked for again. False when it did not come back.
bool _await_loader(DeviceSession& session, bool answered)
{
    if (answered && session.transport() == kLinkTypeUSB) {
        session.awaitDrop(session.bounds().restartDrop);
    }
    return session.awaitReturn();
}

// ---- firmware phase ----

// One firmware block, tried up to BLOCK_ATTEMPTS times; before each attempt a device that dropped
// off (in the middle of the last attempt, or after LOAD) is looked for again. One that does not
// come back ends the attempts with aErrConnection.
aErr _transfer_firmware_block(UpdaterDisplayInterface& display, DeviceSession& session, UpdaterEntity& entity,
                              const BirdBlock& block, unsigned number, unsigned count)
{
    aErr result = aErrNone;
    for (unsigned attempt = 0; attempt < BLOCK_ATTEMPTS; attempt++) {
        display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number, count,
                        static_cast<int>(block.length));
        if (attempt > 0) {
            display.message(INFO, "  Retry %d", static_cast<int>(attempt));
        }
        if (!session.awaitReturn()) {
            return aErrConnection;
        }
        uint16_t blockSize = 0;
        result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(result),
                     aError_GetErrorText(result));
            continue;
        }
        result = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
        if (result == aErrNone) {
            break;
        }
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(result),
                 aError_GetErrorText(result));
    }
    return result;
}

// Leaves the device's firmware as it was or in its loader, and says which.
void _report_failure(UpdaterDisplayInterface& display, unsigned serial, aErr result, bool loaderStarted)
{
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(result));
    display.message(ERROR, "Update of %08X failed [%d, %s]; %s", serial, static_cast<int>(result),
                    aError_GetErrorText(result),
                    loaderStarted ? "the device waits in its loader until an update goes through"
                                  : "its firmware was left as it was");
}

// The loader phase, the wait for the loader, and the firmware phase; the failure, after reporting
// it.
aErr _transfer(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file, bool ueiBytes)
{
    bool inLoader = false;
    bool answered = false;
    aErr result = _transfer_loader(display, session, file, inLoader, answered);
    const bool loaderStarted = result == aErrNone;
    if (loaderStarted && !inLoader) {
        // The device may come back as a recovery loader (an i.MX device does).
        session.acceptRecoveryLoader(true);
        if (!_await_loader(session, answered)) {
            result = aErrConnection;
        }
    }
    if (result == aErrNone) {
        result = _transfer_firmware(display, session, file, ueiBytes);
    }
    session.acceptRecoveryLoader(false);
    if (result != aErrNone) {
        _report_failure(display, session.serial(), result, loaderStarted);
    }
    return result;
}

// ---- record ----

// Records the transfer in the device's settings, read afresh under its entry's lock; an update
// that went through and could not be recorded says so.
void _record_transfer(UpdaterDisplayInterface& display, const UpdaterStore& store, unsigned serial,
                      const std::string& birdFile)
{
    try {
        SettingsUpdate record(store.AddDevice(serial));
        if (!record.settings.Add(UpdaterStore::LATEST_TRANSFER, birdFile)) {
            throw std::runtime_error("The name of the file does not fit on one line of the settings file");
        }
        record.settings.Add(UpdaterStore::LAST_TRANSFER_DATE, _now_text());
        record.Commit();
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "The firmware of %08X was updated, but the record of the transfer could not be written",
                        serial);
        display.message(ERROR, "%s", e.what());
    }
}

// Whether the device takes whole blocks as UEI byte arrays, and on pooled packets. A device that
// restarted behind a link that had not noticed yet is found again and asked once more.
void _check_uei_blocks(DeviceSession& session, UpdaterEntity& entity)
{
    aErr answer = entity.CheckUEIDataSupport();
    if ((answer == aErrTimeout || answer == aErrConnection) && !session.connected() && session.awaitReturn()) {
        answer = entity.CheckUEIDataSupport();
    }
    if (answer == aErrNone) {
        entity.CheckPooledPacketsSupport();
    }
}

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file, bool ueiBytes)
{
    UpdaterEntity entity;
    entity.init(session, 0, true);
    if (ueiBytes) {
        _check_uei_blocks(session, entity);
    }
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr result = aErrNone;
    unsigned done = 0;
    uint64_t total = 0;
    for (const BirdBlock& block : blocks) {
        result = _transfer_firmware_block(display, session, entity, block, done + 1,
                                          static_cast<unsigned>(blocks.size()));
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        done++;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(done), static_cast<int>(total));
    return result == aErrNone ? entity.LoaderReboot() : result;
}

bool _confirm_running_build(UpdaterDisplayInterface& display, DeviceSession& session, BirdFile& file,
                            UpdateReport& report)
{
    const unsigned serial = session.serial();
    const unsigned seconds = static_cast<unsigned>(session.bounds().rebootReturn.count() / 1000);
    report.fileBuild = file.GetBuild();
    const DeviceSession::Return back = session.awaitRunningBuild(VERIFY_LABEL, &report.runningBuild);
    if (back == DeviceSession::Return::Running) {
        display.message(INFO, "Device %08X is running build %u", serial, report.runningBuild);
    }
    if (report.fileBuild == 0) {
        display.message(ERROR, "The BIRD file names no build: the firmware device %08X runs cannot be confirmed",
                        serial);
    } else if (back == DeviceSession::Return::HeldLink) {
        display.message(ERROR, "Device %08X still holds its link %u seconds after the reboot; its new build %u could "
                        "not be confirmed", serial, seconds, report.fileBuild);
    } else if (back == DeviceSession::Return::Away) {
        display.message(ERROR, "Device %08X did not run again within %u seconds of the reboot; its new build %u "
                        "could not be confirmed", serial, seconds, report.fileBuild);
    } else if (report.runningBuild != report.fileBuild) {
        display.message(ERROR, "Device %08X runs build %u after the update, not the file's build %u", serial,
                        report.runningBuild, report.fileBuild);
        return false;
    }
    return true;
}

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                              unsigned routerSerial, bool override)
{
    UpdateReport report;
    return Update_Firmware(serial, build, birdFile, moduleAddress, routerSerial, override, report);
}

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                              unsigned routerSerial, bool override, UpdateReport& report)
{
    report = UpdateReport{};
    report.error = _update(serial, build, birdFile, moduleAddress, routerSerial, override, report);
    return report.error == aErrNone;
}

aErr Updater::_update(unsigned serial, unsigned build, std::string birdFile, unsigned char moduleAddress,
                      unsigned routerSerial, bool override, UpdateReport& report)
{
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return aErrParam;
    }
    const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
    if (!store) {
        return aErrIO;
    }
    UpdaterStoreItem device;
    if (!_usable_device_entry(display, *store, serial, device)) {
        return aErrIO;
    }
    // Held until the update returns: a second run for the device fails at once.
    std::optional<UpdateClaim> claim;
    try {
        claim.emplace(*store, serial);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "%s; nothing was done", e.what());
        return aErrBusy;
    }
    if (!claim->held()) {
        display.message(ERROR, "The store cannot be written: device %08X is updated without a claim against other runs",
                        serial);
    }
    const uint32_t start = aTime_GetMSTicks();
    if (birdFile.empty() && build == 0) {
        build = _newest_stored_build(display, device, serial, serverUrl);
        if (build == 0 && (build = _recorded_build(display, device)) == 0) {
            return aErrNotFound;
        }
    }
    BirdFile file;
    if (!_prepare_file(*this, display, birdFile, serial, build, file)) {
        return aErrParse;
    }
    Module module(moduleAddress, 0);
    DeviceSession session(display, module, serial);
    if (const aErr connected = _connect(*this, display, session, routerSerial, file, override);
        connected != aErrNone) {
        return connected;
    }
    report.buildBefore = _get_build_number(module);
    if (const aErr transferred = _transfer(display, session, file, ueiBytesLoad); transferred != aErrNone) {
        return transferred;
    }
    if (!_confirm_running_build(display, session, file, report)) {
        return aErrVersion;
    }
    session.release();
    _record_transfer(display, *store, serial, birdFile.empty() ? UpdaterStore::BirdFileName(build) : birdFile);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return aErrNone;
}
