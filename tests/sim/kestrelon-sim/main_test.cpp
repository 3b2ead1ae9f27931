// End-to-end tests of kestrelon-sim as a child process: endpoint lines, raw packets and the library's links over TCP and a pty, stdin commands, signals, bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WireBytes.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Each test gets its own temporary directory for configuration files, logs and state, made in
// SetUp and removed with its contents in TearDown.
class KestrelonSim : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern lives in a writable
        // std::string whose buffer it fills.
        std::string pattern = (fs::temp_directory_path() / "kestrelon-sim-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string Write(const std::string& name, const std::string& text) const
    {
        const std::string path = (directory / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path reaches a child.
        std::ofstream(path) << text;
        return path;
    }

    // Lines up to "ready"; empty when the child does not get there.
    static std::vector<std::string> StartUp(ChildProcess& child)
    {
        std::vector<std::string> lines;
        // Each line gets its own 5-second limit; the lines before ready are the simulator's
        // announcements, kept in the order they came.
        while (std::optional<std::string> line = child.readLine(5s)) {
            if (*line == "ready") {
                return lines;
            }
            lines.push_back(*line);
        }
        // A timeout or the end of output before ready gives no lines at all, so the callers' size
        // checks fail.
        return {};
    }

    fs::path directory;
};

TEST_F(KestrelonSim, ServesTwoModulesOnTcpAndPtyUntilQuit)
{
    const std::string log = (directory / "wire.log").string();
    // Both modules write to the one log file; port 0 lets the system choose the TCP port, which
    // the simulator reports in its endpoint line.
    const std::string config = Write("sim.ini",
                                     "[module]\n"
                                     "serial = 5EED0001\n"
                                     "tcp = 127.0.0.1:0\n"
                                     "log = " + log + "\n"
                                     "\n"
                                     "[module]\n"
                                     "serial = 5EED0002\n"
                                     "address = 4\n"
                                     "pty = yes\n"
                                     "log = " + log + "\n");
    ChildProcess child({KESTRELON_SIM_BIN, "--config", config});
    ASSERT_TRUE(child.started());
    const std::vector<std::string> lines = StartUp(child);
    // One endpoint line per module, in the order of the sections.
    ASSERT_EQ(lines.size(), 2u);
    std::smatch tcp;
    std::smatch pty;
    ASSERT_TRUE(std::regex_match(lines[0], tcp, std::regex("module 5EED0001 tcp 127\\.0\\.0\\.1:([0-9]+)"))) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], pty, std::regex("module 5EED0002 pty (/dev/pts/[0-9]+)"))) << lines[1];

    const int socket = ConnectToLoopback(static_cast<uint16_t>(std::stoi(tcp[1])));
    ASSERT_GE(socket, 0);
    // Two packets in one write: AD 00, then 02 03 03 49 20 for address 2 with the three payload
    // bytes 03 49 20, as the log lines below show them split.
    ASSERT_TRUE(WriteBytes(socket, {0xAD, 0x00, 0x02, 0x03, 0x03, 0x49, 0x20}));
    // Eleven bytes are the two answers: 02 00, then 02 07 with a seven-byte payload ending in the
    // serial number 5EED0001, most significant byte first.
    EXPECT_EQ(ReadBytes(socket, 11), (Bytes{0x02, 0x00, 0x02, 0x07, 0x03, 0x09, 0x00, 0x5E, 0xED, 0x00, 0x01}));

    const int line = open(pty[1].str().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    // The same exchange on the pty reaches the second module, whose address 4 takes the place of 2
    // in its packets, including the answer to AD 00.
    ASSERT_TRUE(WriteBytes(line, {0xAD, 0x00, 0x04, 0x03, 0x03, 0x49, 0x20}));
    EXPECT_EQ(ReadBytes(line, 11), (Bytes{0x04, 0x00, 0x04, 0x07, 0x03, 0x09, 0x00, 0x5E, 0xED, 0x00, 0x02}));

    // reset answers reset done on standard output and drops the TCP client, which then reads a
    // connection reset within two seconds instead of data.
    ASSERT_TRUE(child.write("reset\n"));
    EXPECT_EQ(child.readLine(5s), "reset done");
    int error = 0;
    EXPECT_EQ(ReadBytes(socket, 1, 2000ms, &error), Bytes{});
    EXPECT_EQ(error, ECONNRESET);
    close(socket);

    // An unknown command does not end the simulator; the quit after it makes it exit with status
    // 0.
    ASSERT_TRUE(child.write("nonsense\nquit\n"));
    EXPECT_EQ(child.wait(5s), 0);
    close(line);

    std::ifstream in(log);
    std::vector<std::string> logged;
    for (std::string text; std::getline(in, text);) {
        // Everything up to the first space of each log line is dropped, leaving the serial, the
        // direction and the bytes to compare.
        logged.push_back(text.substr(text.find(' ') + 1));
    }
    // Each module's lines in their order. A module logs what it sent once the bytes are out, so
    // the first module's last line may come after the second module's first ones.
    std::stable_sort(logged.begin(), logged.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(0, 8) < b.substr(0, 8); });
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "5EED0001 rx AD 00",
                          "5EED0001 tx 02 00",
                          "5EED0001 rx 02 03 03 49 20",
                          "5EED0001 tx 02 07 03 09 00 5E ED 00 01",
                          "5EED0002 rx AD 00",
                          "5EED0002 tx 04 00",
                          "5EED0002 rx 04 03 03 49 20",
                          "5EED0002 tx 04 07 03 09 00 5E ED 00 02",
                      }));
}

