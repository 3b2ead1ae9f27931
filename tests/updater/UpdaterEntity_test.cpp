// Tests of the loader protocol entity against the virtual module's firmware loader over TCP: the packets each exchange puts on the wire, the flash they fill, the checks on the device's answers, answers matched to their requests and the bounds on every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "app/UpdaterDisplayInterface.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/RecordingDisplay.h"
#include "updater/DeviceSession.h"
#include "updater/UpdaterEntity.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Tessmark::Kestrelon::Module;

constexpr uint32_t FLASH_ADDRESS = 0x4000;

// A BIRD loader or firmware block: the load address, big-endian, then the image.
Bytes Block(uint32_t address, const Bytes& image)
{
    Bytes block{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    block.insert(block.end(), image.begin(), image.end());
    return block;
}

// The firmware-loader requests the module was sent, each summed up: I init, P prepare, D<n> a
// data packet of n bytes, U<n> a DATA_UEI run of n bytes, S sum, W<n> a write of n, L load,
// R reboot.
std::vector<std::string> LoaderRequests(const ksim::VirtualModule& module)
{
    std::vector<std::string> requests;
    size_t run = 0;
    for (const Bytes& wire : module.received()) {
        if (wire.size() < 4 || wire[2] != UpdaterEntity::cmdUPGRADE) {
            continue;
        }
        const uint8_t option = wire[3];
        switch (option) {
        case 0: requests.push_back("I"); break;
        case 1: requests.push_back("D" + std::to_string(wire.size() - 4)); break;
        case 2: requests.push_back("L"); break;
        case 3: requests.push_back("P"); break;
        case 4: requests.push_back("S"); break;
        case 5: requests.push_back(wire.size() == 6 ? "W" + std::to_string(wire[4] << 8 | wire[5]) : "W?"); break;
        case 6: requests.push_back("R"); break;
        case 0x8A:
            // 5F 8A 20, the chunk, the sequence byte (bit 7: more follow).
            run += wire.size() - 6;
            if ((wire.back() & 0x80) == 0) {
                requests.push_back("U" + std::to_string(run));
                run = 0;
            }
            break;
        default: requests.push_back("?" + std::to_string(option)); break;
        }
    }
    return requests;
}

ksim::ModuleConfig LoaderModule(uint16_t blockSize, bool inLoader)
{
    ksim::ModuleConfig config;
    config.serialNumber = 0x5EED0F0F;
    config.loader.blockSize = blockSize;
    config.loader.startInLoader = inLoader;
    config.loader.rebootDelayMs = 300;
    return config;
}

class LoaderProtocol : public testing::Test {
protected:
    void TearDown() override { session.reset(); }

    // Starts the module, connects and binds the entity; what the connection itself sent is
    // forgotten.
    void Start(ksim::ModuleConfig config, const std::vector<std::string>& faults = {})
    {
        for (const std::string& fault : faults) {
            config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(fault));
        }
        session.reset();
        device = std::make_unique<SimulatedModule>(config);
        session = std::make_unique<DeviceSession>(display, module, config.serialNumber);
        ASSERT_EQ(session->connectFromSpec(device->spec()), aErrNone);
        entity.init(*session, 0, true);
        device->module.clearReceived();
    }

    // The flash bytes at the address; empty outside the flash.
    Bytes Flash(uint32_t address, size_t size) const { return device->module.flashed(address, size).value_or(Bytes{}); }

    std::vector<std::string> Requests() const { return LoaderRequests(device->module); }

    ktest::RecordingDisplay display;
    std::unique_ptr<SimulatedModule> device;
    Module module{2, 0};
    std::unique_ptr<DeviceSession> session;
    UpdaterEntity entity;
};

struct TransferCase {
    const char* label;
    size_t image;
    uint16_t blockSize;
    bool validate;
    bool ueiData;
    std::vector<std::string> requests;
    std::vector<double> progress;
};

class FirmwareTransfer : public LoaderProtocol, public testing::WithParamInterface<TransferCase> {};

