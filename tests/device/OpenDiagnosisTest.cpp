// The reasons given when a device cannot be opened, each made for real: a missing node and a
// dangling device map entry, a pty held by a second opener, a pty its user may not touch, and
// files that are no serial device.
#include <pwd.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

TEST_F(OpenDiagnosisTest, AForbiddenDeviceNamesTheGroupToJoin) {
    struct stat st {};
    ASSERT_EQ(::stat(slavePath_.c_str(), &st), 0);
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
    EXPECT_EQ(text, slavePath_ + ": permission denied. The device belongs to group '" + groupName +
                        "': add yourself to it (sudo adduser $USER " + groupName + ") and log in again.");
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

}  // namespace