int SerialAnswer(const aPacket* packet, void*)
{
    // The filter for aLink_AwaitFirst: nonzero only for a payload of at least three bytes starting
    // 03 09, the form of the serial-number answer.
    return packet->dataSize >= 3 && packet->data[0] == 0x03 && packet->data[1] == 0x09;
}

// The payload of the answer to a raw system-entity get of the serial number (03 49 20) sent to
// module 2 over the link; empty when none comes.
Bytes SerialNumberAnswer(aLinkId id)
{
    const uint8_t request[] = {0x03, 0x49, 0x20};
    // Address 0x02 is where a module answers when its section sets no address, as the first module
    // of the test above does.
    aPacket* packet = aPacket_CreateWithData(0x02, sizeof request, request);
    const aErr put = aLink_PutPacket(id, packet);
    // The packet made here is destroyed whether or not the put succeeded; only a successful put is
    // followed by a wait of up to 2000 ms.
    aPacket_Destroy(&packet);
    packet = put == aErrNone ? aLink_AwaitFirst(id, SerialAnswer, nullptr, 2000) : nullptr;
    if (packet == nullptr) {
        return {};
    }
    // The payload is copied out before the received packet is destroyed.
    const Bytes payload(packet->data, packet->data + packet->dataSize);
    aPacket_Destroy(&packet);
    return payload;
}

