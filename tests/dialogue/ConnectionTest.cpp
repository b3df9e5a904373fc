// Connecting the board's port, as both faces do: the words for each kind of failure and what
// goes to the session log, and the retries while the device is missing, on a timer the test
// runs by hand. No Qt.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Comm.h"
#include "Connection.h"
#include "Pty.h"

namespace flashmon {
namespace {

using test::Pty;

// A connection whose timer is a list the test runs, and whose log lines it keeps.
struct Fixture {
    TComm Port{nullptr};
    std::vector<std::string> Log;
    // Rounds asked for through After and not yet run. No time passes in these tests: a round runs
    // only when Tick is called.
    std::vector<std::function<void()>> Due;
    std::vector<TPortConnection::TAttempt> Retried;
    // Declared last, so it is destroyed first, while the port and the lists its callbacks write to
    // still exist. A pointer, so that a test can end the connection while Due still holds its
    // rounds.
    std::unique_ptr<TPortConnection> Connection;

    explicit Fixture(const std::string& Name) {
        Port.SetDeviceName(Name);
        Connection = std::make_unique<TPortConnection>(Port, [this](const std::string& Text) { Log.push_back(Text); });
        Connection->SettingsAdvice = "; choose others.";
        Connection->After = [this](int Ms, std::function<void()> Then) {
            EXPECT_EQ(Ms, TPortConnection::RetryMs);
            Due.push_back(std::move(Then));
        };
        Connection->OnRetried = [this](const TPortConnection::TAttempt& Attempt) { Retried.push_back(Attempt); };
    }
    // Runs what the timer holds now; returns how many ran.
    std::size_t Tick() {
        // The list is taken out before anything runs, because a round that fails asks for the next
        // one through After. That push_back would otherwise grow the vector being walked. The new
        // round waits for the next Tick and is not in the returned count.
        std::vector<std::function<void()>> due = std::move(Due);
        Due.clear();
        for (auto& then : due) then();
        return due.size();
    }
};

// Only makes up a path and creates nothing; the process id keeps runs at the same time apart.
std::filesystem::path TempName(const char* Leaf) {
    return std::filesystem::temp_directory_path() / (std::string(Leaf) + "-" + std::to_string(::getpid()));
}

TEST(PortConnection, AFailedConnectSaysWhyAndLeavesThePortClosed) {
    Pty line(Pty::SlaveSide::Open);
    struct Case {
        const char* Name;
        std::string Port;
        std::function<void(TComm&)> Setup;
        TOpenRefusal Refusal;
        std::string ReasonStart;  // empty: the device services' own explanation
    } cases[] = {
        {"no such device", TempName("flashmon-no-port").string(), {}, TOpenRefusal::None, ""},
        {"a device that is no serial line", "/dev/null", {}, TOpenRefusal::NotSerial, "/dev/null is not a serial device"},
        {"settings the device refuses", line.SlavePath(), [](TComm& Port) { Port.SetStopBits(TStopBits::sb15); },
         TOpenRefusal::None, line.SlavePath() + " opened, but could not be set up ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new fixture for each case, so the log compared below can hold this attempt's line and
        // no other.
        Fixture f(c.Port);
        if (c.Setup) c.Setup(f.Port);
        const TPortConnection::TAttempt attempt = f.Connection->Connect();
        EXPECT_FALSE(attempt.Connected);
        EXPECT_FALSE(f.Port.Enabled()) << "a half-open port holds the device";
        EXPECT_EQ(attempt.Refusal, c.Refusal);
        ASSERT_FALSE(attempt.Reason.empty());
        if (!c.ReasonStart.empty()) {
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // what follows the prefix is left open.
            EXPECT_EQ(attempt.Reason.rfind(c.ReasonStart, 0), 0u) << attempt.Reason;
        }
        EXPECT_EQ(f.Log, std::vector<std::string>{"could not connect: " + attempt.Reason});
        EXPECT_FALSE(f.Connection->Retrying());
    }
    // The advice is the face's own, after the settings the port was asked to take.
    Fixture f(line.SlavePath());
    // Only the stop bits are changed, so the 9600 8N in the expected text are the port's own
    // defaults. The advice follows the settings with nothing put between, which is why
    // SettingsAdvice brings its own "; ".
    f.Port.SetStopBits(TStopBits::sb15);
    const std::string reason = f.Connection->Connect().Reason;
    EXPECT_NE(reason.find("Check that it is a serial port that takes 9600 8N1.5; choose others."), std::string::npos)
        << reason;
}

TEST(PortConnection, RefusedSettingsAtStartAreRaisedWithNothingLogged) {
    Pty line(Pty::SlaveSide::Open);
    Fixture f(line.SlavePath());
    f.Port.SetStopBits(TStopBits::sb15);
    EXPECT_THROW(f.Connection->Connect(true), ECommError);
    EXPECT_TRUE(f.Log.empty());
}

TEST(PortConnection, ADeviceThatComesLaterIsOpenedByTheRetries) {
    Pty line(Pty::SlaveSide::Open);
    const std::filesystem::path name = TempName("flashmon-later");
    // A link left by an earlier run would let the first Connect succeed and make create_symlink
    // fail. Removing a name that does not exist is no error.
    std::filesystem::remove(name);
    Fixture f(name.string());
    ASSERT_FALSE(f.Connection->Connect().Connected);
    // Drops the "could not connect" line of the direct attempt, so the checks below see what the
    // retries log.
    f.Log.clear();
    f.Connection->Retry();
    EXPECT_TRUE(f.Connection->Retrying());
    EXPECT_EQ(f.Tick(), 1u);
    EXPECT_TRUE(f.Retried.empty()) << "a device not there yet is no news";
    EXPECT_TRUE(f.Log.empty());
    ASSERT_EQ(f.Due.size(), 1u) << "tried again at the next round";

    std::filesystem::create_symlink(line.SlavePath(), name);
    f.Tick();
    // Removed before the checks, so a failing ASSERT leaves no link behind; the open port does not
    // need the name any more.
    std::filesystem::remove(name);
    EXPECT_TRUE(f.Port.Enabled());
    ASSERT_EQ(f.Retried.size(), 1u);
    EXPECT_TRUE(f.Retried[0].Connected);
    EXPECT_EQ(f.Log, std::vector<std::string>{"connected to " + name.string()});
    EXPECT_FALSE(f.Connection->Retrying());
    EXPECT_TRUE(f.Due.empty()) << "no retries once open";
    f.Port.Close();
}

TEST(PortConnection, ALostDeviceIsClosedLoggedAndReconnected) {
    Pty line(Pty::SlaveSide::Open);
    Fixture f(line.SlavePath());
    ASSERT_TRUE(f.Connection->Connect().Connected);
    // The loss is only reported, the pty is still there, so the first round can open it again.
    f.Connection->DeviceLost();
    EXPECT_FALSE(f.Port.Enabled());
    EXPECT_TRUE(f.Connection->DeviceWasLost());
    EXPECT_TRUE(f.Connection->Retrying());
    f.Tick();
    EXPECT_TRUE(f.Port.Enabled());
    EXPECT_FALSE(f.Connection->DeviceWasLost());
    EXPECT_EQ(f.Log, (std::vector<std::string>{"connected to " + line.SlavePath(),
                                               "disconnected: " + line.SlavePath() + " has gone away",
                                               "reconnected to " + line.SlavePath()}));
    f.Port.Close();
}

TEST(PortConnection, StoppedOrRestartedRetriesLeaveNoStrayRound) {
    Pty line(Pty::SlaveSide::Open);
    const std::filesystem::path name = TempName("flashmon-stray");
    std::filesystem::remove(name);
    Fixture f(name.string());
    f.Connection->Retry();
    // The round already handed to After stays in Due, so it has to find out for itself that it was
    // stopped. The link made next gives it a device it could open, without which the check would
    // prove nothing.
    f.Connection->StopRetrying();
    std::filesystem::create_symlink(line.SlavePath(), name);
    f.Tick();
    EXPECT_FALSE(f.Port.Enabled()) << "a stopped retry opened the port";

    // Started twice: one chain of rounds, not two.
    f.Connection->Retry();
    f.Connection->Retry();
    f.Tick();
    EXPECT_TRUE(f.Port.Enabled());
    EXPECT_EQ(f.Retried.size(), 1u);
    f.Port.Close();

    // A round due after the connection has gone does nothing.
    f.Connection->Retry();
    // The round in Due outlives the connection it was made by and must not touch it. The link
    // still stands and the port lives on in the fixture, so a stray open would show.
    f.Connection.reset();
    f.Tick();
    EXPECT_FALSE(f.Port.Enabled());
    std::filesystem::remove(name);
}

}  // namespace
}  // namespace flashmon
