// The reasons given when a device cannot be opened, each made for real: a missing node and a
// dangling device map entry, a pty held by a second opener, a pty its user may not touch, and
// files that are no serial device; and the advice for a denied open, over the device's rights
// and the opener's groups.
#include <pwd.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>

#include "PtyFixture.h"
#include "TempDeviceMap.h"
#include "device/OpenDiagnosis.h"
#include "device/posix/OpenDiagnosis.h"

namespace fs = std::filesystem;
using namespace flashmon::device;

namespace {

using ::testing::HasSubstr;

class OpenDiagnosisTest : public flashmon::device::testing::PtyTest {
protected:
    // Opens Name through the services, which must refuse it, and returns the explanation.
    std::string ExplainRefusal(const std::string& Name) {
        HANDLE h = OpenDevice(Name);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << Name << " opened";
        if (h != INVALID_HANDLE_VALUE) services_.CloseHandle(h);
        return ExplainOpenFailure(Name);
    }
};

TEST_F(OpenDiagnosisTest, AMissingDeviceNamesWhatWasTriedAfterTheDeviceMap) {
    EXPECT_EQ(ExplainRefusal("/dev/flashmon-no-such-device"),
              "/dev/flashmon-no-such-device does not exist. Plug the device in, or name the port with --port DEVICE "
              "(flashmon --list-ports shows the serial ports).");

    std::string text, link;
    {
        const flashmon::test::TempDeviceMap map;
        map.MapCom(9, "/dev/ttyUSB-gone");
        link = map.Link(9).string();
        text = ExplainRefusal("Com9");
    }
    EXPECT_THAT(text, HasSubstr("Com9 (mapped to " + link + " -> /dev/ttyUSB-gone) does not exist."));
}

TEST_F(OpenDiagnosisTest, ABusyDeviceNamesTheProgramHoldingIt) {
    OpenSlave();  // the first opener: this very process
    std::ifstream comm("/proc/self/comm");
    std::string command;
    std::getline(comm, command);
    const std::string text = ExplainRefusal(slavePath_);
    EXPECT_THAT(text, HasSubstr(slavePath_ + " is busy: another program holds it open: "));
    EXPECT_THAT(text, HasSubstr("PID " + std::to_string(::getpid()) + " (" + command + ")"));
}

// A pty is 0620 with group tty, or 0600 with root's group where devpts gives it none: neither
// group may read it, so joining it would not help and none is offered.
TEST_F(OpenDiagnosisTest, AForbiddenPtySaysHowToGetAccessWithoutJoiningItsGroup) {
    struct stat st {};
    ASSERT_EQ(::stat(slavePath_.c_str(), &st), 0);
    if ((st.st_mode & 060) == 060) GTEST_SKIP() << "this system's ptys are for their group to read and write";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const group* g = ::getgrgid(st.st_gid);
    const std::string groupName = g ? g->gr_name : std::to_string(st.st_gid);
    std::string text;
    if (::geteuid() != 0) {
        // Our own pty: take our access away.
        ASSERT_EQ(::chmod(slavePath_.c_str(), 0), 0);
        text = ExplainRefusal(slavePath_);
        ::chmod(slavePath_.c_str(), 0620);
    } else {
        // Root is never denied: ask as nobody, in a child that gives up root.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user 'nobody' to ask as: root is never denied";
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(3);
            HANDLE h = OpenDevice(slavePath_);
            const std::string answer = h == INVALID_HANDLE_VALUE ? ExplainOpenFailure(slavePath_) : "opened";
            if (::write(pipeFds[1], answer.data(), answer.size()) < 0) _exit(4);
            _exit(0);
        }
        ::close(pipeFds[1]);
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
    }
    if (::geteuid() != 0) {
        EXPECT_EQ(text, slavePath_ + ": permission denied. It is yours, but its access rights (mode 0000) do not "
                                     "let you read and write it: chmod u+rw " + slavePath_ + ".");
    } else {
        EXPECT_THAT(text, HasSubstr(slavePath_ + ": permission denied. Its access rights (mode " + mode +
                                    ", owner 'root', group '" + groupName +
                                    "') let no group you could join read and write it: "));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("adduser $USER " + groupName)));
    }
}

