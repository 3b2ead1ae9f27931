// UpdaterRecovery: the Updater's recovery and chip fingerprints — which boot loader answers, the LPC flash written through its ISP boot loader, and the i.MX recovery loader placed in RAM that then takes the firmware phase of an update.
#include "updater/Updater.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/unix/unix_time.h"
#include "app/Log.h"
#include "updater/DeviceQueries.h"
#include "updater/DeviceSession.h"
#include "updater/HID_SDPLoader.h"
#include "updater/NXPSerial.h"
#include "updater/SDPLoader.h"
#include "updater/Serial_SDPLoader_unix.h"
#include "updater/UpdateServerRequest.h"

using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The port name that selects the i.MX boot ROM's USB HID transport instead of a serial line.
constexpr const char* USB_PORT = "USB";
constexpr uint8_t CHIP_IMX = 1;
constexpr uint8_t CHIP_LPC = 2;
// Recovery takes the fingerprint at this rate whatever rate the flashing then uses.
constexpr unsigned FINGERPRINT_BAUD = 115200;

// The system entity's option that serves the chip's identifier, one word per sub-index.
constexpr uint8_t OPTION_FINGERPRINT = 39;
constexpr uint8_t FINGERPRINT_WORDS = 4;

constexpr uint32_t IMAGE_ADDRESS_BYTES = 4;
constexpr uint32_t LOADER_START_BYTES = 4;
constexpr uint32_t LPC_FIRST_SECTOR = 0;
constexpr uint32_t LPC_LAST_SECTOR = 29;
constexpr uint32_t LPC_CHUNK = 4096;
// An image of exactly this many bytes marks the end of what is written to an LPC chip.
constexpr uint32_t LPC_END_MARKER = 4;
constexpr uint8_t ERASED = 0xFF;
// The serial download protocol's commands are this long on a serial line.
constexpr size_t SDP_COMMAND_BYTES = 16;
constexpr const char* LPC_LINE_END = "\r\n";
// What a failed LPC probe sent: the sync request "?", a line end and the serial number request
// "N" with its line end.
constexpr size_t LPC_PROBE_BYTES = 6;

uint32_t _be32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16
           | static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Why the chip's port could not be opened, naming it, for the line after the failure's message.
std::string _port_cause(const std::string& port, const NXPSerialClass& chip, aErr result)
{
    const std::string& reason = chip.GetOpenReason();
    return "Could not open serial port " + port + ": " + (reason.empty() ? aError_GetErrorText(result) : reason);
}

// Reads the fingerprint through the LPC boot loader. A port that cannot be opened at all leaves
// why in `unopenable`.
bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint, std::string& unopenable)
{
    NXPSerialClass chip;
    aErr result = chip.Connect(port, baud);
    if (result != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(result));
        unopenable = _port_cause(port, chip, result);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    result = chip.Sync();
    if (result != aErrNone) {
        // A chip an earlier run synchronised (a fingerprint before a recovery) is past its
        // autobaud and takes the "?" for the start of a command line: the line is ended, which
        // the chip refuses, and the chip is asked for its serial number directly.
        if (chip.SendRaw(LPC_LINE_END) != aErrNone || chip.GetDeviceID() != aErrNone) {
            Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                     static_cast<int>(result));
            // An i.MX boot ROM on the line took those bytes for the start of a 16-byte command
            // and would read every later one out of step: the rest of that command is sent as
            // filler, which it refuses as a whole, so the i.MX client starts on a command
            // boundary (its line set-up drops whatever the ROM said).
            if (chip.SendRaw(std::string(SDP_COMMAND_BYTES - LPC_PROBE_BYTES, '\0')) != aErrNone) {
                Log::log(DEBUG_APP, "Could not complete the boot ROM command on %s\n", port.c_str());
            }
            return false;
        }
    } else {
        Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
        if (chip.GetDeviceID() != aErrNone) {
            Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
            return false;
        }
    }
    std::copy(std::begin(chip.deviceID), std::end(chip.deviceID), fingerprint.words);
    return true;
}

// Messages stay muted while this lives.
class MutedMessages {
public:
    explicit MutedMessages(UpdaterDisplayInterface& display) : display(display) { display.mute_messages(true); }
    ~MutedMessages() { display.mute_messages(false); }
    MutedMessages(const MutedMessages&) = delete;
    MutedMessages& operator=(const MutedMessages&) = delete;

private:
    UpdaterDisplayInterface& display;
};

