// Modem status lines, hold flags and the escape functions.
#include <gtest/gtest.h>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

// Drives the component's status queries and escape functions against a scripted device. A test
// opens the port, sets the fake's modem status or COMSTAT, or makes it refuse a call by name, and
// then compares the returned value or the recorded device calls. The queries answer false when the
// port is closed or the device refuses, while the escape functions raise ECommError. Tests that
// compare recorded calls clear the record first, so earlier calls do not count.
TEST_F(CommTest, ModemStateByIndex) {
    OpenClean();
    struct Case {
        std::int32_t Index;
        DWORD Status;
        bool Expected;
    };
    // Indexes 1 to 4 select CTS, DSR, ring and RLSD. An inverted mask turns on all the other bits,
    // so a query that looked at the wrong bit would answer true. Indexes 0, 5 and -1 must answer
    // false even with all bits set.
    const Case cases[] = {
        {1, MS_CTS_ON, true},    {1, ~MS_CTS_ON, false}, {2, MS_DSR_ON, true},
        {2, MS_CTS_ON, false},   {3, MS_RING_ON, true},  {4, MS_RLSD_ON, true},
        {4, ~MS_RLSD_ON, false}, {0, 0xFFFFFFFF, false}, {5, 0xFFFFFFFF, false},
        {-1, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Index);
        Fake.ModemStatus = c.Status;
        EXPECT_EQ(Comm->GetModemState(c.Index), c.Expected);
    }
    // With all bits on, a false answer can come only from the refused call.
    Fake.ModemStatus = 0xFFFFFFFF;
    Fake.Refuse("GetCommModemStatus", ERROR_GEN_FAILURE);
    EXPECT_FALSE(Comm->GetModemState(1));
}

TEST_F(CommTest, HoldFlagsByIndex) {
    OpenClean();
    struct Case {
        std::int32_t Index;
        int Bit;  // the one flag set
        bool Expected;
    };
    // Unlike the modem query, an index outside 1 to 5 falls back to the CTS hold flag: index 6 is
    // true with bit 0 set and false with bit 4 set.
    const Case cases[] = {
        {1, 0, true}, {2, 1, true},  {3, 2, true},  {4, 3, true},  {5, 4, true},
        {2, 0, false}, {0, 0, true}, {6, 0, true},  {-1, 0, true}, {6, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Index);
        Fake.Stat = COMSTAT{};
        Fake.Stat.fCtsHold = c.Bit == 0;
        Fake.Stat.fDsrHold = c.Bit == 1;
        Fake.Stat.fRlsdHold = c.Bit == 2;
        Fake.Stat.fXoffHold = c.Bit == 3;
        Fake.Stat.fXoffSent = c.Bit == 4;
        EXPECT_EQ(Comm->GetComState(c.Index), c.Expected);
    }
    Fake.Refuse("ClearCommError", ERROR_GEN_FAILURE);
    // The flag is set so that false must come from the failure.
    Fake.Stat.fCtsHold = 1;
    EXPECT_FALSE(Comm->GetComState(1));
}

TEST_F(CommTest, QueriesOnAClosedPortAnswerFalse) {
    Fake.ClearCalls();
    EXPECT_FALSE(Comm->GetModemState(1));
    EXPECT_FALSE(Comm->GetComState(1));
    EXPECT_TRUE(Fake.Calls().empty());
}

TEST_F(CommTest, LineSettersSendTheirEscapeCodes) {
    OpenClean();
    struct Case {
        const char* Name;
        std::function<void(TComm&)> Call;
        DWORD Code;
    };
    const Case cases[] = {
        {"DTR on", [](TComm& c) { c.SetDTRState(true); }, SETDTR},
        {"DTR off", [](TComm& c) { c.SetDTRState(false); }, CLRDTR},
        {"RTS on", [](TComm& c) { c.SetRTSState(true); }, SETRTS},
        {"RTS off", [](TComm& c) { c.SetRTSState(false); }, CLRRTS},
        {"XON", [](TComm& c) { c.SetXONState(true); }, SETXON},
        {"XOFF", [](TComm& c) { c.SetXONState(false); }, SETXOFF},
        {"escape passed on unchanged", [](TComm& c) { c.EscapeComm(9); }, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.ClearCalls();
        c.Call(*Comm);
        // Comparing the whole list also proves that no second device call, such as a purge,
        // follows.
        EXPECT_EQ(Fake.Names(), std::vector<std::string>{"EscapeCommFunction"});
        EXPECT_EQ(Fake.Calls()[0].Args[1], c.Code);
    }
}

TEST_F(CommTest, BreakStateIsFollowedByAFullPurge) {
    OpenClean();
    for (bool state : {true, false}) {
        SCOPED_TRACE(state);
        Fake.ClearCalls();
        Comm->SetBREAKState(state);
        auto calls = Fake.Calls();
        // Fatal on a mismatch, because both recorded calls are indexed below.
        ASSERT_EQ(Fake.Names(), (std::vector<std::string>{"EscapeCommFunction", "PurgeComm"}));
        EXPECT_EQ(calls[0].Args[1], state ? SETBREAK : CLRBREAK);
        // All four PurgeComm flags together: abort and clear, for both directions.
        EXPECT_EQ(calls[1].Args[1], 0x0Fu);
    }
}

TEST_F(CommTest, EscapeFailures) {
    // Closed: raises, calls nothing.
    Fake.ClearCalls();
    try {
        Comm->SetDTRState(true);
        FAIL() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "Port not open (Error: -1)");
    }
    EXPECT_TRUE(Fake.Calls().empty());

    // Refused: raises with the device's code, lock released, and a break is not purged.
    OpenClean();
    Fake.Refuse("EscapeCommFunction", ERROR_INVALID_PARAMETER);
    try {
        Comm->SetBREAKState(true);
        FAIL() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "EscapeCommFunction failure (Error: 87)");
    }
    EXPECT_TRUE(Fake.CallsNamed("PurgeComm").empty());
    // Taken from a second thread because a lock that its owner may re-enter would hide a leak. If
    // the lock were still held, the join would hang instead of reporting a failure.
    std::thread other([&] {
        Comm->Lock();
        Comm->Unlock();
    });
    other.join();
}

}  // namespace
}  // namespace flashmon::testing
