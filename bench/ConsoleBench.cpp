// The console: lines per second that Comm1RxChar shows, one repaint per line, against a bare
// QPlainTextEdit append-and-repaint loop on the same platform, and against the line's own rate.
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <algorithm>
#include <cstdio>

#include "BenchModes.h"
#include "BenchSupport.h"
#include "Monu.h"

namespace flashmon::bench {

namespace {

constexpr double kOneCharLinesPerSecond = 2880.0;  // 57600 8N1: 5760 bytes/s, two bytes a line
constexpr int kMemoLines = 500;                    // both keep at most this many lines

std::vector<std::string> MakeLines(long Count, std::size_t Length) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(Count));
    for (long i = 0; i < Count; ++i) {
        std::string text;
        if (Length == 1) {
            text = std::string(1, static_cast<char>('0' + i % 10));
        } else {
            char head[32];
            std::snprintf(head, sizeof head, "%07ld ", i);
            text = head;
            while (text.size() < Length) text += static_cast<char>('a' + text.size() % 26);
            text.resize(Length);
        }
        lines.push_back(std::move(text));
    }
    return lines;
}

// Where a loop's time goes, per line, in microseconds.
struct Split {
    double add = 0, repaint = 0, count = 0;
    std::string Text(std::size_t Lines) const {
        char text[128];
        const double n = static_cast<double>(Lines);
        std::snprintf(text, sizeof text, "add %.0f us, repaint %.0f us, count %.0f us a line", add * 1e6 / n,
                      repaint * 1e6 / n, count * 1e6 / n);
        return text;
    }
};

// The least a console can do: append each line to a plain-text control and repaint it, keeping
// no more lines than the window does.
double BareLoop(QPlainTextEdit& Bare, const std::vector<std::string>& Lines, Split& Spent) {
    Spent = {};
    const auto t0 = Clock::now();
    for (const std::string& line : Lines) {
        auto t = Clock::now();
        Bare.appendPlainText(QString::fromLocal8Bit(line.c_str()));
        Spent.add += SecondsSince(t);
        t = Clock::now();
        Bare.repaint();
        Spent.repaint += SecondsSince(t);
        t = Clock::now();
        if (Bare.blockCount() > kMemoLines) Bare.clear();
        Spent.count += SecondsSince(t);
    }
    return static_cast<double>(Lines.size()) / SecondsSince(t0);
}

// The bare loop with each line inserted as the window's memo inserts it (a cursor at the end,
// the line and a line break into the empty last row) instead of appended: shows what the way
// of inserting costs, apart from everything else the memo does.
double InsertingLoop(QPlainTextEdit& Bare, const std::vector<std::string>& Lines) {
    const auto t0 = Clock::now();
    for (const std::string& line : Lines) {
        QTextCursor cursor(Bare.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromLocal8Bit(line.c_str()) + QLatin1Char('\n'));
        Bare.repaint();
        if (Bare.blockCount() > kMemoLines) Bare.clear();
    }
    return static_cast<double>(Lines.size()) / SecondsSince(t0);
}

// The window's memo on its own, as the handler drives it: a line added and repainted, and the
// line count tested once for every buffer of 4096 bytes. No serial line, no hand-over.
double MemoLoop(TMemo& Memo, const std::vector<std::string>& Lines, Split& Spent) {
    const std::size_t perRead = std::max<std::size_t>(1, 4096 / (Lines.front().size() + 1));
    Spent = {};
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        auto t = Clock::now();
        Memo.AddLine(QString::fromLocal8Bit(Lines[i].c_str()));
        Spent.add += SecondsSince(t);
        t = Clock::now();
        Memo.RepaintChanged();
        Spent.repaint += SecondsSince(t);
        t = Clock::now();
        if ((i + 1) % perRead == 0 && Memo.LineCount() > kMemoLines) Memo.ClearLines();
        Spent.count += SecondsSince(t);
    }
    return static_cast<double>(Lines.size()) / SecondsSince(t0);
}

struct WindowRun {
    double linesPerSecond = 0;
    double inHandler = 0;  // the share of the time spent inside Comm1RxChar
    std::uint64_t events = 0;
};