TEST_P(FirmwareTransfer, SendsTheImageInTheDevicesPiecesEachSummedAndWritten)
{
    const TransferCase& c = GetParam();
    Start(LoaderModule(c.blockSize, true));
    entity.validateTransfers = c.validate;
    entity.ueiDataSupported = c.ueiData;
    const Bytes image = NoiseImage(c.image, 7);
    const Bytes block = Block(FLASH_ADDRESS, image);

    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
    EXPECT_EQ(blockSize, c.blockSize);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display),
              aErrNone);

    EXPECT_EQ(Requests(), c.requests);
    ASSERT_EQ(display.fractions.size(), c.progress.size());
    for (size_t i = 0; i < c.progress.size(); i++) {
        EXPECT_DOUBLE_EQ(display.fractions[i], c.progress[i]) << i;
    }
    EXPECT_EQ(display.phases, (std::vector<bool>{true, false}));
    EXPECT_EQ(Flash(FLASH_ADDRESS, image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, FirmwareTransfer,
    testing::Values(
        TransferCase{"one piece in three packets", 60, 64, true, false, {"P", "D26", "D26", "D8", "S", "W60"}, {1.0}},
        TransferCase{"two pieces",
                     100,
                     64,
                     true,
                     false,
                     {"P", "D26", "D26", "D12", "S", "W64", "D26", "D10", "S", "W36"},
                     {0.64, 1.0}},
        TransferCase{"no sums asked for", 60, 64, false, false, {"P", "D26", "D26", "D8", "W60"}, {1.0}},
        TransferCase{"whole pieces as UEI byte arrays",
                     100,
                     64,
                     true,
                     true,
                     {"P", "U64", "S", "W64", "U36", "S", "W36"},
                     {0.64, 1.0}}),
    [](const testing::TestParamInfo<TransferCase>& info) {
        std::string name;
        for (const char* c = info.param.label; *c != '\0'; c++) {
            if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                name += *c;
            }
        }
        return name;
    });

// A loader image goes as one transfer, whatever block size the device names, and is not written.
TEST_F(LoaderProtocol, LoaderImagesGoAsOneTransferWithASumAndNoWrite)
{
    Start(LoaderModule(16, false));
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    struct Want {
        size_t image;
        std::vector<std::string> requests;
    };
    for (const Want& want : {Want{0, {"P", "S"}}, Want{30, {"P", "D26", "D4", "S"}}}) {
        SCOPED_TRACE(want.image);
        device->module.clearReceived();
        const Bytes block = Block(0x20000400, NoiseImage(want.image, 3));
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 2, blockSize), aErrNone);
        EXPECT_EQ(entity.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size())), aErrNone);
        EXPECT_EQ(Requests(), want.requests);
    }
    // The prepare carries the flags and the address as the block holds them.
    const std::vector<Bytes> prepares = device->payloadsStartingWith({0x5F, 0x03});
    ASSERT_FALSE(prepares.empty());
    EXPECT_EQ(prepares.back(), (Bytes{0x5F, 0x03, 0x02, 0x20, 0x00, 0x04, 0x00}));
}

struct FaultCase {
    const char* label;
    std::vector<std::string> faults;
    uint16_t blockSize;
    aErr result;
    std::vector<std::string> requests;
};

