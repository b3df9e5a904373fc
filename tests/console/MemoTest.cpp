// The console memo on its own: what it draws as lines are added, and where they go.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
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
        memo.setCursorWidth(0);
        memo.resize(320, 160);
        memo.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&memo));
        memo.SetLineLimit(c.LineLimit);
        if (c.ScrollUpFirst) {
            for (int i = 0; i < 30; ++i) memo.AddLine(QStringLiteral("old %1").arg(i));
            QCoreApplication::processEvents();
            memo.verticalScrollBar()->setValue(3);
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

}  // namespace
}  // namespace flashmon::test
