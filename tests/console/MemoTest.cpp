// The console memo on its own: what it draws as lines are added, and where they go.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextLayout>
#include <functional>
#include <string>
#include <vector>

#include "Memo.h"

namespace flashmon::test {
namespace {

std::vector<std::string> Rows(const TMemo& Memo) {
    std::vector<std::string> rows;
    for (QTextBlock b = Memo.document()->begin(); b.isValid(); b = b.next()) rows.push_back(b.text().toStdString());
    return rows;
}

// The memo shown at a small size, no caret (a blinking one would make two drawings differ).
void ShowSmall(TMemo& Memo) {
    Memo.setCursorWidth(0);
    Memo.resize(320, 160);
    Memo.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Memo));
}

// Thirty lines, and the view scrolled up to the fourth row, as a user reading back.
void ScrollUpOverOldLines(TMemo& Memo) {
    for (int i = 0; i < 30; ++i) Memo.AddLine(QStringLiteral("old %1").arg(i));
    QCoreApplication::processEvents();
    Memo.verticalScrollBar()->setValue(3);
}

// The memo redraws only what an added line changed; what it has drawn on the screen must be what
// a full redraw of it draws, with the newest line in view.
TEST(MemoTest, DrawsEveryAddedLineWithTheNewestInView) {
    struct Case {
        const char* Name;
        std::string Typed;               // typed into the last row before the lines come
        std::vector<std::string> Lines;  // added one by one
        bool Repaint;                    // repainted after each line, as the console does
        std::vector<std::string> Rows;   // the document's rows afterwards
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("line " + std::to_string(i));
    std::vector<std::string> manyRows{""};
    manyRows.insert(manyRows.end(), many.begin(), many.end());
    manyRows.push_back("");
    const std::string wide(300, 'w');
    const Case cases[] = {
        {"one line", "", {"boot"}, false, {"", "boot", ""}},
        {"past the bottom, drawn when idle", "", many, false, manyRows},
        {"past the bottom, repainted", "", many, true, manyRows},
        {"a line that wraps", "", {"a", wide, "b"}, false, {"", "a", wide, "b", ""}},
        {"after typed text", "ab", {"x", "y"}, false, {"", "ab", "x", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemo memo;
        memo.setCursorWidth(0);  // a blinking caret would make two drawings differ
        memo.resize(320, 160);
        memo.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo));
        if (!c.Typed.empty()) {
            memo.moveCursor(QTextCursor::End);
            QTest::keyClicks(&memo, QString::fromStdString(c.Typed));
        }
        QCoreApplication::processEvents();
        for (const std::string& line : c.Lines) {
            memo.AddLine(QString::fromStdString(line));
            if (c.Repaint) memo.repaint();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(Rows(memo), c.Rows);
        EXPECT_EQ(memo.verticalScrollBar()->value(), memo.verticalScrollBar()->maximum());
        const QTextBlock newest = memo.document()->lastBlock().length() <= 1 ? memo.document()->lastBlock().previous()
                                                                             : memo.document()->lastBlock();
        QTextCursor atNewest(newest);
        atNewest.movePosition(QTextCursor::EndOfBlock);
        EXPECT_TRUE(memo.viewport()->rect().contains(memo.cursorRect(atNewest))) << "the newest line is out of view";
        const QImage drawn = memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage full = memo.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(drawn.size(), full.size());
        EXPECT_TRUE(drawn == full) << "what is on the screen is not what a full redraw draws";
    }
}

// The console draws each line at once with RepaintChanged, which draws only what changed and
// leaves the rows that moved up to the view's scroll and the scroll bar as it was when its pixels
// stay the same. With no idle time between lines (a flood), the screen after every line must
// be what a full redraw draws: the rows, the cleared memo, the scroll bar, its arrows.
TEST(MemoTest, RepaintChangedLeavesNoStaleRowsOrScrollBar) {
    struct Case {
        const char* Name;
        int Lines;
        int ClearAbove;   // the memo is emptied once it holds more rows than this; 0 never
        bool ScrollUpFirst;  // the user has scrolled up before the lines come
        int LineLimit = 0;   // the memo keeps this many lines; 0 all
        bool Partial = false;  // each line is shown partly first, drawn when idle
    };
    const Case cases[] = {
        {"a flood past the bottom", 140, 0, false},
        {"emptied as the console empties it", 90, 30, false},
        {"after the user scrolled up", 40, 0, true},
        {"keeping 25 lines", 140, 0, false, 25},
        {"keeping 25 lines, scrolled up", 60, 0, true, 25},
        {"each line partly first", 60, 0, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemo memo;
        ShowSmall(memo);
        if (HasFatalFailure()) return;
        memo.SetLineLimit(c.LineLimit);
        if (c.ScrollUpFirst) {
            ScrollUpOverOldLines(memo);
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < c.Lines; ++i) {
            if (c.Partial) {
                memo.ShowPartial(QStringLiteral("row %1, the first half").arg(i));
                QCoreApplication::processEvents();
            }
            memo.AddLine(QStringLiteral("row %1").arg(i));
            memo.RepaintChanged();
            const QImage drawn = memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage full = memo.grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_TRUE(drawn == full) << "after line " << i << " the screen is not what a full redraw draws";
            if (c.ClearAbove > 0 && memo.LineCount() > c.ClearAbove) memo.ClearLines();
        }
    }
}

// Lines shown faster than a screen shows frames are drawn a frame at a time: each is in the memo
// at once, the screen catches up within a frame, and the drawings are no more than the frames
// (a burst of many lines, one or two). Lines asked at once, or coming a frame apart or more,
// are each drawn before ShowLine returns. A view scrolled up stays where it was.
TEST(MemoTest, LinesFasterThanTheScreenAreDrawnAFrameAtATime) {
    struct Case {
        const char* Name;
        int Lines;
        bool AtOnce;
        int GapMs;           // between lines, the event loop running
        bool ScrollUpFirst;  // the user has scrolled up before the lines come
    };
    const Case cases[] = {
        {"a burst", 300, false, 0, false},
        {"a burst, each asked at once", 40, true, 0, false},
        {"lines a frame apart", 6, false, 2 * TMemo::FrameMs, false},
        {"a burst below a view scrolled up", 300, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemo memo;
        ShowSmall(memo);
        if (HasFatalFailure()) return;
        if (c.ScrollUpFirst) ScrollUpOverOldLines(memo);
        QTest::qWait(3 * TMemo::FrameMs);
        const int topBefore = memo.verticalScrollBar()->value();
        int paints = 0;
        struct Counter : QObject {
            int& Paints;
            explicit Counter(int& P) : Paints(P) {}
            bool eventFilter(QObject*, QEvent* Event) override {
                if (Event->type() == QEvent::Paint) ++Paints;
                return false;
            }
        } counter(paints);
        memo.viewport()->installEventFilter(&counter);
        std::vector<std::string> rows = Rows(memo);
        rows.pop_back();  // the empty last row moves down
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < c.Lines; ++i) {
            const std::string line = "row " + std::to_string(i);
            memo.ShowLine(QString::fromStdString(line), c.AtOnce);
            rows.push_back(line);
            if (c.GapMs > 0 || c.AtOnce) {
                // Drawn already: what is on the screen is what a full redraw draws.
                const QImage drawn = memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32);
                const QImage full = memo.grab().toImage().convertToFormat(QImage::Format_RGB32);
                ASSERT_TRUE(drawn == full) << "line " << i << " was not drawn at once";
            }
            if (c.GapMs > 0) QTest::qWait(c.GapMs);
        }
        const qint64 elapsed = clock.elapsed();
        rows.push_back("");
        EXPECT_EQ(Rows(memo), rows) << "every line is in the memo at once";
        QTest::qWait(3 * TMemo::FrameMs);
        memo.viewport()->removeEventFilter(&counter);
        EXPECT_FALSE(memo.ViewBehind());
        if (c.AtOnce || c.GapMs > 0)
            EXPECT_GE(paints, c.Lines);
        else
            EXPECT_LE(paints, std::min<qint64>(c.Lines / 4, 3 + elapsed / TMemo::FrameMs))
                << "a burst of " << c.Lines << " lines in " << elapsed << " ms drawn line by line";
        if (c.ScrollUpFirst) {
            EXPECT_EQ(memo.verticalScrollBar()->value(), topBefore);
        } else {
            EXPECT_EQ(memo.verticalScrollBar()->value(), memo.verticalScrollBar()->maximum());
        }
        const QImage drawn = memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage full = memo.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(drawn == full) << "the screen did not catch up";
    }
}

// The row count the console empties the memo by stays the count of every row laid out at the
// memo's width, whatever changed: lines added, lines that wrap, typed text, the line being
// received, a new width or font, the oldest lines trimmed, the memo cleared.
TEST(MemoTest, LineCountFollowsEveryChange) {
    TMemo memo;
    memo.resize(320, 160);
    memo.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo));
    // Every block laid out anew at the current width, counted row by row.
    const auto counted = [&memo] {
        auto* layout = memo.document()->documentLayout();
        int rows = 0;
        for (QTextBlock b = memo.document()->begin(); b.isValid(); b = b.next()) {
            layout->blockBoundingRect(b);
            rows += std::max(1, b.layout()->lineCount());
        }
        return memo.document()->lastBlock().length() <= 1 ? rows - 1 : rows;
    };
    const std::string wide(150, 'w');
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"short lines", [&] { for (int i = 0; i < 20; ++i) memo.AddLine(QStringLiteral("line %1").arg(i)); }},
        {"lines that wrap", [&] { for (int i = 0; i < 5; ++i) memo.AddLine(QString::fromStdString(wide)); }},
        {"typed text", [&] { memo.moveCursor(QTextCursor::End); QTest::keyClicks(&memo, QString::fromStdString(wide)); }},
        {"a line shown as it comes", [&] { memo.ShowPartial(QString::fromStdString(wide + wide)); }},
        {"the line whole", [&] { memo.AddLine(QStringLiteral("short now")); }},
        {"narrower", [&] { memo.resize(200, 160); QCoreApplication::processEvents(); }},
        {"a larger font", [&] { QFont f = memo.font(); f.setPointSize(f.pointSize() + 6); memo.setFont(f); }},
        {"lines shown a frame at a time", [&] { for (int i = 0; i < 30; ++i) memo.ShowLine(QString::fromStdString(wide), false); }},
        {"the oldest trimmed", [&] { memo.SetLineLimit(10); }},
        {"cleared", [&] { memo.ClearLines(); }},
        {"after the clear", [&] { memo.AddLine(QString::fromStdString(wide)); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        const int rows = memo.LineCount();  // before the check lays anything out
        EXPECT_EQ(rows, counted());
    }
}

}  // namespace
}  // namespace flashmon::test