// The window's console: the lines arrive as fast as the pty takes them.
WindowRun WindowLoop(TForm1& Form, const Pty& Pty, const std::string& Wire, long Lines) {
    std::uint64_t consumed = 0;
    LoopWaiter waiter;
    Clock::time_point end{};
    double handlerSeconds = 0;
    std::uint64_t events = 0;
    Form.Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        const auto h0 = Clock::now();
        Form.Comm1RxChar(Sender, Count);
        handlerSeconds += SecondsSince(h0);
        ++events;
        consumed += Count;
        if (consumed >= Wire.size() && !waiter.Quitted()) {
            end = Clock::now();
            waiter.Quit();
        }
    };
    const auto t0 = Clock::now();
    std::thread feeder([&] { WriteAll(Pty.Master(), Wire.data(), Wire.size()); });
    const bool done = waiter.Run(600);
    feeder.join();
    RestoreReceiveHandler(Form);
    if (!done) Fail("the window did not take all the lines within 600 s");
    const double seconds = std::chrono::duration<double>(end - t0).count();
    return {static_cast<double>(Lines) / seconds, handlerSeconds / seconds, events};
}

}  // namespace

int RunConsole(const Options& Opts) {
    const long count = std::max(1L, Opts.Number("lines", 5000));
    const long rounds = std::max(1L, Opts.Number("rounds", 3));
    const std::string label = Opts.Text("label", QGuiApplication::platformName().toStdString());

    Pty line{Pty::SlaveSide::OpenRaw};
    TempDeviceMap map(line.SlavePath());
    RecordingDialogs dialogs;
    TForm1 form(dialogs);
    form.move(0, 0);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) Fail("the window was not shown");
    if (!form.Comm1->Enabled()) Fail("the window could not open Com1");

    // The same window keeping a session log (timestamps on, the costlier form), on a port of
    // its own, shown over the first one so both draw the same pixels.
    Pty loggedLine{Pty::SlaveSide::OpenRaw};
    TStartOptions logged;
    logged.Port = loggedLine.SlavePath();
    const std::string logPath = (map.Folder() / "session.log").string();
    std::string logError;
    logged.Log = TSessionLog::Open(logPath, true, logError);
    if (!logged.Log) Fail("the session log could not be opened: " + logError);
    TForm1 loggedForm(dialogs, std::move(logged));
    loggedForm.move(0, 0);
    loggedForm.show();
    if (!QTest::qWaitForWindowExposed(&loggedForm)) Fail("the logging window was not shown");
    if (!loggedForm.Comm1->Enabled()) Fail("the logging window could not open its port");

    // The baseline control looks as the console memo does: same face, size and wrapping.
    QPlainTextEdit bare;
    bare.setFont(form.RxMemo->font());
    bare.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    bare.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bare.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bare.resize(form.RxMemo->size());
    bare.move(form.frameGeometry().right() + 10, 0);
    bare.show();
    if (!QTest::qWaitForWindowExposed(&bare)) Fail("the baseline control was not shown");
    TMemo memo;
    memo.setFont(form.RxMemo->font());
    memo.resize(form.RxMemo->size());
    memo.move(bare.frameGeometry().left(), bare.frameGeometry().bottom() + 10);
    memo.show();
    if (!QTest::qWaitForWindowExposed(&memo)) Fail("the memo on its own was not shown");

    for (std::size_t length : {std::size_t{1}, std::size_t{80}}) {
        const std::vector<std::string> lines = MakeLines(count, length);
        std::string wire;
        for (const std::string& l : lines) wire += l + '\r';
        double bestBare = 0, bestWindow = 0, bestMemo = 0, bestInserting = 0;
        WindowRun best;
        Split bareSplit, memoSplit;
        std::vector<double> ratios;  // window against bare, pair by pair, the order alternating
        std::vector<double> logRatios;  // the logging window against the plain one, likewise
        double bestLogged = 0;
        // Each window on top while it runs: under X11 a covered window's drawing is clipped away
        // by the server, so it would draw less than the bare control it is compared with.
        auto onTop = [](TForm1& F) {
            if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;  // nothing covers
            F.raise();
            QCoreApplication::processEvents();
        };
        for (long r = 0; r < rounds; ++r) {
            Split split;
            WindowRun run;
            onTop(form);
            if (r % 2 == 1) run = WindowLoop(form, line, wire, count);
            const double bareRate = BareLoop(bare, lines, split);
            if (bareRate > bestBare) bestBare = bareRate, bareSplit = split;
            if (r % 2 == 0) run = WindowLoop(form, line, wire, count);
            ratios.push_back(run.linesPerSecond / bareRate);
            // The logging window beside the plain one's run of this round, the order alternating.
            WindowRun loggedRun;
            if (r % 2 == 0) onTop(loggedForm), loggedRun = WindowLoop(loggedForm, loggedLine, wire, count);
            onTop(form);
            const WindowRun plain = WindowLoop(form, line, wire, count);
            if (r % 2 == 1) onTop(loggedForm), loggedRun = WindowLoop(loggedForm, loggedLine, wire, count);
            logRatios.push_back(loggedRun.linesPerSecond / plain.linesPerSecond);
            bestLogged = std::max(bestLogged, loggedRun.linesPerSecond);
            if (run.linesPerSecond > best.linesPerSecond) best = run;
            if (r == 0) {  // the details once: they only say where the time goes
                bestMemo = MemoLoop(memo, lines, memoSplit);
                bestInserting = InsertingLoop(bare, lines);
            }
        }
        bestWindow = best.linesPerSecond;
        CheckNoApplicationErrors();
        char detail[512];
        std::snprintf(detail, sizeof detail,
                      "%zu-character lines: bare loop %.0f lines/s (%s); the same inserting as the memo does %.0f lines/s; "
                      "the window's memo alone %.0f lines/s (%s); "
                      "the window %.0f lines/s in %llu events, %.0f%% of its time inside Comm1RxChar",
                      length, bestBare, bareSplit.Text(lines.size()).c_str(), bestInserting, bestMemo,
                      memoSplit.Text(lines.size()).c_str(), bestWindow, static_cast<unsigned long long>(best.events),
                      best.inHandler * 100);
        Note(detail);
        const std::string key = "console." + label + "." + std::to_string(length) + "char";
        char beside[256];
        std::snprintf(beside, sizeof beside,
                      "median of %ld paired rounds, from %.2f to %.2f; best Comm1RxChar %.0f lines/s, best bare QPlainTextEdit loop %.0f lines/s; %ld lines",
                      rounds, Percentile(ratios, 0), Percentile(ratios, 100), bestWindow, bestBare, count);
        Figure(key, Percentile(ratios, 50), "", ">=", 1.5, beside);
        std::snprintf(beside, sizeof beside,
                      "median of %ld paired rounds, from %.2f to %.2f; best with a timestamped log %.0f lines/s, best without %.0f lines/s; %ld lines",
                      rounds, Percentile(logRatios, 0), Percentile(logRatios, 100), bestLogged, bestWindow, count);
        Figure(key + ".log", Percentile(logRatios, 50), "", ">=", 0.9, beside);
        {
            // What the log itself costs a line, apart from the window: the share it can take.
            std::string error;
            auto alone = TSessionLog::Open((map.Folder() / "alone.log").string(), true, error);
            if (!alone) Fail("the session log could not be opened: " + error);
            const auto t0 = Clock::now();
            for (const std::string& l : lines) alone->Line(l);
            const double perLine = SecondsSince(t0) / static_cast<double>(lines.size());
            std::snprintf(detail, sizeof detail,
                          "%zu-character lines: the timestamped session log alone %.1f us a line, %.1f%% of the %.0f us a line of the window without it",
                          length, perLine * 1e6, perLine * bestWindow * 100, 1e6 / bestWindow);
            Note(detail);
        }
        if (length == 1) {
            std::snprintf(beside, sizeof beside, "best %.0f lines/s against the %.0f lines/s of a 57600 8N1 flood of 1-character lines",
                          bestWindow, kOneCharLinesPerSecond);
            // A display that draws like Xvfb (through a socket, in software) only has to keep up;
            // offscreen, where drawing is cheapest, the window must have a third to spare.
            const double keepUp = label == "xvfb" ? 1.0 : 1.3;
            Figure("console." + label + ".vs_line", bestWindow / kOneCharLinesPerSecond, "", ">=", keepUp, beside);
        }
    }
    return 0;
}

}  // namespace flashmon::bench
