// Tests of the beacon-interface guard: which texts are accepted, that a refused text takes no lock, the saved setting, and a refused second lock.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "Kestrelon2/common/zBeaconInterface.h"

namespace {

// True when the calling thread can take the lock, i.e. it does not hold it already; the lock is
// released again.
bool LockIsFree()
{
    if (zBeaconInterface_getAndLock() == nullptr) {
        return false;
    }
    zBeaconInterface_unlock();
    return true;
}

TEST(ZBeaconInterface, AcceptsDottedAddressesStarAndEmptyTextOnly)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"eth0", false},      {"192.168.1", false}, {"256.1.1.1", false}, {" 198.18.0.1", false},
        {nullptr, false},     {"*", true},          {"", true},           {"198.18.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? std::string("'") + c.text + "'" : "null");
        const std::string before = zBeaconInterface_get();
        ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_STREQ(zBeaconInterface_get(), c.text);
            zBeaconInterface_unlock();
        } else {
            EXPECT_EQ(zBeaconInterface_get(), before) << "a refused text changes nothing";
        }
        EXPECT_TRUE(LockIsFree());
    }
}

TEST(ZBeaconInterface, RestoresTheSavedSettingAndRefusesASecondLockByItsHolder)
{
    ASSERT_TRUE(zBeaconInterface_setAndLock("198.18.0.2"));
    zBeaconInterface_unlock();

    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
    EXPECT_STREQ(zBeaconInterface_get(), "*");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "198.18.0.2");
    // Asking again while holding it would deadlock a plain mutex; the guard refuses instead.
    EXPECT_FALSE(zBeaconInterface_setAndLock(""));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(""));
    EXPECT_EQ(zBeaconInterface_getAndLock(), nullptr);
    EXPECT_STREQ(zBeaconInterface_getBackup(), "198.18.0.2") << "a refused backup keeps the saved setting";
    zBeaconInterface_restoreAndUnlock();

    EXPECT_STREQ(zBeaconInterface_get(), "198.18.0.2");
    const char* backup = zBeaconInterface_getBackupAndLock();
    ASSERT_NE(backup, nullptr);
    EXPECT_STREQ(backup, "198.18.0.2");
    zBeaconInterface_unlock();
    EXPECT_TRUE(LockIsFree());
}

void ProgramsOwnHandler(int) {}

TEST(ZBeaconInterface, LeavesTheProgramsSignalsAlone)
{
    const auto previous = std::signal(SIGINT, ProgramsOwnHandler);
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(std::signal(SIGINT, previous), ProgramsOwnHandler) << "Ctrl-C still reaches the program";
    const auto term = std::signal(SIGTERM, SIG_DFL);
    EXPECT_EQ(term, SIG_DFL);
}

} // namespace