// Places the image's loader images in the i.MX chip's RAM through its boot ROM and starts the
// loader. aErrNotReady when the boot ROM cannot be reached, aErrNotFound for an image without a
// loader (the chip would be started on whatever its RAM holds), aErrConnection when an image
// does not go in.
aErr _transfer_recovery_loader(BirdFile& image, const std::string& port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == USB_PORT) {
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    } else {
        transport = std::make_unique<Serial_SDPLoader>(port);
    }
    SDPLoader chip;
    chip.setLoader(std::move(transport));
    if (chip.init() != 0) {
        return aErrNotReady;
    }
    const std::vector<BirdBlock> loaders = image.FindBlocks(BirdFile::BLOCK_LOADER);
    if (loaders.empty()) {
        return aErrNotFound;
    }
    int index = 0;
    for (const BirdBlock& block : loaders) {
        const std::vector<uint8_t> bytes(block.data + IMAGE_ADDRESS_BYTES, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", index, bytes.size(),
                 static_cast<int>(block.address));
        if (chip.writeLoader(bytes, block.address) != 0) {
            return aErrConnection;
        }
        index++;
    }
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= LOADER_START_BYTES) {
        start = _be32(starts.front().data);
    }
    chip.startLoader(start);
    return aErrNone;
}

// The name of the stored default recovery image after downloading it for the serial number, with
// the device's store entry refreshed; empty when nothing was downloaded. The download's messages
// are muted: the fingerprint, or the recovery, is what the user asked for.
std::string _download_recovery_image(UpdaterDisplayInterface& display, Updater& updater, const UpdaterStore& store,
                                     unsigned serial, UpdaterStoreItem& device)
{
    const MutedMessages muted(display);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const unsigned build = updater.Download_Firmware(serial, "", false, false);
    if (build == 0) {
        return "";
    }
    try {
        device = store.AddDevice(serial);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return "";
    }
    return UpdaterStore::BirdFileName(build);
}

// Reports a failure of the LPC flashing; false.
bool _lpc_failed(UpdaterDisplayInterface& display, aErr result)
{
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(result),
                    aError_GetErrorText(result));
    return false;
}

// Writes one image in chunks through the chip's RAM buffer. Each chunk is copied to flash in one
// of the copy lengths the chip allows; the RAM beyond the chunk is filled with the erased value
// first, so that flash past the image stays erased instead of taking the previous chunk's bytes.
aErr _write_lpc_image(UpdaterDisplayInterface& display, NXPSerialClass& chip, const BirdBlock& block)
{
    const uint8_t* image = block.data + IMAGE_ADDRESS_BYTES;
    const uint32_t length = block.length - IMAGE_ADDRESS_BYTES;
    uint32_t flash = block.address;
    uint32_t written = 0;
    while (written < length) {
        const uint32_t chunk = std::min(LPC_CHUNK, length - written);
        const uint32_t copy = NXPSerialClass::CopyLength(chunk);
        std::vector<uint8_t> ram(copy, ERASED);
        std::copy(image + written, image + written + chunk, ram.begin());
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk), flash);
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
                 NXPSerialClass::WRITE_ADDRESS);
        aErr result = chip.Write(NXPSerialClass::WRITE_ADDRESS, copy, ram.data());
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            return result;
        }
        // Every sector the copy reaches must be prepared, not only those the chunk fills.
        const uint64_t last = static_cast<uint64_t>(flash) + copy - 1;
        const uint32_t firstSector = NXPSerialClass::SectorFromAddress(flash);
        const uint32_t lastSector =
            NXPSerialClass::SectorFromAddress(last > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last));
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(firstSector),
                 static_cast<int>(lastSector));
        result = chip.Prepare(firstSector, lastSector);
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return result;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                 NXPSerialClass::WRITE_ADDRESS, flash);
        result = chip.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, copy);
        if (result != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return result;
        }
        flash += chunk;
        written += chunk;
        display.update_progress(static_cast<double>(written) / length, nullptr);
    }
    return aErrNone;
}

// Erases the LPC chip's flash and writes the (descrambled) firmware images into it through the
// ISP boot loader, then starts the chip from address 0. Every failure is reported.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port, unsigned baud)
{
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int count = static_cast<int>(blocks.size()) - 1;
    std::vector<BirdBlock> images;
    uint64_t bytes = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length - IMAGE_ADDRESS_BYTES == LPC_END_MARKER) {
            break;
        }
        images.push_back(block);
        bytes += block.length - IMAGE_ADDRESS_BYTES;
    }
    // The flash is erased before anything is written: a file with nothing to write would leave
    // an empty chip behind a reported success.
    if (bytes == 0) {
        return _lpc_failed(display, aErrNotFound);
    }

    NXPSerialClass chip;
    aErr result = chip.Connect(port, baud);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not connect to %s\n", port.c_str());
        _lpc_failed(display, result);
        _report_cause(display, _port_cause(port, chip, result));
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    result = chip.Unlock();
    if (result != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not unlock\n");
        return _lpc_failed(display, result);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    result = chip.Prepare(LPC_FIRST_SECTOR, LPC_LAST_SECTOR);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not prepare\n");
        return _lpc_failed(display, result);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    result = chip.Erase(LPC_FIRST_SECTOR, LPC_LAST_SECTOR);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not erase\n");
        return _lpc_failed(display, result);
    }
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    int number = 1;
    uint64_t total = 0;
    for (const BirdBlock& block : images) {
        const uint32_t length = block.length - IMAGE_ADDRESS_BYTES;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, count,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 block.address);
        result = _write_lpc_image(display, chip, block);
        display.display_progress(false);
        if (result != aErrNone) {
            return _lpc_failed(display, result);
        }
        total += length;
        number++;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));
    result = chip.SetEcho(true);
    if (result != aErrNone) {
        return _lpc_failed(display, result);
    }
    display.message(INFO, "Rebooting Device");
    chip.ExecuteFrom(0);
    return true;
}

