// Reading, writing, the queue counts and the purges.
#include <gtest/gtest.h>

#include <utility>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using Names = std::vector<std::string>;

// Drives a component's reads, writes, queue counts and purges against a fake device, which answers
// from a script and logs each call with its arguments. A scripted transfer holds the first return
// value, error and byte count, then the answers to later polls. The tables pair such a script with
// the result and the exact sequence of calls expected. The log accumulates, so it is cleared
// before each sequence that is compared.
TEST_F(CommTest, ClosedPortAnswersMinusOneAndCallsNothing) {
    char buffer[4] = {};
    Fake.ClearCalls();
    EXPECT_EQ(Comm->Write("ab", 2), -1);
    EXPECT_EQ(Comm->Read(buffer, 4), -1);
    EXPECT_EQ(Comm->InQueCount(), -1);
    EXPECT_EQ(Comm->OutQueCount(), -1);
    Comm->PurgeIn();
    Comm->PurgeOut();
    EXPECT_TRUE(Fake.Calls().empty());
}

// Rows are built by a constructor rather than member by member: GCC 12 at -O3 loses track of
// the clean-up of a half-built aggregate array whose members own memory, and then warns
// falsely (maybe-uninitialized, use-after-free) about the last row's vector.
struct WriteCase {
    WriteCase(const char* name, FakeTransfer device, std::int32_t result, Names calls)
        : Name(name), Device(std::move(device)), Result(result), Calls(std::move(calls)) {}
    const char* Name;
    FakeTransfer Device;
    std::int32_t Result;
    Names Calls;
};

// The result is the sum of the bytes reported by the start and by every poll, so a first poll of 1
// and a second of 2 give 3. A failure does not discard what was counted: the last row still
// returns 2. Both failing rows end with ClearCommError, so a device error is cleared after a
// refused start as well as after a failed poll.
TEST_F(CommTest, WriteResultPaths) {
    const WriteCase cases[] = {
        {"at once", {TRUE, 0, 3, {}}, 3, {"WriteFile"}},
        {"refused", {FALSE, ERROR_GEN_FAILURE, 0, {}}, 0, {"WriteFile", "ClearCommError"}},
        // Between polls the write sleeps on its record's event (a stalled line must not cost a
        // core), never on anything else and never for good.
        {"pending, then done",
         {FALSE, ERROR_IO_PENDING, 0,
          {{FALSE, ERROR_IO_INCOMPLETE, 0}, {FALSE, ERROR_IO_INCOMPLETE, 0}, {TRUE, 0, 3}}},
         3,
         {"WriteFile", "GetOverlappedResult", "WaitForSingleObject", "GetOverlappedResult",
          "WaitForSingleObject", "GetOverlappedResult"}},
        {"pending, polls report partial counts",
         {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_IO_INCOMPLETE, 1}, {TRUE, 0, 2}}},
         3,
         {"WriteFile", "GetOverlappedResult", "WaitForSingleObject", "GetOverlappedResult"}},
        {"failed after start",
         {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_IO_INCOMPLETE, 0}, {FALSE, ERROR_TIMEOUT, 2}}},
         2,
         {"WriteFile", "GetOverlappedResult", "WaitForSingleObject", "GetOverlappedResult",
          "ClearCommError"}},
    };
    OpenClean();
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The script is set before the log is cleared and the write is made, since one component
        // and one fake serve all rows.
        Fake.NextWrite = c.Device;
        Fake.ClearCalls();
        EXPECT_EQ(Comm->Write("abc", 3), c.Result);
        EXPECT_EQ(Fake.Names(), c.Calls);
        auto polls = Fake.CallsNamed("GetOverlappedResult");
        // The wait flag is FALSE, so each poll returns at once and the pause between polls is left
        // to WaitForSingleObject.
        for (auto& p : polls) EXPECT_EQ(p.Args[2], static_cast<std::uintptr_t>(FALSE));
        // The record is read after Write has returned, so it must belong to something that
        // outlives the call, not to Write's own stack frame.
        const auto* record = reinterpret_cast<const OVERLAPPED*>(Fake.CallsNamed("WriteFile")[0].Args[2]);
        for (auto& w : Fake.CallsNamed("WaitForSingleObject")) {
            EXPECT_EQ(w.Args[0], reinterpret_cast<std::uintptr_t>(record->hEvent));
            // With a finite time-out the write gets back to polling even if the event is never
            // signalled.
            EXPECT_NE(w.Args[1], static_cast<std::uintptr_t>(INFINITE));
        }
    }
    // A zero-byte write goes to the device like any other.
    Fake.NextWrite = {TRUE, 0, 0, {}};
    Fake.ClearCalls();
    EXPECT_EQ(Comm->Write("", 0), 0);
    EXPECT_EQ(Fake.Names(), Names{"WriteFile"});
}