TEST_F(OpenDiagnosisTest, WhatIsNoSerialDeviceSaysWhatItIs) {
    char file[] = "/tmp/flashmon-diag-file-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A regular file and /dev/null open; the component then refuses them for what they are.
    EXPECT_THAT(posix::ExplainOpenFailure(file, 0), HasSubstr(std::string(file) +
                                                              " is not a serial device (it is a regular file)."));
    EXPECT_THAT(posix::ExplainOpenFailure("/dev/null", 0),
                HasSubstr("/dev/null is not a serial device (it is a character device that is no terminal)."));
    std::remove(file);
    // A folder does not even open.
    EXPECT_THAT(ExplainRefusal("/tmp"), HasSubstr("/tmp is not a serial device (it is a folder)."));
}

TEST_F(OpenDiagnosisTest, NoHolderFoundForADeviceNobodyHolds) {
    struct stat st {};
    ASSERT_EQ(::stat(slavePath_.c_str(), &st), 0);
    EXPECT_TRUE(posix::DeviceHolders(st.st_rdev).empty());
    OpenSlave();
    EXPECT_EQ(posix::DeviceHolders(st.st_rdev).size(), 1u);
}

// What a denied open advises, for the device's mode, owner and group and the opener's groups:
// a group is named only when it may read and write the device, and never root.
TEST(PermissionAdvice, OffersOnlyAGroupThatCanReadAndWriteTheDevice) {
    constexpr uid_t kUser = 4100;
    constexpr gid_t kDevGroup = 4200, kDialout = 4300;  // no such groups: they show as numbers
    const std::string what = "/dev/ttyUSB7: permission denied. ";
    const std::string noGroup = "let no group you could join read and write it: ask its owner for access, or give it "
                                "to a group with a udev rule such as SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB7\", "
                                "MODE=\"0660\", GROUP=\"dialout\" in a file under /etc/udev/rules.d, then plug it in "
                                "again";
    const std::string join = " and join that group (sudo adduser $USER dialout, then log in again).";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::vector<gid_t> session, listed;
        std::string advice;
    };
    const std::vector<Case> cases{
        {"owner and root only", 0600, 0, 0, {}, {},
         what + "Its access rights (mode 0600, owner 'root', group 'root') " + noGroup + join},
        {"root's group may use it, but joining root is no remedy", 0660, 0, 0, {}, {},
         what + "Its access rights (mode 0660, owner 'root', group 'root') " + noGroup + join},
        {"group may only write", 0620, 0, kDevGroup, {}, {},
         what + "Its access rights (mode 0620, owner 'root', group '4200') " + noGroup + join},
        {"group may only read", 0640, 0, kDevGroup, {}, {},
         what + "Its access rights (mode 0640, owner 'root', group '4200') " + noGroup + join},
        {"already in the usual port group", 0600, 0, kDevGroup, {kDialout}, {kDialout},
         what + "Its access rights (mode 0600, owner 'root', group '4200') " + noGroup + "."},
        {"group may read and write", 0660, 0, kDevGroup, {}, {},
         what + "The device belongs to group '4200': add yourself to it (sudo adduser $USER 4200) and log in again."},
        {"group joined, not yet in this session", 0660, 0, kDevGroup, {}, {kDevGroup},
         what + "The device belongs to group '4200'; you were added to that group, but this login session does "
                "not have it yet: log out and log in again."},
        {"in the group, which may not read", 0620, 0, kDevGroup, {kDevGroup}, {kDevGroup},
         what + "You are in its group '4200', but its access rights (mode 0620) do not let the group read and "
                "write it: ask whoever set up /dev/ttyUSB7 to give its group read and write access."},
        {"own device, no rights", 0060, kUser, kDevGroup, {kDevGroup}, {kDevGroup},
         what + "It is yours, but its access rights (mode 0060) do not let you read and write it: chmod u+rw "
                "/dev/ttyUSB7."},
        {"rights that would do", 0660, 0, kDevGroup, {kDevGroup}, {kDevGroup},
         what + "Its access rights (mode 0660) let you read and write it, so something beyond them refuses you "
                "(an access control list or a security module): ask whoever set up /dev/ttyUSB7."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        st.st_mode = S_IFCHR | c.mode;
        st.st_uid = c.owner;
        st.st_gid = c.group;
        posix::Opener who;
        who.Uid = kUser;
        who.SessionGroups = c.session;
        who.ListedGroups = c.listed;
        const std::string advice =
            posix::ExplainPermissionDenied("/dev/ttyUSB7", "/dev/ttyUSB7", st, who, {"dialout", kDialout});
        EXPECT_EQ(advice, c.advice);
        EXPECT_THAT(advice, ::testing::Not(HasSubstr("adduser $USER root")));
    }
}


}  // namespace
