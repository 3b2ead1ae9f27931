// UpdaterEntity: the host side of a module's firmware loader (command 95): loader and firmware transfers, load, reboot.
#ifndef UPDATER_UPDATERENTITY_H
#define UPDATER_UPDATERENTITY_H

#include <cstdint>

#include "Kestrelon2/api/Entity.h"
#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/common/aError.h"
#include "app/UpdaterDisplayInterface.h"

class DeviceSession;

// One entity serves one phase: the loader phase on the device as first connected, or, after the
// device restarted into its loader and was found again, the firmware phase. Every wait on the
// device is bounded: each reply 1000 ms (4000 ms for a large byte-array set), a data packet the
// device keeps miscounting MAX_DATA_REPEATS resends. Answers are matched to their requests:
// before each request the device's loader answers still queued (left by an attempt that timed
// out) are dropped, and an answer whose shape does not fit the request in flight is passed over.
class UpdaterEntity : public Tessmark::Kestrelon::EntityClass {
public:
    static constexpr uint8_t cmdUPGRADE = 95;
    static constexpr uint8_t val_UPGRADE_INIT = 0;
    static constexpr uint8_t val_UPGRADE_DATA = 1;
    static constexpr uint8_t val_UPGRADE_LOAD = 2;
    static constexpr uint8_t val_UPGRADE_PREPARE = 3;
    static constexpr uint8_t val_UPGRADE_SUM = 4;
    static constexpr uint8_t val_UPGRADE_WRITE = 5;
    static constexpr uint8_t val_UPGRADE_REBOOT = 6;
    static constexpr uint8_t val_UPGRADE_STATUS = 7;
    static constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

    // The data bytes one DATA packet carries next to the command and option bytes.
    static constexpr uint32_t DATA_PACKET_BYTES = 26;
    // How often one DATA packet is sent again while the device answers it with a wrong count.
    static constexpr unsigned MAX_DATA_REPEATS = 10;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    // Binds the entity to the session's module; the session (not owned) must outlive the entity.
    void init(DeviceSession& device, uint8_t index, bool validate);

    aErr LoaderInit();
    // data is a BIRD loader or firmware block: its 4 address bytes, then the image. blockSize
    // gets the piece size the device asks for.
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
    // The whole loader image as one transfer, without a write.
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    // aErrTimeout when no LOAD reply came, even after the device was looked for again once (it may
    // have restarted before its answer got out).
    aErr LoaderStart();
    // 0 when the device takes whole blocks as one UEI byte array; the transfers then do so.
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    // The firmware image in pieces of blockSize bytes, each confirmed by its sum and written.
    // aErrInvalidOption for a block size of 0, which could never make progress.
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint16_t count);
    // Sends the request that reboots the device into its new firmware; the result is that of
    // sending it. Waiting for the device to run again is the session's.
    aErr LoaderReboot();

    // The shape of the answer a request waits for: the option it comes on and its payload length
    // (0: any), a 3-byte answer carrying an error status taken too where `shortError` is set, and
    // for DATA the most bytes the answer may count.
    struct Reply {
        uint8_t option = 0;
        uint8_t length = 0;
        bool shortError = false;
        uint8_t count = 0;
    };

    Tessmark::Kestrelon::Module* module = nullptr;
    DeviceSession* session = nullptr;
    bool validateTransfers = true;
    bool ueiDataSupported = false;

private:
    aErr _block_transfer(const uint8_t* data, uint32_t n, unsigned& counter);
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t n, unsigned& counter, uint32_t& sum);
    // Drops the device's loader answers still queued: none of them answers the next request.
    void _drain();
    // Sends the option and its payload bytes on command 95, the queue drained first.
    aErr _send(uint8_t option, const uint8_t* payload, uint8_t length);
    // Awaits the device's answer of that shape, at most 1000 ms; *length gets its payload length.
    // aErrTimeout when none comes.
    aErr _await(const Reply& expected, uint8_t* reply, uint8_t* length);
};

#endif