// Reading differs from writing in three ways. ClearCommError comes before every ReadFile, a
// pending read makes a single waiting GetOverlappedResult call instead of polling, and a refused
// start is not followed by a second clearing. A read that fails after it started does clear again
// and returns the bytes counted, 2 in the last row.
TEST_F(CommTest, ReadResultPaths) {
    const WriteCase cases[] = {
        {"at once", {TRUE, 0, 3, {}}, 3, {"ClearCommError", "ReadFile"}},
        {"time-outs end it short", {TRUE, 0, 1, {}}, 1, {"ClearCommError", "ReadFile"}},
        {"refused: no clearing", {FALSE, ERROR_GEN_FAILURE, 0, {}}, 0,
         {"ClearCommError", "ReadFile"}},
        {"pending, then done", {FALSE, ERROR_IO_PENDING, 0, {{TRUE, 0, 4}}}, 4,
         {"ClearCommError", "ReadFile", "GetOverlappedResult"}},
        {"failed after start", {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_GEN_FAILURE, 2}}}, 2,
         {"ClearCommError", "ReadFile", "GetOverlappedResult", "ClearCommError"}},
    };
    OpenClean();
    Fake.ReadData = "wxyz";
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.NextRead = c.Device;
        Fake.ClearCalls();
        // The buffer is larger than the four bytes asked for, so the last row but one can be
        // filled to its full count.
        char buffer[8] = {};
        EXPECT_EQ(Comm->Read(buffer, 4), c.Result);
        EXPECT_EQ(Fake.Names(), c.Calls);
        for (auto& p : Fake.CallsNamed("GetOverlappedResult"))
            EXPECT_EQ(p.Args[2], static_cast<std::uintptr_t>(TRUE));  // waits
    }
    // Count 0 reads nothing.
    Fake.ClearCalls();
    char buffer[1];
    EXPECT_EQ(Comm->Read(buffer, 0), 0);
    // ReadFile must not appear at all for a zero count, yet ClearCommError is logged twice.
    EXPECT_EQ(Fake.Names(), (Names{"ClearCommError", "ClearCommError"}));
}

// A read and a write can be pending at the same time. With one shared OVERLAPPED record, the
// completion of either would overwrite the other's status and signal its event.
TEST_F(CommTest, ReadAndWriteUseTheirOwnRecords) {
    OpenClean();
    char buffer[4];
    Comm->Write("a", 1);
    Comm->Read(buffer, 1);
    auto write = Fake.CallsNamed("WriteFile")[0].Args[2];
    auto read = Fake.CallsNamed("ReadFile")[0].Args[2];
    EXPECT_NE(write, read);
    EXPECT_EQ(Fake.Written, "a");
}

TEST_F(CommTest, QueueCountsAndPurges) {
    OpenClean();
    // Both counts are taken from the COMSTAT that ClearCommError fills in.
    Fake.Stat.cbInQue = 12;
    Fake.Stat.cbOutQue = 7;
    EXPECT_EQ(Comm->InQueCount(), 12);
    EXPECT_EQ(Comm->OutQueCount(), 7);
    // A device that cannot report counts as empty.
    Fake.Refuse("ClearCommError", ERROR_GEN_FAILURE);
    // Zero here stands apart from the -1 of a closed port: the port is open, but the query failed.
    EXPECT_EQ(Comm->InQueCount(), 0);
    EXPECT_EQ(Comm->OutQueCount(), 0);
    Fake.ClearCalls();
    Comm->PurgeIn();
    Comm->PurgeOut();
    auto purges = Fake.CallsNamed("PurgeComm");
    ASSERT_EQ(purges.size(), 2u);
    // 0x0A is PURGE_RXABORT (2) plus PURGE_RXCLEAR (8), the receiving side. 0x05 below is
    // PURGE_TXABORT (1) plus PURGE_TXCLEAR (4), so neither purge touches the other direction.
    EXPECT_EQ(purges[0].Args[1], 0x0Au);
    EXPECT_EQ(purges[1].Args[1], 0x05u);
}

}  // namespace
}  // namespace flashmon::testing