// Each answer that does not confirm the transfer fails it, within a bounded time.
TEST_F(LoaderProtocol, AnswersThatDoNotConfirmTheTransferFailIt)
{
    const std::vector<std::string> elevenTimes(11, "D26");
    std::vector<std::string> repeated{"P"};
    repeated.insert(repeated.end(), elevenTimes.begin(), elevenTimes.end());
    const std::vector<FaultCase> cases = {
        {"a sum off by one", {"95:4 bad-checksum"}, 64, aErrInvalidOption, {"P", "D26", "D26", "D8", "S"}},
        {"a sum not answered", {"95:4 silent"}, 64, aErrPacket, {"P", "D26", "D26", "D8", "S"}},
        {"a prepare refused", {"95:3 error 13"}, 64, aErrInvalidOption, {"P"}},
        {"a prepare not answered", {"95:3 silent"}, 64, aErrTimeout, {"P"}},
        {"a write refused", {"95:5 error 14"}, 64, aErrInvalidOption, {"P", "D26", "D26", "D8", "S", "W60"}},
        {"a write not answered", {"95:5 silent"}, 64, aErrInvalidOption, {"P", "D26", "D26", "D8", "S", "W60"}},
        {"a data packet not answered", {"95:1 silent"}, 64, aErrPacket, {"P", "D26"}},
        {"a data count wrong for ever", {"95:1 wrong-count"}, 64, aErrPacket, repeated},
        {"a block size of 0", {}, 0, aErrInvalidOption, {"P"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.label);
        Start(LoaderModule(c.blockSize, true), c.faults);
        const Bytes block = Block(FLASH_ADDRESS, NoiseImage(60, 11));
        const auto start = Clock::now();
        uint16_t blockSize = 0;
        aErr result = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize);
        if (result == aErrNone) {
            result = entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(Requests(), c.requests);
    }
}

struct StaleCase {
    const char* label;
    std::string first;  // makes the first attempt's answer come after its wait ran out
    std::string second; // holds back an answer of the second attempt until the stale one is in
    aErr firstResult;
};

// An answer that comes after its wait ran out is not taken for the answer of a later request:
// the retry of the block finishes although the stale answer arrives in the middle of it, while
// the request it looks most like waits for its own.
TEST_F(LoaderProtocol, AStaleAnswerIsNotTakenForALaterRequestsAnswer)
{
    const std::vector<StaleCase> cases = {
        {"a sum answer during the next prepare", "95:4 late 1300", "95:3 late 650", aErrPacket},
        {"a write answer during the next prepare", "95:5 late 1300", "95:3 late 650", aErrInvalidOption},
        {"a prepare answer during the next sum", "95:3 late 1300", "95:4 late 650", aErrTimeout},
        {"a data answer during a shorter data packet", "95:1 late 1300 2", "95:1 late 650 3", aErrPacket},
    };
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.label);
        Start(LoaderModule(64, true), {c.first});
        const Bytes image = NoiseImage(60, 5);
        const Bytes block = Block(FLASH_ADDRESS, image);
        const auto attempt = [&] {
            uint16_t blockSize = 0;
            const aErr prepared = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize);
            return prepared != aErrNone ? prepared
                                        : entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()),
                                                                  blockSize, display);
        };
        EXPECT_EQ(attempt(), c.firstResult);
        device->module.clearFaults();
        device->module.setFault(ksim::ModuleContents::Fault::parse(c.second));
        EXPECT_EQ(attempt(), aErrNone);
        EXPECT_EQ(Flash(FLASH_ADDRESS, image.size()), image);
    }
}

TEST_F(LoaderProtocol, InitIsAnsweredWithTheLoadBaseOrTimesOut)
{
    Start(LoaderModule(64, false));
    EXPECT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"I"}));

    Start(LoaderModule(64, false), {"95:0 silent"});
    EXPECT_EQ(entity.LoaderInit(), aErrTimeout);
}

TEST_F(LoaderProtocol, LoadIsConfirmedByItsAnswer)
{
    Start(LoaderModule(64, false));
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"L"}));
    EXPECT_EQ(device->endpoint.connectionsAccepted(), 1u) << "no reconnection";
}

// The answer is lost with the connection; once reconnected, the device's answer still counts.
TEST_F(LoaderProtocol, LoadAnsweredAfterTheReconnectionSucceeds)
{
    Start(LoaderModule(64, false), {"95:2 silent"});
    std::atomic<bool> done{false};
    std::thread answer([this, &done] {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (device->endpoint.connectionsAccepted() < 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Bytes that reach the host while its new link still syncs are thrown away there, so
        // the device keeps answering until the host has its answer.
        while (!done && Clock::now() < deadline) {
            device->answer({0x5F, 0x02});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    done = true;
    answer.join();
    EXPECT_EQ(device->endpoint.connectionsAccepted(), 2u);
    EXPECT_TRUE(module.isConnected());
}

TEST_F(LoaderProtocol, LoadNeverAnsweredTimesOutAfterOneReconnection)
{
    Start(LoaderModule(64, false), {"95:2 silent"});
    const auto start = Clock::now();
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(device->endpoint.connectionsAccepted(), 2u);
    EXPECT_TRUE(module.isConnected()) << "the reconnected link is kept for the firmware phase";
    EXPECT_EQ(Requests(), (std::vector<std::string>{"L"})) << "LOAD is not sent again";
}

TEST_F(LoaderProtocol, UeiDataAndPooledPacketsAreUsedOnlyWhereTheDeviceOffersThem)
{
    ksim::ModuleConfig offers = LoaderModule(64, true);
    offers.protocolFeatures = 0x80000000u;
    Start(offers);
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_TRUE(entity.ueiDataSupported);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_TRUE(device->received({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80}));
    EXPECT_TRUE(device->received({0x03, 0x6D, 0x20}));

    ksim::ModuleConfig refuses = LoaderModule(64, true);
    refuses.loader.dataUei = false;
    Start(refuses, {"3:0:45 error 21"});
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrInvalidOption);
    EXPECT_FALSE(entity.ueiDataSupported);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrUnimplemented);
}

} // namespace
