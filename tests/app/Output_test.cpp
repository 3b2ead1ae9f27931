// Tests of the front end's fixed output formats: device table, build list, fingerprint, token, version, the summary of several devices.
#include "app/Output.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "Kestrelon2/common/aDefs.h"
#include "tests/support/RecordingDisplay.h"

#include <string>
#include <vector>

namespace {

// Fixes every field but link type, serial and model, so each expected row below rests on module 2
// (printed "02"), router 0x10 (printed "10"), firmware 2.11.5, build 1234 and the name
// "bench-hub".
DeviceInfo Device(linkType type, uint32_t serial, uint32_t model)
{
    DeviceInfo device;
    device.spec.type = type;
    device.spec.serialNumber = serial;
    device.spec.module = 2;
    device.spec.router = 0x10;
    device.spec.model = model;
    device.major = 2;
    device.minor = 11;
    device.patch = 5;
    device.build = 1234;
    device.name = "bench-hub";
    return device;
}

// The title follows the requested type, USB here, but each row follows its own device's type. The
// TCP/IP row keeps its full layout and its IP column though its error is set. The USB device with
// an error shrinks to one line holding the code and its message. The clean USB row shows the
// model's name.
TEST(DisplayDeviceList, RowsFollowEachDevicesOwnLinkType)
{
    DeviceInfo tcp = Device(kLinkTypeTCPIP, 0x40F5849A, 0);
    tcp.spec.ipAddress = inet_addr("192.0.2.17");
    tcp.error = aErrTimeout; // a network row shows whatever it has, error or not
    DeviceInfo failed = Device(kLinkTypeUSB, 0x0001A2B3, 0);
    failed.error = aErrBusy;
    const DeviceInfo usb = Device(kLinkTypeUSB, 0x2181F0EE, 4);
    // The name of model 4 comes from the same library call the display makes, so the expectation
    // does not hard-code it.
    const std::string model4 = aDefs_GetModelName(4);

    ktest::RecordingDisplay display;
    _display_device_list(display, {tcp, failed, usb}, kLinkTypeUSB);

    // Built with snprintf so the model name is left-aligned and padded to 12 columns, as in the
    // display's row.
    char usbRow[160];
    std::snprintf(usbRow, sizeof(usbRow), "    2181F0EE  02       10      %-12s   2.11.5 (      1234)         bench-hub",
                  model4.c_str());
    const std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
        "    40F5849A  02       10      Unknown        2.11.5 (      1234)        [192.0.2.17]       bench-hub",
        "    0001A2B3  [Error (5): Is someone else connected to this device?]",
        usbRow,
    };
    EXPECT_EQ(display.lines, expected);
}

