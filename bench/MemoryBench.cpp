// Memory: the peak resident size after a flood of received lines, or of bytes with no carriage
// return at all, against the resident size after start-up.
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "BenchModes.h"
#include "BenchSupport.h"
#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "Transferring.h"
#include "ViewMenu.h"

namespace flashmon::bench {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A block of the stream, sent again and again: the feeder itself allocates nothing as it goes.
std::string Block(bool Lines) {
    std::string block;
    if (Lines) {
        for (int i = 0; block.size() < 60000; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "line %05d\r", i);
            block += line;
        }
    } else {
        for (std::size_t i = 0; i < 65536; ++i) block += static_cast<char>('A' + i % 26);
    }
    return block;
}

// Sends Units (lines, or bytes) made of Block and waits until the window has taken them all.
double Feed(TForm1& Form, const Pty& Pty, const std::string& Block, std::uint64_t Units, bool Lines) {
    const std::uint64_t unitsPerBlock = Lines ? static_cast<std::uint64_t>(std::count(Block.begin(), Block.end(), '\r'))
                                              : Block.size();
    const std::uint64_t bytesPerUnit = Lines ? Block.size() / unitsPerBlock : 1;
    const std::uint64_t total = Units * bytesPerUnit;
    std::uint64_t consumed = 0;
    LoopWaiter waiter;
    Form.Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        Form.Comm1RxChar(Sender, Count);
        consumed += Count;
        if (consumed >= total) waiter.Quit();
    };
    const auto t0 = Clock::now();
    std::thread feeder([&] {
        std::uint64_t left = total;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, Block.size()));
            WriteAll(Pty.Master(), Block.data(), n);
            left -= n;
        }
    });
    const bool done = waiter.Run(900);
    feeder.join();
    RestoreReceiveHandler(Form);
    if (!done) Fail("the window did not take the stream within 900 s");
    return SecondsSince(t0);
}

}  // namespace

int RunMemory(const Options& Opts) {
    const std::string kind = Opts.Text("kind", "lines");
    const bool lines = kind == "lines";
    if (!lines && kind != "nocr") Fail("--kind is lines or nocr");
    const std::uint64_t count = static_cast<std::uint64_t>(Opts.Number("count", lines ? 1000000 : 100000000));

    Pty line{Pty::SlaveSide::OpenRaw};
    TempDeviceMap map(line.SlavePath());
    RecordingDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) Fail("the window was not shown");
    if (!form.Comm1->Enabled()) Fail("the window could not open Com1");
    const std::string block = Block(lines);
    const bool shown = Opts.Number("shown", 1) != 0;
    // The View menu's scrollback: the last Keep lines stay instead of the designed emptying.
    const long keep = Opts.Number("keep", 0);
    if (keep > 0) {
        form.ViewMenu->SetKeptLines(static_cast<int>(keep));
        form.ViewMenu->KeepLinesAction->setChecked(true);
        form.ViewMenu->ShowPartialAction->setChecked(true);
    }

    // Start-up includes a first screenful of the same traffic, so that the caches a first line
    // fills (glyphs, layouts) count as start-up, not as growth; with a scrollback, enough to
    // fill it several times over: the document keeps removed text in its buffer until that is
    // half of it, and then compacts it, so its size settles only after a few rounds of the
    // scrollback. What grows afterwards is what it should not keep.
    const long warmup = std::max(Opts.Number("warmup", lines ? 2000 : 1 << 20), keep * 5);
    Feed(form, line, block, static_cast<std::uint64_t>(warmup), lines);
    // Hidden, a repaint costs nothing: a flood of a million lines then fits the bench's time,
    // while everything that keeps received data (the line, the memo, its document) still runs.
    if (!shown) form.hide();
    const bool reset = ResetPeak();
    const std::uint64_t base = reset ? ResidentBytes() : PeakResidentBytes();
    const double seconds = Feed(form, line, block, count, lines);
    const std::uint64_t peak = PeakResidentBytes();
    CheckNoApplicationErrors();

    const double growth = (static_cast<double>(peak) - static_cast<double>(base)) / kMiB;
    char beside[256];
    std::snprintf(beside, sizeof beside, "resident %.1f MiB after start-up, peak %.1f MiB after %s in %.1f s, window %s%s%s",
                  static_cast<double>(base) / kMiB, static_cast<double>(peak) / kMiB,
                  lines ? (std::to_string(count) + " lines").c_str() : (std::to_string(count) + " bytes with no CR").c_str(),
                  seconds, shown ? "shown" : "hidden after start-up",
                  keep > 0 ? (", the last " + std::to_string(keep) + " lines kept and the line being received shown").c_str() : "",
                  reset ? "" : "; the peak could not be reset, start-up peak used");
    const std::string key = std::string(lines ? "memory.lines" : "memory.no_cr") + (keep > 0 ? "_kept" : "") + (shown ? "_shown" : "");
    Figure(key, growth, " MiB", "<", lines ? 1.0 : 2.0, beside);
    return 0;
}

}  // namespace flashmon::bench