TEST_F(KestrelonSim, LinksOverTcpAndSerialLineReachTheModulesOfItsConfiguration)
{
    // heartbeat = 200 gives the first module heartbeats for the check after the sleep below;
    // neither section sets an address.
    const std::string config = Write("sim.ini",
                                     "[module]\n"
                                     "serial = 40F5849A\n"
                                     "tcp = 127.0.0.1:0\n"
                                     "heartbeat = 200\n"
                                     "\n"
                                     "[module]\n"
                                     "serial = 1A2B3C4D\n"
                                     "pty = yes\n");
    ChildProcess child({KESTRELON_SIM_BIN, "--config", config});
    const std::vector<std::string> lines = StartUp(child);
    ASSERT_EQ(lines.size(), 2u);
    std::smatch tcp;
    std::smatch pty;
    ASSERT_TRUE(std::regex_match(lines[0], tcp, std::regex("module 40F5849A tcp 127\\.0\\.0\\.1:([0-9]+)")));
    ASSERT_TRUE(std::regex_match(lines[1], pty, std::regex("module 1A2B3C4D pty (/dev/pts/[0-9]+)")));

    aLinkId overTcp = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), static_cast<uint32_t>(std::stoi(tcp[1])));
    ASSERT_NE(overTcp, 0u);
    // The serial link names the module's serial number, the pty the simulator announced, and
    // 115200 baud.
    aLinkId overSerial = aLink_CreateSerial(0x1A2B3C4D, pty[1].str().c_str(), 115200);
    ASSERT_NE(overSerial, 0u);
    for (const aLinkId id : {overTcp, overSerial}) {
        // Both links must be running before any packet is sent.
        EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    }
    EXPECT_EQ(SerialNumberAnswer(overTcp), (Bytes{0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(SerialNumberAnswer(overSerial), (Bytes{0x03, 0x09, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}));
    // The heartbeats of the first module are answered by the link, not handed to its callers.
    std::this_thread::sleep_for(500ms);
    // After the sleep no packet waits on the TCP link, and the link is still running.
    EXPECT_EQ(aLink_GetPacket(overTcp), nullptr);
    EXPECT_EQ(aLink_GetStatus(overTcp), kLinkRunning);

    aLink_Destroy(&overTcp);
    aLink_Destroy(&overSerial);
    ASSERT_TRUE(child.write("quit\n"));
    EXPECT_EQ(child.wait(5s), 0);
}

TEST_F(KestrelonSim, SetChangesAValueWhoseSampleComesThroughTheRouter)
{
    // The bus module has no endpoint of its own: it sits at address 4 behind the router module
    // 5EED0001 and is reached through the router's TCP port.
    const std::string config = Write("bus.ini",
                                     "[module]\n"
                                     "serial = 5EED0001\n"
                                     "tcp = 127.0.0.1:0\n"
                                     "\n"
                                     "[bus-module]\n"
                                     "router-serial = 5EED0001\n"
                                     "serial = 5EED0002\n"
                                     "address = 4\n"
                                     "entity = 0x0C:0:1 8 get,set\n");
    ChildProcess child({KESTRELON_SIM_BIN, "--config", config});
    const std::vector<std::string> lines = StartUp(child);
    ASSERT_EQ(lines.size(), 2u);
    std::smatch tcp;
    ASSERT_TRUE(std::regex_match(lines[0], tcp, std::regex("module 5EED0001 tcp 127\\.0\\.0\\.1:([0-9]+)"))) << lines[0];
    // A bus module's line names its router and its address instead of an endpoint.
    EXPECT_EQ(lines[1], "module 5EED0002 bus 5EED0001 4");

    const int socket = ConnectToLoopback(static_cast<uint16_t>(std::stoi(tcp[1])));
    ASSERT_GE(socket, 0);
    // Route to me, then a subscription to the bus module's 0C:0:1.
    ASSERT_TRUE(WriteBytes(socket, {0x02, 0x04, 0x03, 0x94, 0x20, 0x01, 0x04, 0x07, 0x5D, 0x81, 0x20, 0x04, 0x0C, 0x01, 0x00}));
    EXPECT_EQ(ReadBytes(socket, 15),
              (Bytes{0x02, 0x04, 0x03, 0xD4, 0x00, 0x01, 0x04, 0x07, 0x5D, 0xC1, 0x00, 0x04, 0x0C, 0x01, 0x00}));
    // An unknown module and a value too wide are refused on standard error; only the third is done.
    ASSERT_TRUE(child.write("set 5EED0009 12 0 1 1\nset 5EED0002 12 0 1 300\nset 5EED0002 12 0 1 0x42\n"));
    EXPECT_EQ(child.readLine(5s), "set done");
    // The new value reaches the subscriber as a 16-byte sample from address 4; its first six bytes
    // and its last two, 42 00, are checked.
    const Bytes sample = ReadBytes(socket, 16);
    ASSERT_EQ(sample.size(), 16u);
    EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 6), (Bytes{0x04, 0x0E, 0x0C, 0x01, 0x40, 0x01}));
    EXPECT_EQ(Bytes(sample.end() - 2, sample.end()), (Bytes{0x42, 0x00}));
    // A get of the same value answers 0x42 as well.
    ASSERT_TRUE(WriteBytes(socket, {0x04, 0x03, 0x0C, 0x41, 0x20}));
    EXPECT_EQ(ReadBytes(socket, 6), (Bytes{0x04, 0x04, 0x0C, 0x01, 0x00, 0x42}));
    close(socket);

    ASSERT_TRUE(child.write("quit\n"));
    EXPECT_EQ(child.wait(5s), 0);
}

TEST_F(KestrelonSim, OutlivesItsInputAndStopsCleanlyOnSignals)
{
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        // --heartbeat 100 keeps the module busy while the simulator runs without input.
        ChildProcess child({KESTRELON_SIM_BIN, "--pty", "--heartbeat", "100"});
        // One pty module gives one endpoint line.
        ASSERT_EQ(StartUp(child).size(), 1u);
        child.closeInput();
        // nullopt means the child is still running 300 ms after its standard input closed.
        EXPECT_EQ(child.wait(300ms), std::nullopt) << "the end of standard input does not stop it";
        child.signal(number);
        // Either signal ends it with status 0.
        EXPECT_EQ(child.wait(5s), 0);
    }
}

