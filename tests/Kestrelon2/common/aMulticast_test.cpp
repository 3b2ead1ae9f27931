// Tests of aMulticast on the loopback interface: the exclusive receiver port, datagrams through the group, cut datagrams, the receive time-out, the diagnostics and the result codes.
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aMulticast.h"
#include "Kestrelon2/common/discover.h"

namespace {

using namespace std::chrono_literals;

// Each test has a port of its own, away from the discovery slots, so tests may run side by side.
constexpr uint16_t EXCLUSIVE_PORT = 9731;
constexpr uint16_t TRAFFIC_PORT = 9732;
constexpr uint16_t RESULTS_PORT = 9733;
constexpr uint16_t DIAGNOSTICS_PORT = 9734;
constexpr uint32_t GROUP = aDiscovery_IPv4(224, 0, 0, 7);

// Multicast is sent only inside the test network namespace (scripts/netns), never on a real one.
bool InsideTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

class AMulticast : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InsideTestNamespace()) {
            GTEST_SKIP() << "sends multicast: run inside scripts/netns";
        }
    }
};

TEST_F(AMulticast, ReceiverHoldsItsPortAloneUntilDestroyed)
{
    // Interface 0 stands for 127.0.0.1, so the two receivers compete for the same port.
    aMulticast* first = aMulticast_Create(0, GROUP, EXCLUSIVE_PORT, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, EXCLUSIVE_PORT, 0), nullptr);

    aMulticast* sender = aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, EXCLUSIVE_PORT, 1);
    EXPECT_NE(sender, nullptr) << "senders bind nothing";

    EXPECT_EQ(aMulticast_Destroy(&first), 0);
    EXPECT_EQ(first, nullptr);
    aMulticast* again = aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, EXCLUSIVE_PORT, 0);
    EXPECT_NE(again, nullptr);
    aMulticast_Destroy(&again);
    aMulticast_Destroy(&sender);
}

TEST_F(AMulticast, CarriesDatagramsThroughTheGroupAndCutsThemToTheBuffer)
{
    aMulticast* receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, TRAFFIC_PORT, 0);
    aMulticast* sender = aMulticast_Create(0, GROUP, TRAFFIC_PORT, 1);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);

    const uint8_t request[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    ASSERT_EQ(aMulticast_Send(sender, request, sizeof request), 4);
    uint8_t buffer[128] = {};
    ASSERT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::memcmp(buffer, request, sizeof request), 0);

    std::vector<uint8_t> large(200);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(aMulticast_Send(sender, large.data(), large.size()), 200);
    ASSERT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 128);
    EXPECT_EQ(std::memcmp(buffer, large.data(), sizeof buffer), 0);

    // Nothing more was sent: the receive gives up after its second.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), aMULTICAST_FAILED);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);

    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

// With the library's multicast diagnostics on, each socket says what it is, where and through
// which interface.
TEST_F(AMulticast, DiagnosticsNameTheSocketsAddresses)
{
    aKestrelonDebuggingLevel = aDEBUG_MULTICAST;
    aKestrelonDebuggingEnable = true;
    testing::internal::CaptureStdout();
    aMulticast* receiver = aMulticast_Create(0, GROUP, DIAGNOSTICS_PORT, 0);
    aMulticast* sender = aMulticast_Create(0, GROUP, DIAGNOSTICS_PORT, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    aKestrelonDebuggingEnable = false;
    aKestrelonDebuggingLevel = 0;
    EXPECT_NE(receiver, nullptr);
    EXPECT_NE(sender, nullptr);
    EXPECT_EQ(printed, "Multicast receiver on [0.0.0.0]:9734 through 127.0.0.1\n"
                       "Multicast sender to [224.0.0.7]:9734 through 127.0.0.1\n");
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

TEST_F(AMulticast, RefusesMissingRecordsAndTheWrongDirection)
{
    aMulticast* receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, RESULTS_PORT, 0);
    aMulticast* sender = aMulticast_Create(aDISCOVERY_LOOPBACK, GROUP, RESULTS_PORT, 1);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    uint8_t byte = 0;

    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), aMULTICAST_NO_RECORD);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), aMULTICAST_NO_RECORD);
    EXPECT_EQ(aMulticast_Send(receiver, &byte, 1), aMULTICAST_WRONG_WAY);
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), aMULTICAST_WRONG_WAY);

    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(aMulticast_Destroy(&sender), aMULTICAST_NO_RECORD);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NO_RECORD);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
}

} // namespace
