// The headless run's own words on standard error: each kind as a plain line, or as a JSON record
// carrying the stage and the last progress figures, the label starting either.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "HeadlessProgress.h"

namespace flashmon {
namespace {

using Progress = THeadlessProgress;

// Makes the same call on a Lines and a Json object and compares the whole of standard error, so a
// stray byte or a missing newline fails too.
TEST(HeadlessProgress, EachKindOfLineInEachFormat) {
    struct Case {
        const char* Name;
        std::function<void(Progress&)> Say;
        const char* Line;
        const char* Record;
    } cases[] = {
        {"note", [](Progress& P) { P.Note("waiting", "reset command done"); }, "flashmon: reset command done\n",
         R"j({"stage":"waiting","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"note":"reset command done"})j"
         "\n"},
        {"status", [](Progress& P) { P.Status("loader", "Send 0x20"); }, "status: Send 0x20\n",
         R"j({"stage":"loader","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"status":"Send 0x20"})j"
         "\n"},
        {"message with a beep", [](Progress& P) { P.Message("failed", "FILE open Error", true); },
         "message: FILE open Error\n",
         R"j({"stage":"failed","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"message":"FILE open Error","beep":true})j"
         "\n"},
        {"message", [](Progress& P) { P.Message("transferred", "Transfer \"Compelete\"", false); },
         "message: Transfer \"Compelete\"\n",
         R"j({"stage":"transferred","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"message":"Transfer \"Compelete\""})j"
         "\n"},
        {"the exit", [](Progress& P) { P.Exit("failed", 6, "erase given up"); },
         "flashmon: exit status 6 (erase given up)\n",
         R"j({"stage":"failed","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"note":"exit status 6 (erase given up)","exit":6})j"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // New objects for each case: no Transfer has been called on them, which is why the
        // expected records show zero figures. The empty label leaves out both the line prefix and
        // the "label" field.
        Progress lines(TProgressStyle::Lines, "");
        Progress records(TProgressStyle::Json, "");
        // Only one capture can be open at a time, so each is read, and thereby closed, before the
        // next begins.
        testing::internal::CaptureStderr();
        c.Say(lines);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Line);
        testing::internal::CaptureStderr();
        c.Say(records);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Record);
    }
}

TEST(HeadlessProgress, ALabelStartsLinesAndRecordsAndRecordsCarryTheLastFigures) {
    Progress lines(TProgressStyle::Lines, "board 3");
    testing::internal::CaptureStderr();
    lines.Note("waiting", "done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "board 3: flashmon: done\n");

    Progress records(TProgressStyle::Json, "board 3");
    // Both Transfer calls get this same time, so no time passes between them and the expected rate
    // stays 0.0 although 100 bytes moved.
    const auto start = THeadlessProgress::Clock::now();
    testing::internal::CaptureStderr();
    records.Transfer(0, 200, start, "transfer");
    records.Transfer(100, 200, start, "transfer");
    // Exit is given no figures; the 100 of 200 and the 50 percent expected below come from the
    // last Transfer. Status 130 is the shell's 128 plus SIGINT's 2.
    records.Exit("transfer", 130, "interrupted");
    const std::string out = testing::internal::GetCapturedStderr();
    // The records hold no nested braces, so the last '{' starts the last record. What the Transfer
    // calls wrote before it is not checked.
    const std::string last = out.substr(out.rfind('{'));
    EXPECT_EQ(last, R"j({"label":"board 3","stage":"transfer","sent":100,"total":200,"percent":50,"bytes_per_s":0.0,)j"
                    R"j("note":"exit status 130 (interrupted)","exit":130})j"
                    "\n");
}

}  // namespace
}  // namespace flashmon
