// The console: lines per second that Comm1RxChar shows, one repaint per line, against a bare
// QPlainTextEdit append-and-repaint loop on the same platform, and against the line's own rate.
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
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

// The least a console can do: append each line to a plain-text control and repaint it, keeping
// no more lines than the window does.
double BareLoop(QPlainTextEdit& Bare, const std::vector<std::string>& Lines) {
    const auto t0 = Clock::now();
    for (const std::string& line : Lines) {
        Bare.appendPlainText(QString::fromLocal8Bit(line.c_str()));
        Bare.repaint();
        if (Bare.blockCount() > kMemoLines) Bare.clear();
    }
    return static_cast<double>(Lines.size()) / SecondsSince(t0);
}

// The window's console: the lines arrive as fast as the pty takes them.
double WindowLoop(TForm1& Form, const PtyPair& Pty, const std::string& Wire, long Lines) {
    std::uint64_t consumed = 0;
    LoopWaiter waiter;
    Clock::time_point end{};
    Form.Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        Form.Comm1RxChar(Sender, Count);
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
    if (!done) Fail("the window did not take all the lines within 600 s");
    return static_cast<double>(Lines) / std::chrono::duration<double>(end - t0).count();
}

}  // namespace

int RunConsole(const Options& Opts) {
    const long count = std::max(1L, Opts.Number("lines", 5000));
    const long rounds = std::max(1L, Opts.Number("rounds", 3));
    const std::string label = Opts.Text("label", QGuiApplication::platformName().toStdString());

    PtyPair line;
    TempDeviceMap map(line.SlavePath());
    RecordingDialogs dialogs;
    TForm1 form(dialogs);
    form.move(0, 0);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) Fail("the window was not shown");
    if (!form.Comm1->Enabled()) Fail("the window could not open Com1");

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

    for (std::size_t length : {std::size_t{1}, std::size_t{80}}) {
        const std::vector<std::string> lines = MakeLines(count, length);
        std::string wire;
        for (const std::string& l : lines) wire += l + '\r';
        double bestBare = 0, bestWindow = 0;
        for (long r = 0; r < rounds; ++r) {
            bestBare = std::max(bestBare, BareLoop(bare, lines));
            bestWindow = std::max(bestWindow, WindowLoop(form, line, wire, count));
        }
        CheckNoApplicationErrors();
        const std::string key = "console." + label + "." + std::to_string(length) + "char";
        char beside[256];
        std::snprintf(beside, sizeof beside, "Comm1RxChar %.0f lines/s, bare QPlainTextEdit loop %.0f lines/s; %ld lines, best of %ld",
                      bestWindow, bestBare, count, rounds);
        Figure(key, bestWindow / bestBare, "", ">=", 0.8, beside);
        if (length == 1) {
            std::snprintf(beside, sizeof beside, "%.0f lines/s against the %.0f lines/s of a 57600 8N1 flood of 1-character lines",
                          bestWindow, kOneCharLinesPerSecond);
            Figure("console." + label + ".vs_line", bestWindow / kOneCharLinesPerSecond, "", ">=", 1.0, beside);
        }
    }
    return 0;
}

}  // namespace flashmon::bench