// The running recovery loader takes the firmware phase of an update and reboots into it; the
// device is then found again and the build it runs confirmed.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned serial, bool ueiBytes)
{
    Module module(0, 0);
    DeviceSession session(display, module, serial);
    session.acceptRecoveryLoader(true);
    aErr result = _disableEther(module, display);
    if (result == aErrNone) {
        if (!session.awaitReturn()) {
            display.message(ERROR, "Could not connect to device");
            return false;
        }
        result = _transfer_firmware(display, session, file, ueiBytes);
    }
    if (result != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    session.acceptRecoveryLoader(false);
    UpdateReport report;
    return _confirm_running_build(display, session, file, report);
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned serial,
                          std::string birdFile, Fingerprint& fingerprint, bool reset)
{
    const std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
    if (!store) {
        return false;
    }
    if (serial == 0) {
        serial = DEFAULT_SERIAL_NUMBER;
    }
    UpdaterStoreItem device;
    if (!_usable_device_entry(display, *store, serial, device)) {
        return false;
    }

    BirdFile image;
    try {
        if (!birdFile.empty()) {
            if (serial == DEFAULT_SERIAL_NUMBER) {
                display.message(ERROR,
                                "Add serial number or remove the bird filename to use a default recovery image.");
                return false;
            }
            image = BirdFile(birdFile.c_str());
        } else {
            // An entry left without a download (one that failed half-way) is downloaded for again
            // rather than blocking every later recovery.
            std::string fileName = device.IsValid() ? device.settings.GetString(UpdaterStore::LATEST_DOWNLOAD, "") : "";
            if (fileName.empty()) {
                fileName = _download_recovery_image(display, updater, *store, serial, device);
            }
            image = device.ReadBirdFile(fileName.c_str());
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) {
        return false;
    }
    // A running recovery loader reports the default serial number, whatever image it came from.
    DeviceSession session(display, module, serial);
    session.acceptRecoveryLoader(true);
    if (!session.awaitReturn()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    Fingerprint read;
    for (uint8_t j = 0; j < FINGERPRINT_WORDS; j++) {
        uint32_t value = 0;
        if (system.getUEI32(OPTION_FINGERPRINT, j, &value) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(j));
            return false;
        }
        read.words[FINGERPRINT_WORDS - 1 - j] = value;
    }
    fingerprint = read;
    // Without a reset the recovery loader keeps running for the recovery that follows.
    if (reset) {
        system.reset();
    }
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial, std::string birdFile,
                              unsigned baud, bool reset, std::string* cause)
{
    // The LPC boot loader is only ever on a serial line.
    if (port != USB_PORT) {
        std::string unopenable;
        if (_get_fingerprint_lpc(port, baud, fingerprint, unopenable)) {
            chipFamily = CHIP_LPC;
            return true;
        }
        // The i.MX client would open the same port the same way, after fetching a recovery image
        // for nothing.
        if (!unopenable.empty()) {
            if (cause != nullptr) {
                *cause = unopenable;
            }
            return false;
        }
    }
    chipFamily = CHIP_IMX;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, fingerprint, reset);
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial, std::string birdFile,
                               bool)
{
    const uint32_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    std::string cause;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, FINGERPRINT_BAUD, false, &cause)) {
        display.message(ERROR, "Could not get Device Identifier");
        _report_cause(display, cause);
        return false;
    }
    if (birdFile.empty()) {
        unsigned recoveryBuild = 0;
        const bool found = UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &recoveryBuild,
                                                                serverUrl.c_str(), &cause);
        if (build == 0) {
            build = recoveryBuild;
        }
        // An answer without a device or a build names nothing to recover with.
        if (!found || serial == 0 || build == 0) {
            display.message(ERROR, "Failed to retrieve recovery information from Tessmark server");
            _report_cause(display, found ? "The server's answer names no device or no build for the chip" : cause);
            return false;
        }
    }
    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::runtime_error& e) {
        _report_bird_failure(display, e);
        return false;
    }
    // A recovery writes the one device's own build, never a generic image.
    if (file.serialOffsetsPresent) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool recovered = false;
    if (chipFamily == CHIP_IMX) {
        recovered = _recover_firmware_imx(display, file, serial, ueiBytesLoad);
    } else if (chipFamily == CHIP_LPC) {
        file.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(display, file, port, baud);
    } else {
        display.message(ERROR, "Unknown device");
    }
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return recovered;
}
