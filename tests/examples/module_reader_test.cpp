// Tests of the example program module-reader on the virtual USB bus: two processes read one module at the same time, the second through the first one's link-sharing server, found by discovery.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <optional>
#include <string>

#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/UsbTestBus.h"

namespace {

using namespace std::chrono_literals;

// The program's next line, or what it printed instead, for the failure message.
std::string NextLine(ChildProcess& program)
{
    const std::optional<std::string> line = program.readLine(20s);
    return line.value_or("(no line)");
}

TEST(ModuleReader, TwoProcessesReadOneModuleThroughOneServer)
{
    if (if_nametoindex("kv0") == 0) {
        GTEST_SKIP() << "the server's discovery uses multicast: run inside scripts/netns";
    }
    ksim::ModuleConfig config;
    config.serialNumber = 0x5EED0F01;
    config.model = 23;
    config.moduleAddress = 4;
    // The module outlives the bus, the bus the programs that use it.
    ksim::VirtualModule module(config);
    ksim::UsbBus bus;
    bus.plug(module);

    ChildProcess holder({KESTRELON_MODULE_READER_BIN, "5EED0F01", "30"});
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(NextLine(holder), "serial 5EED0F01");
    EXPECT_EQ(NextLine(holder), "link USB");
    ASSERT_EQ(NextLine(holder), "streaming");

    // The module is held: the second program falls back to the holder's server.
    ChildProcess client({KESTRELON_MODULE_READER_BIN, "5EED0F01", "30"});
    ASSERT_TRUE(client.started());
    EXPECT_EQ(NextLine(client), "serial 5EED0F01");
    EXPECT_EQ(NextLine(client), "link aNexus");
    ASSERT_EQ(NextLine(client), "streaming");

    ASSERT_EQ(module.setValue(3, 0, 27, 36500000), aErrNone);
    EXPECT_EQ(NextLine(holder), "temperature 36500000");
    EXPECT_EQ(NextLine(client), "temperature 36500000");
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_EQ(holder.wait(10s), 0);
}

} // namespace