// Only TCPIP names itself in the title; an invalid type and the serial type both give "Unknown".
// An empty list prints no column header. Any requested type other than USB gives the header with
// the "[IP address]" column, even when the only device is USB.
TEST(DisplayDeviceList, TitleAndHeaderByRequestedType)
{
    const struct {
        linkType type;
        const char* title;
    } cases[] = {{kLinkTypeTCPIP, "Discovered Devices: (TCPIP)"}, {kLinkTypeInvalid, "Discovered Devices: (Unknown)"},
                 {kLinkTypeSerial, "Discovered Devices: (Unknown)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ktest::RecordingDisplay empty;
        _display_device_list(empty, {}, c.type);
        EXPECT_EQ(empty.lines, (std::vector<std::string>{c.title, "    No devices found."}));

        ktest::RecordingDisplay one;
        _display_device_list(one, {Device(kLinkTypeUSB, 1, 0)}, c.type);
        // Asserted first so that lines[1] is never read from a shorter vector.
        ASSERT_EQ(one.lines.size(), 3u);
        EXPECT_EQ(one.lines[1], "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
                                "       Device Name");
    }
}

// Model 0x104 has a low byte of 4, whose name the first test shows, yet its row must say Unknown:
// the code is not cut to eight bits.
TEST(DisplayDeviceList, ModelCodesBeyondEightBitsAreUnknown)
{
    ktest::RecordingDisplay display;
    _display_device_list(display, {Device(kLinkTypeUSB, 1, 0x104)}, kLinkTypeUSB);
    ASSERT_EQ(display.lines.size(), 3u);
    EXPECT_NE(display.lines[2].find(" Unknown "), std::string::npos) << display.lines[2];
}

// Devices discovery could not open: one error line per cause, in the order the causes were first
// met, the devices of each in bus order, with the remedy where the user has one.
TEST(DisplayUnopened, OneLinePerCauseWithWhereAndTheRemedy)
{
    // The remedy goes only on permission-denied lines. In "several causes" busy is met first, so
    // its line comes first. Its devices (2,9) and (1,7) are sorted by bus and then device into
    // "001 device 007, 002 device 009", with both numbers padded to three digits. The count after
    // "E:" picks "device" or "devices".
    const std::string remedy = "; install the udev rules or join the plugdev group: see man Updater";
    const struct {
        const char* label;
        std::vector<aDiscoveryUnopened> devices;
        std::vector<std::string> lines;
    } cases[] = {
        {"none", {}, {}},
        {"one",
         {{1, 4, 0x0013, aErrPermission}},
         {"E:1 Kestrelon USB device could not be opened: permission denied (bus 001 device 004)" + remedy}},
        {"two of one cause, found out of bus order",
         {{1, 5, 0x0013, aErrPermission}, {1, 4, 0x0004, aErrPermission}},
         {"E:2 Kestrelon USB devices could not be opened: permission denied (bus 001 device 004, 001 device 005)" +
          remedy}},
        {"several causes",
         {{2, 9, 0x0013, aErrBusy},
          {1, 4, 0x0013, aErrPermission},
          {3, 120, 0x0013, aErrIO},
          {1, 7, 0x0013, aErrBusy},
          {1, 8, 0x0013, aErrNotFound}},
         {"E:2 Kestrelon USB devices could not be opened: in use (bus 001 device 007, 002 device 009)",
          "E:1 Kestrelon USB device could not be opened: permission denied (bus 001 device 004)" + remedy,
          "E:1 Kestrelon USB device could not be opened: input/output error (bus 003 device 120)",
          "E:1 Kestrelon USB device could not be opened: gone from the bus (bus 001 device 008)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ktest::RecordingDisplay display;
        _display_unopened(display, c.devices);
        EXPECT_EQ(display.lines, c.lines);
    }
}

// Versions are ordered by number, field by field, not as text: 10.0.1, then 2.10.0, then 2.9.9,
// then 1.0.0. Both columns are 15 wide, so the 20-digit build is cut to its first 15 characters.
// The title ends in its own newline.
TEST(DisplayBuilds, NewestVersionFirstInFixedColumns)
{
    ktest::RecordingDisplay display;
    _display_builds(display,
                    {{"1001", "2.9.9"}, {"1002", "10.0.1"}, {"1003", "2.10.0"}, {"12345678901234567890", "1.0.0"}},
                    0x1A2B3);
    const std::vector<std::string> expected = {
        "Build List for device [0001A2B3]:\n",
        "Build          \tVersion        ",
        "1002           \t10.0.1         ",
        "1003           \t2.10.0         ",
        "1001           \t2.9.9          ",
        "123456789012345\t1.0.0          ",
    };
    EXPECT_EQ(display.lines, expected);
}

// A server's build list reaches the terminal without a byte that could drive it.
TEST(DisplayBuilds, ControlBytesFromTheServerAreShownEscaped)
{
    ktest::RecordingDisplay display;
    // Each control byte becomes \xNN in upper-case hex, and padding counts the escaped text.
    // "1\x1B[2J" is 8 characters and gets 7 spaces to reach 15. "2.1.0\x07" is 9 characters and
    // gets 6.
    _display_builds(display, {{"1\x1b[2J", "2.1.0\x07"}}, 0x1A2B3);
    ASSERT_EQ(display.lines.size(), 3u);
    EXPECT_EQ(display.lines[2], "1\\x1B[2J       \t2.1.0\\x07      ");
    display.lines.clear();
    // The token goes through the same escaping, so the carriage return shows as \x0D and the text
    // stays on one line.
    _display_jwt(display, "aa.bb\r\x1b]0;owned\x07.cc");
    EXPECT_EQ(display.lines, std::vector<std::string>{"aa.bb\\x0D\\x1B]0;owned\\x07.cc"});
}

// An empty list gives a single line naming the device in 8 hex digits, with no header.
TEST(DisplayBuilds, EmptyListSaysSo)
{
    ktest::RecordingDisplay display;
    _display_builds(display, {}, 0x40F5849A);
    EXPECT_EQ(display.lines, std::vector<std::string>{"No builds found for device [40F5849A]"});
}

// Each fingerprint word is printed as 8 upper-case hex digits, zero-padded, so 0x1 becomes
// 00000001. An empty token still prints an empty line.
TEST(DisplayResults, FingerprintTokenAndVersion)
{
    ktest::RecordingDisplay display;
    Fingerprint fingerprint;
    fingerprint.words[0] = 0x1;
    fingerprint.words[1] = 0xDEADBEEF;
    fingerprint.words[2] = 0x00ABCDEF;
    fingerprint.words[3] = 0xFFFFFFFF;
    _display_fingerprint(display, fingerprint);
    _display_jwt(display, "");
    _display_jwt(display, "aa.bb.cc");
    _display_app_version(display);
    const std::vector<std::string> expected = {
        "[ 00000001 DEADBEEF 00ABCDEF FFFFFFFF ]",
        "",
        "aa.bb.cc",
        "Updater (Version: 2.11.5 Oct 13 2025)",
    };
    EXPECT_EQ(display.lines, expected);
}

// One device's outcome for the summary: asked what `update` says, went through when ok.
DeviceOutcome Outcome(uint32_t serial, bool update, bool ok)
{
    // Download and update are exclusive here. Build 1300 is set only for a download that went
    // through. The 4.25 seconds appear in the summary as "4.2", with one decimal.
    DeviceOutcome outcome;
    outcome.serial = serial;
    outcome.downloadAsked = !update;
    outcome.downloaded = !update && ok;
    outcome.build = outcome.downloaded ? 1300 : 0;
    outcome.updateAsked = update;
    outcome.updated = update && ok;
    outcome.seconds = 4.25;
    return outcome;
}

// "After" shows 1300 both when it comes from runningBuild and when only fileBuild is set. A
// failure shows "-" there. Before is left unset for the unreached device and shows "-". Several
// errors are joined with "; " in the Cause column. Successes leave Cause empty, and 12.04 seconds
// is shown as 12.0.
TEST(DisplaySummary, UpdatesWithBuildsTimesAndTheCauseOfEachFailure)
{
    DeviceOutcome back = Outcome(0x40F5849A, true, true);
    back.report.buildBefore = 1200;
    back.report.runningBuild = 1300;
    DeviceOutcome unconfirmed = Outcome(0x2181F0EE, true, true);
    unconfirmed.report.buildBefore = 1200;
    unconfirmed.report.fileBuild = 1300;
    DeviceOutcome failed = Outcome(0x5EED0001, true, false);
    failed.report.buildBefore = 1200;
    failed.errors = {"Update of 5EED0001 failed [25, aErrConnection]; its firmware was left as it was", "second"};
    DeviceOutcome unreached = Outcome(0x5EED0002, true, false);
    unreached.seconds = 12.04;
    unreached.errors = {"Failed to connect to module [5EED0002]"};

    ktest::RecordingDisplay display;
    _display_summary(display, {back, unconfirmed, failed, unreached});
    const std::vector<std::string> expected = {
        "Summary:",
        "    Device    Result   Before     After      Seconds  Cause",
        "    40F5849A  updated  1200       1300           4.2",
        "    2181F0EE  updated  1200       1300           4.2",
        "    5EED0001  failed   1200       -              4.2  Update of 5EED0001 failed [25, aErrConnection]; its firmware "
        "was left as it was; second",
        "    5EED0002  failed   -          -             12.0  Failed to connect to module [5EED0002]",
    };
    EXPECT_EQ(display.lines, expected);
}

// With only downloads asked, the columns change to Result and Build. The build shown is the one
// fetched (1300), and a failed download shows "-".
TEST(DisplaySummary, DownloadsAloneShowTheBuildFetched)
{
    DeviceOutcome failed = Outcome(0x2181F0EE, false, false);
    failed.errors = {"No valid build 1300"};
    ktest::RecordingDisplay display;
    _display_summary(display, {Outcome(0x40F5849A, false, true), failed});
    const std::vector<std::string> expected = {
        "Summary:",
        "    Device    Result     Build      Seconds  Cause",
        "    40F5849A  downloaded 1300           4.2",
        "    2181F0EE  failed     -              4.2  No valid build 1300",
    };
    EXPECT_EQ(display.lines, expected);
}

} // namespace
