// Tests of the boot-ROM flags and config sections: what they set, what they leave to the module flags, and what they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bootrom/BootRomConfig.h"
#include "sim/module/ModuleConfig.h"

namespace {

// Flags of the ROMs are mixed with module flags; --pty is a module flag even though pty is also a
// value of --imx-rom.
TEST(BootRomConfig, FlagsMakeOneRomOfEachKindAndLeaveTheModuleFlags)
{
    std::vector<std::string> args = {"--serial",       "1A2B3C4D",          "--lpc-state", "/tmp/x",
                                     "--lpc-fault",    "reply:P:10:2",      "--lpc-fault", "resend:3",
                                     "--imx-rom",      "pty,hid",           "--imx-ocotp", "11,22",
                                     "--imx-fault",    "answer-bytes:69",   "--pty"};
    // takeArguments takes each ROM flag and its value out of args, so what remains is left for the
    // module flags; the two --lpc-fault flags add to the one LPC ROM rather than making a second.
    const ksim::BootRomConfig config = ksim::BootRomConfig::takeArguments(args);
    EXPECT_EQ(args, (std::vector<std::string>{"--serial", "1A2B3C4D", "--pty"}));
    ASSERT_EQ(config.lpc.size(), 1u);
    EXPECT_EQ(config.lpc[0].stateDirectory, "/tmp/x");
    EXPECT_EQ(config.lpc[0].resends, 3u);
    // reply:P:10:2 keys the fault by the command letter P, with code 10 and count 2, both read as
    // decimal.
    EXPECT_EQ(config.lpc[0].replyFaults.at('P').code, 10u);
    EXPECT_EQ(config.lpc[0].replyFaults.at('P').count, 2u);
    ASSERT_EQ(config.imx.size(), 1u);
    EXPECT_TRUE(config.imx[0].pty && config.imx[0].hid);
    // The OCOTP values are read as hexadecimal (11 becomes 0x11), while answer-bytes:69 stays
    // decimal.
    EXPECT_EQ(config.imx[0].rom.cfg0, 0x11u);
    EXPECT_EQ(config.imx[0].rom.cfg1, 0x22u);
    EXPECT_EQ(config.imx[0].rom.answerBytes, 69u);
}

TEST(BootRomConfig, SectionsOfAFile)
{
    // Each section header opens a new ROM, so two [lpc-rom] headers give two LPC ROMs; the comment
    // line is skipped, and the second argument names the file.
    const ksim::BootRomConfig config = ksim::BootRomConfig::parseText("# ROMs\n"
                                                                      "[lpc-rom]\n"
                                                                      "serial = 1,2,3,0xFFFFFFFF\n"
                                                                      "boot-version = 5.2\n"
                                                                      "[lpc-rom]\n"
                                                                      "part = 0x26113F37\n"
                                                                      "[imx-rom]\n"
                                                                      "transport = hid\n"
                                                                      "fault = talk-during-write\n"
                                                                      "fault = write-status:0x1234\n",
                                                                      "roms.ini");
    ASSERT_EQ(config.lpc.size(), 2u);
    // 0xFFFFFFFF, the largest 32-bit value, is accepted as a serial word.
    EXPECT_EQ(config.lpc[0].serial[3], 0xFFFFFFFFu);
    // boot-version = 5.2 puts its major part, 5, in bootMajor.
    EXPECT_EQ(config.lpc[0].bootMajor, 5u);
    EXPECT_EQ(config.lpc[1].partId, 0x26113F37u);
    ASSERT_EQ(config.imx.size(), 1u);
    // transport = hid gives hid alone; the flags test shows both transports listed together with a
    // comma.
    EXPECT_TRUE(config.imx[0].hid && !config.imx[0].pty);
    // Several fault keys in one section all apply to the same ROM.
    EXPECT_TRUE(config.imx[0].rom.talkDuringWrite);
    EXPECT_EQ(config.imx[0].rom.writeStatus, 0x1234u);
}

TEST(BootRomConfig, RefusesWhatCannotBeUsed)
{
    const std::vector<std::vector<std::string>> flags = {
        {"--lpc-state"},
        {"--lpc-serial", "1,2,3"},
        {"--lpc-fault", "reply:PP:1"},
        {"--lpc-fault", "reply:P:1", "--lpc-fault", "reply:P:2"},
        {"--lpc-boot-version", "4"},
        {"--lpc-speed", "9600"},
        {"--imx-ocotp", "1,2"},
        {"--imx-rom", "usb"},
        {"--imx-rom", "pty", "--imx-rom", "hid"},
        {"--imx-rom", "pty", "--imx-fault", "answer-bytes:5"},
        {"--rom-config", "/nonexistent.ini"},
        {"--rom-config", "/dev/null", "--lpc-rom"},
    };
    // Taken by value: takeArguments removes what it reads from its argument, and the elements of
    // flags are const.
    for (std::vector<std::string> args : flags) {
        // When a case fails to throw, the trace names its first flag and that flag's value.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_THROW(ksim::BootRomConfig::takeArguments(args), ksim::ConfigError);
    }
    // Among the texts: keys outside any section, an unknown section name, a key twice in one
    // section, two identical sections and an unknown key, each refused on its own.
    const std::vector<std::string> files = {
        "",
        "state = /tmp\n",
        "[rom]\n",
        "[lpc-rom]\nstate = /a\nstate = /b\n",
        "[lpc-rom]\nstate = /a\n[lpc-rom]\nstate = /a\n",
        "[lpc-rom]\nrom = yes\n",
        "[imx-rom]\nocotp = 1,2\n",
        "[imx-rom]\ntransport = hid\n[imx-rom]\ntransport = hid\n",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ksim::BootRomConfig::parseText(text, "roms.ini"), ksim::ConfigError);
    }
}

} // namespace
