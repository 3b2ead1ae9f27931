// Tests of the device session's waits against the virtual module over TCP: a link that drops (aborted or closed in order), a module that comes back or stays away, and how a module comes back from its reboot.
#include "updater/DeviceSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/Module.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/RecordingDisplay.h"
#include "updater/UpdaterEntity.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Tessmark::Kestrelon::Module;
using namespace std::chrono_literals;

constexpr uint32_t SERIAL = 0x5EED0A0A;
constexpr uint32_t IMAGE_ADDRESS = 0x4000;

ksim::ModuleConfig Device(const std::vector<std::string>& faults)
{
    ksim::ModuleConfig config;
    config.serialNumber = SERIAL;
    config.build = 1000;
    config.loader.startInLoader = true;
    config.loader.rebootDelayMs = 300;
    for (const std::string& fault : faults) {
        config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(fault));
    }
    return config;
}

// Short bounds, so that a module that stays away costs little.
DeviceSession::Bounds ShortBounds()
{
    DeviceSession::Bounds bounds;
    bounds.returnWindow = 1500ms;
    bounds.rebootReturn = 2000ms;
    return bounds;
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SessionOverTcp : public testing::Test {
protected:
    void Start(const std::vector<std::string>& faults = {})
    {
        device = std::make_unique<SimulatedModule>(Device(faults));
        session = std::make_unique<DeviceSession>(display, module, SERIAL, ShortBounds());
        ASSERT_EQ(session->connectFromSpec(device->spec()), aErrNone);
    }

    // Sends a bare loader request (LOAD, REBOOT) as the entity does.
    void Send(uint8_t option)
    {
        ASSERT_EQ(module.getLink()->sendPacket(module.getModuleAddress(), UpdaterEntity::cmdUPGRADE, 1, &option),
                  aErrNone);
    }

    // Puts an image carrying the identity record of build 1300 into the module's flash, as the
    // firmware phase does.
    void FlashBuild1300()
    {
        Bytes image = NoiseImage(200, 3);
        const std::string record = "KESTRELON-IDENTITY1300            2.12.0          5EED0A0A        USBHub2x4       ";
        std::copy(record.begin(), record.end(), image.begin() + 16);
        Bytes block{0, 0, 0x40, 0};
        block.insert(block.end(), image.begin(), image.end());
        UpdaterEntity entity;
        entity.init(*session, 0, true);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
        ASSERT_EQ(entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display),
                  aErrNone);
        ASSERT_EQ(device->module.flashed(IMAGE_ADDRESS, image.size()), image);
    }

    void TearDown() override { session.reset(); }

    ktest::RecordingDisplay display;
    Module module{2, 0};
    std::unique_ptr<SimulatedModule> device;
    std::unique_ptr<DeviceSession> session;
};

struct DropCase {
    const char* label;
    std::vector<std::string> faults;
};

// The wait ends when the link's status changes, however the module lets go of its end: by
// aborting the connection, or by closing it in order, which a socket read only sees as the end
// of the stream.
TEST_F(SessionOverTcp, AwaitDropEndsWhenTheModuleLetsGoOfItsLink)
{
    for (const DropCase& c : {DropCase{"aborted", {}}, DropCase{"closed in order", {"95:6 orderly-close"}}}) {
        SCOPED_TRACE(c.label);
        Start(c.faults);
        Send(UpdaterEntity::val_UPGRADE_REBOOT);
        const auto start = Clock::now();
        EXPECT_TRUE(session->awaitDrop(20s));
        EXPECT_LT(MsSince(start), 10000) << "the drop ended the wait, not its bound";
        EXPECT_FALSE(session->connected());
        session.reset();
    }
}

TEST_F(SessionOverTcp, AwaitDropOfALinkThatStaysUpEndsAtItsBound)
{
    Start();
    const auto start = Clock::now();
    EXPECT_FALSE(session->awaitDrop(300ms));
    EXPECT_GE(MsSince(start), 290);
    EXPECT_TRUE(session->connected());
}

// A module that vanished in the middle of a block is found again on its port once it is back;
// one that stays away is given up once the window has passed.
TEST_F(SessionOverTcp, AwaitReturnFindsAModuleThatComesBackAndGivesUpOnOneThatStaysAway)
{
    Start({"95:1 vanish"});
    const uint8_t data[2] = {UpdaterEntity::val_UPGRADE_DATA, 0x55};
    ASSERT_EQ(module.getLink()->sendPacket(module.getModuleAddress(), UpdaterEntity::cmdUPGRADE, 2, data), aErrNone);
    ASSERT_TRUE(session->awaitDrop(5s));
    EXPECT_TRUE(session->awaitReturn());
    EXPECT_TRUE(session->connected());
    EXPECT_EQ(device->endpoint.connectionsAccepted(), 2u);

    session.reset();
    Start({"95:6 stay-away"});
    Send(UpdaterEntity::val_UPGRADE_REBOOT);
    ASSERT_TRUE(session->awaitDrop(5s));
    const auto start = Clock::now();
    EXPECT_FALSE(session->awaitReturn());
    EXPECT_GE(MsSince(start), 1490);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_FALSE(session->connected());
}

struct RebootCase {
    const char* label;
    std::vector<std::string> faults;
    DeviceSession::Return back;
    uint32_t build;
};

// After REBOOT the session waits for the drop, finds the module again and asks it for the build
// it runs; what it tells is what the module runs, the old build too.
TEST_F(SessionOverTcp, AwaitRunningBuildTellsHowTheModuleCameBack)
{
    using Return = DeviceSession::Return;
    const std::vector<RebootCase> cases = {
        {"with the new build", {}, Return::Running, 1300},
        {"closing its link in order", {"95:6 orderly-close"}, Return::Running, 1300},
        {"with its old build", {"95:6 old-build"}, Return::Running, 1000},
        {"holding its link", {"95:6 ignored"}, Return::HeldLink, 0},
        {"staying away", {"95:6 stay-away"}, Return::Away, 0},
    };
    for (const RebootCase& c : cases) {
        SCOPED_TRACE(c.label);
        Start(c.faults);
        FlashBuild1300();
        Send(UpdaterEntity::val_UPGRADE_REBOOT);
        const auto start = Clock::now();
        uint32_t build = 99;
        EXPECT_EQ(session->awaitRunningBuild("Verifying Update", &build), c.back);
        EXPECT_EQ(build, c.build);
        EXPECT_LT(MsSince(start), 10000);
        session.reset();
    }
}

} // namespace
