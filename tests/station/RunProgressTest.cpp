// A run's JSON records drawn into its row: stage, progress, rate, and why it ended.
#include <gtest/gtest.h>

#include "RunProgress.h"

using namespace flashmon::station;

// The four records go into one row in turn, so each check rests on those before it. Exit stays
// empty until a record carries "exit".
TEST(RunProgressTest, RecordsMoveTheRowOnAndTheReasonOutlivesTheClosingRecord) {
    TRunProgress p;
    EXPECT_TRUE(TakeProgressLine(R"j({"label":"b1","stage":"waiting","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"status":"Connecting"})j", p));
    EXPECT_EQ(p.Stage, "waiting");
    EXPECT_EQ(p.Status, "Connecting");
    EXPECT_TRUE(TakeProgressLine(R"j({"stage":"transfer","sent":512,"total":1024,"percent":50,"bytes_per_s":5760.0})j", p));
    EXPECT_EQ(p.Percent, 50);
    EXPECT_DOUBLE_EQ(p.BytesPerSecond, 5760.0);
    EXPECT_FALSE(p.Exit);
    // This note comes without an exit, and it is the text Reason must still hold after the closing
    // record brings its own note.
    EXPECT_TRUE(TakeProgressLine(R"j({"stage":"erase","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"note":"the board could not erase its flash"})j", p));
    EXPECT_TRUE(TakeProgressLine(R"j({"stage":"erase","sent":0,"total":0,"percent":0,"bytes_per_s":0.0,"note":"exit status 6 (erase failed)","exit":6})j", p));
    EXPECT_EQ(p.Exit, 6);
    EXPECT_EQ(p.Reason, "the board could not erase its flash");

    TRunProgress bare;  // a run that ended with no word of its own: the closing record names it
    // A record may leave out sent, total and bytes_per_s and still be taken.
    EXPECT_TRUE(TakeProgressLine(R"j({"stage":"transfer","percent":3,"note":"exit status 130 (interrupted)","exit":130})j", bare));
    EXPECT_EQ(bare.Reason, "exit status 130 (interrupted)");
}

TEST(RunProgressTest, ALineThatIsNoRecordLeavesTheRowAsItWas) {
    // Nothing, plain text, JSON cut short, an array, an object without a stage, and a stage that
    // is a number. With {"percent":40} the row must keep its 20, so a refused record may not be
    // applied in part.
    for (const char* line : {"", "Segmentation fault", "{\"stage\":", "[1,2]", "{\"percent\":40}", "{\"stage\":7}"}) {
        TRunProgress p;
        p.Stage = "transfer";
        p.Percent = 20;
        EXPECT_FALSE(TakeProgressLine(line, p)) << line;
        EXPECT_EQ(p.Stage, "transfer") << line;
        EXPECT_EQ(p.Percent, 20) << line;
    }
}