TEST_F(KestrelonSim, RefusesBadInputWithStatusTwo)
{
    const std::string bad = Write("bad.ini", "[module]\nserial = 1\nmodel = 300\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--serial", "xyz"}, "kestrelon-sim: --serial: not a hexadecimal 32-bit serial number: 'xyz'\n"},
        {{"--frobnicate"}, "kestrelon-sim: --frobnicate: unknown flag (see -h)\n"},
        {{"--fault", "4:7 out-of-order"}, "kestrelon-sim: --fault: not a fault for 4:7: 'out-of-order'\n"},
        {{"--config", bad}, "kestrelon-sim: " + bad + ":3: model: not a model 0-255: '300'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv{KESTRELON_SIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Every refusal exits with status 2, writes exactly one line on standard error naming the
        // flag or the file line and the offending value, and writes nothing on standard output.
        const ChildResult result = RunChild(argv, 10s);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }

    const ChildResult help = RunChild({KESTRELON_SIM_BIN, "-h"}, 10s);
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 checks that the usage text starts the output.
    EXPECT_EQ(help.out.rfind("Usage: kestrelon-sim", 0), 0u);
}

TEST_F(KestrelonSim, ReportsAnEndpointItCannotOpen)
{
    // Binding to port 0 on loopback and listening takes a free port; getsockname then reads back
    // the port the system chose.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const std::string port = std::to_string(ntohs(where.sin_port));

    // The simulator is told to listen on the port this socket holds, which is closed only after
    // the child has run.
    const ChildResult result = RunChild({KESTRELON_SIM_BIN, "--tcp", "127.0.0.1:" + port}, 10s);
    close(taken);
    EXPECT_EQ(result.status, 1);
    // Without --serial the module is 5EED0001; an endpoint that cannot be opened gives status 1
    // and the system's error text.
    EXPECT_EQ(result.err, "kestrelon-sim: module 5EED0001: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    EXPECT_EQ(result.out, "");
}

std::string ProbeLine(const std::string& address, unsigned product, const std::string& serial)
{
    char text[64];
    // The probe's line: bus/device number, vendor and product as four lowercase hex digits each,
    // then the serial number; the model given by --model is the product, so 19 shows as 0013.
    std::snprintf(text, sizeof text, "%s %04x:%04x %s\n", address.c_str(), KESTRELON_USB_VENDOR_ID, product, serial.c_str());
    return text;
}

TEST_F(KestrelonSim, RunsACommandOnItsUsbBusAndExitsWithItsStatus)
{
    // Everything after -- runs as a command on the simulated USB bus, and the simulator exits with
    // that command's status.
    const ChildResult seen = RunChild(
        {KESTRELON_SIM_BIN, "--usb", "--serial", "1234ABCD", "--model", "19", "--", KESTRELON_USB_PROBE_BIN, "1234ABCD"},
        30s);
    EXPECT_EQ(seen.status, 0) << seen.err;
    // The simulator's own lines come first, then the probe's device line and the answer 02 00 it
    // received.
    EXPECT_EQ(seen.out, "module 1234ABCD usb 001/002\nready\n" + ProbeLine("001/002", 19, "1234ABCD") + "answer 02 00\n");

    const ChildResult missing =
        RunChild({KESTRELON_SIM_BIN, "--usb", "--serial", "1234ABCD", "--", KESTRELON_USB_PROBE_BIN, "FFFFFFFF"}, 30s);
    // The probe finds no module with serial FFFFFFFF and exits 3, which the simulator passes on.
    EXPECT_EQ(missing.status, 3);
    const ChildResult absent = RunChild({KESTRELON_SIM_BIN, "--usb", "--", "/nonexistent/program"}, 30s);
    // A command that cannot be started gives status 127 and an error naming the program.
    EXPECT_EQ(absent.status, 127);
    EXPECT_NE(absent.err.find("cannot run /nonexistent/program"), std::string::npos) << absent.err;
}

TEST_F(KestrelonSim, UnplugsReplugsAndInjectsFaultsOnItsUsbBus)
{
    ChildProcess child({KESTRELON_SIM_BIN, "--usb", "--serial", "1234ABCD", "--model", "19"});
    const std::vector<std::string> lines = StartUp(child);
    // Without a command, the USB module's endpoint line is followed by two export lines for
    // running programs on its bus.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "module 1234ABCD usb 001/002");
    std::vector<std::string> probe{"/usr/bin/env"};
    for (const std::string& line : {lines[1], lines[2]}) {
        ASSERT_EQ(line.rfind("export ", 0), 0u) << line;
        // Dropping export turns each line into a NAME=value argument for env, which sets it for
        // the probe.
        probe.push_back(line.substr(7));
    }
    EXPECT_EQ(probe[1].rfind("UMOCKDEV_DIR=", 0), 0u);
    // The second variable brings the umockdev preload library into the probe.
    EXPECT_NE(probe[2].find("libumockdev-preload.so"), std::string::npos);
    probe.push_back(KESTRELON_USB_PROBE_BIN);
    // Each run starts a fresh probe with the environment from the export lines and the serial
    // number to look for.
    const auto run = [&](const std::string& serial) {
        std::vector<std::string> argv = probe;
        argv.push_back(serial);
        return RunChild(argv, 30s);
    };

    EXPECT_EQ(run("1234ABCD").out, ProbeLine("001/002", 19, "1234ABCD") + "answer 02 00\n");
    ASSERT_TRUE(child.write("unplug 1234ABCD\n"));
    // After unplug the probe finds nothing: status 3 and no output.
    EXPECT_EQ(child.readLine(5s), "unplug done");
    const ChildResult gone = run("1234ABCD");
    EXPECT_EQ(gone.status, 3);
    EXPECT_EQ(gone.out, "");

    // Back as another module: a new device number, and the new serial number everywhere.
    ASSERT_TRUE(child.write("replug 1234ABCD 0DEADBEE\n"));
    // replug announces the new module with an endpoint line instead of a done line.
    EXPECT_EQ(child.readLine(5s), "module 0DEADBEE usb 001/003");
    EXPECT_EQ(run("0DEADBEE").out, ProbeLine("001/003", 19, "0DEADBEE") + "answer 02 00\n");

    // An out stall fault on the module makes the next probe fail with status 3.
    ASSERT_TRUE(child.write("fault 0DEADBEE out stall 1\n"));
    EXPECT_EQ(child.readLine(5s), "fault done");
    EXPECT_EQ(run("0DEADBEE").status, 3);
    ASSERT_TRUE(child.write("quit\n"));
    EXPECT_EQ(child.wait(5s), 0);
}

// The loader's flags: a module on TCP takes an image into the flash file of its state directory,
// reboots (its port refusing connections meanwhile) and comes back as the firmware it flashed.
TEST_F(KestrelonSim, FlashesIntoItsStateDirectoryAndRebootsAsTheNewFirmware)
{
    const std::string state = (directory / "state").string();
    // A flash of 0x1000 bytes at 0x4000 kept in the state directory, blocks of 128 bytes, and a
    // reboot delay of 300.
    ChildProcess child({KESTRELON_SIM_BIN, "--tcp", "127.0.0.1:0", "--state", state, "--flash", "0x4000:0x1000",
                          "--block-size", "128", "--reboot-delay", "300"});
    const std::vector<std::string> lines = StartUp(child);
    ASSERT_EQ(lines.size(), 1u);
    // The port is the number after the last colon of the endpoint line.
    const uint16_t port = static_cast<uint16_t>(std::stoi(lines[0].substr(lines[0].rfind(':') + 1)));
    const int fd = ConnectToLoopback(port);
    ASSERT_GE(fd, 0);
    // An identity record: the marker and four fields each padded with spaces to 16 characters, 18
    // + 4 × 16 = 82 bytes.
    std::string record = "KESTRELON-IDENTITY";
    for (const char* field : {"1300", "2.18.0", "5EED0001", "Kestrel"}) {
        record += std::string(field) + std::string(16 - std::strlen(field), ' ');
    }
    const Bytes image(record.begin(), record.end());
    // The first packet starts the write at 0x00004010, most significant byte first: 0x10 past the
    // flash's start at 0x4000.
    Bytes request = {0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x40, 0x10};
    // The image goes in packets of at most 26 data bytes, each with length count + 2 for the 5F 01
    // before the data, so 82 bytes make 26, 26, 26 and 4.
    for (size_t at = 0; at < image.size(); at += 26) {
        const size_t count = std::min<size_t>(26, image.size() - at);
        request.insert(request.end(), {0x02, static_cast<uint8_t>(count + 2), 0x5F, 0x01});
        request.insert(request.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + count));
    }
    // The closing packet gives the image size, 82, in its last byte.
    request.insert(request.end(), {0x02, 0x04, 0x5F, 0x05, 0x00, static_cast<uint8_t>(image.size())});
    ASSERT_TRUE(WriteBytes(fd, request));
    // The answers are 7 bytes to the start, whose last bytes 00 80 are the block size 128, then 5
    // bytes echoing the count of each of the four data packets, then 5 for the end: 32 bytes.
    EXPECT_EQ(ReadBytes(fd, 7 + 4 * 5 + 5), (Bytes{0x02, 0x05, 0x5F, 0x07, 0x00, 0x00, 0x80, 0x02, 0x03, 0x5F, 0x01, 26,
                                                   0x02, 0x03, 0x5F, 0x01, 26, 0x02, 0x03, 0x5F, 0x01, 26,
                                                   0x02, 0x03, 0x5F, 0x01, 4, 0x02, 0x03, 0x5F, 0x07, 0x00}));
    // The flash file is named after the serial number and is the size of the whole flash, 0x1000
    // bytes, with the image at offset 0x10.
    std::ifstream file(state + "/5EED0001.flash", std::ios::binary);
    const Bytes flash((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(flash.size(), 0x1000u);
    EXPECT_EQ(Bytes(flash.begin() + 0x10, flash.begin() + 0x10 + static_cast<long>(image.size())), image);

    // 5F 06 makes the module reboot, which resets the connection.
    ASSERT_TRUE(WriteBytes(fd, {0x02, 0x02, 0x5F, 0x06}));
    int error = 0;
    EXPECT_EQ(ReadBytes(fd, 1, 2s, &error), Bytes{});
    EXPECT_EQ(error, ECONNRESET);
    close(fd);
    int again = -1;
    // The port refuses connections during the reboot; up to 100 tries 20 ms apart wait for it to
    // listen again.
    for (int attempt = 0; attempt < 100 && again < 0; ++attempt) {
        std::this_thread::sleep_for(20ms);
        again = ConnectToLoopback(port);
    }
    ASSERT_GE(again, 0);
    ASSERT_TRUE(WriteBytes(again, {0x02, 0x02, 0x49, 0xFF}));
    // The answer's last two bytes, 0x0514, are 1300, the first field of the flashed record, so the
    // module now runs as that firmware.
    EXPECT_EQ(ReadBytes(again, 8), (Bytes{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x05, 0x14}));
    close(again);
    ASSERT_TRUE(child.write("quit\n"));
    EXPECT_EQ(child.wait(5s), 0);
}

} // namespace

// A program built on the device library, run on the simulator's bus, finds the USB modules and
// (inside the test namespace, where modules may listen on the veth pair) the TCP modules, and
// opens a synced USB link to each USB module to read its identity.
TEST_F(KestrelonSim, LibraryProgramOnItsBusFindsUsbAndTcpModules)
{
    // The kv0 interface exists only inside the test namespace; without it the TCP module is left
    // out of the configuration and only the USB search runs.
    const bool network = if_nametoindex("kv0") != 0;
    const std::string config = Write("bus.ini", std::string("[module]\n"
                                                            "serial = 1A2B3C4D\n"
                                                            "model = 4\n"
                                                            "build = 1234\n"
                                                            "name = on usb\n"
                                                            "usb = yes\n")
                                                    + (network ? "\n[module]\n"
                                                                 "serial = 5EED0003\n"
                                                                 "model = 19\n"
                                                                 "version = 2.15.3\n"
                                                                 "build = 4242\n"
                                                                 "name = on tcp\n"
                                                                 "tcp = 198.18.0.2:0\n"
                                                               : ""));
    // Each search runs as the command of its own simulator run: a shell would not start under the
    // sanitizer runtime a sanitizer build preloads into the command.
    auto search = [&](const char* transport) {
        // The simulator runs the updater as its command and exits with the updater's status, all
        // within 60 seconds.
        return RunChild({KESTRELON_SIM_BIN, "--config", config, "--", KESTRELON_UPDATER_BIN, "-i", directory.string(),
                         "-D", "-t", transport},
                        60s);
    };
    const ChildResult run = search("USB");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Discovered Devices: (USB)\n"), std::string::npos) << run.out;
    // The USB module of model 4 is listed as USBHub2x4, version 2.11.5, with the build and name of
    // its configuration.
    EXPECT_NE(run.out.find("    1A2B3C4D  02       00      USBHub2x4      2.11.5 (      1234)         on usb\n"),
              std::string::npos)
        << run.out;
    if (network) {
        const ChildResult tcp = search("TCP");
        EXPECT_EQ(tcp.status, 0) << tcp.err;
        // A TCP module is listed with its address in brackets where the USB module shows its name.
        EXPECT_NE(tcp.out.find("    5EED0003  02       00      AnalogIO       2.15.3 (      4242)        [198.18.0.2]"),
                  std::string::npos)
            << tcp.out;
    }
}
