// Prompt latency: from the carriage return that ends a "vmfltot" line, written to the master,
// until the window's space is readable there; beside it the same for a bare poll()+write()
// echo loop on a pty of its own.
#include <poll.h>
#include <unistd.h>

#include <QPushButton>
#include <cstdio>

#include "BenchModes.h"
#include "BenchSupport.h"
#include "Monu.h"

namespace flashmon::bench {

namespace {

constexpr const char* kPrompt = "Hit space to enter the vmfltot loader";

// One round on Master: the prompt's text, a pause so that it is taken on its own, then the
// carriage return, timed until an answer byte is readable.
double Round(int Master) {
    WriteAll(Master, kPrompt, std::strlen(kPrompt));
    usleep(2000);
    const auto t0 = Clock::now();
    WriteAll(Master, "\r", 1);
    pollfd p{Master, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) Fail("no answer to the prompt within 5 s");
    const double seconds = SecondsSince(t0);
    char answer[64];
    const ssize_t n = read(Master, answer, sizeof answer);
    if (n != 1 || answer[0] != ' ') Fail("the prompt was not answered with one space");
    return seconds * 1000.0;
}

// The least a program can do: wait for input, and answer a carriage return with a space.
class BareEcho {
public:
    BareEcho() : FThread([this] { Loop(); }) {}
    ~BareEcho() {
        FStop = true;
        FThread.join();
    }
    int Master() const { return FPty.Master(); }

private:
    void Loop() {
        char buffer[256];
        while (!FStop) {
            pollfd p{FPty.Slave(), POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const ssize_t n = read(FPty.Slave(), buffer, sizeof buffer);
            if (n > 0 && std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr) {
                const char space = ' ';
                [[maybe_unused]] const ssize_t w = write(FPty.Slave(), &space, 1);
            }
        }
    }
    Pty FPty{Pty::SlaveSide::OpenRaw};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace

int RunLatency(const Options& Opts) {
    const long rounds = std::max(1L, Opts.Number("rounds", 1000));
    Pty line{Pty::SlaveSide::OpenRaw};
    TempDeviceMap map(line.SlavePath());
    RecordingDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    if (!form.Comm1->Enabled()) Fail("the window could not open Com1");
    form.Connect->click();  // a download under way: lines go to ProcessLine

    // How long the handler takes over the carriage return alone (the prompt's text comes in an
    // event of its own): the part of the latency that is the window's own work.
    std::vector<double> handlerMs;
    form.Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        const auto h0 = Clock::now();
        form.Comm1RxChar(Sender, Count);
        if (Count == 1) handlerMs.push_back(SecondsSince(h0) * 1000.0);
    };

    BareEcho bare;
    std::vector<double> windowMs, bareMs;
    LoopWaiter waiter;
    // The main thread runs the window's event loop; the rounds run here, interleaved.
    std::thread measurer([&] {
        for (long r = 0; r < rounds; ++r) {
            bareMs.push_back(Round(bare.Master()));
            windowMs.push_back(Round(line.Master()));
        }
        waiter.Quit();
    });
    const bool done = waiter.Run(60 + static_cast<double>(rounds) * 0.1);
    if (!done) Fail("the latency rounds did not finish in time");
    measurer.join();
    RestoreReceiveHandler(form);
    CheckNoApplicationErrors();

    const double p50 = Percentile(windowMs, 50), p99 = Percentile(windowMs, 99);
    const double bare50 = Percentile(bareMs, 50), bare99 = Percentile(bareMs, 99);
    // And the one repaint the handler must do before it answers, on its own.
    std::vector<double> repaintMs;
    for (long r = 0; r < std::min(rounds, 200L); ++r) {
        const auto t0 = Clock::now();
        form.RxMemo->repaint();
        repaintMs.push_back(SecondsSince(t0) * 1000.0);
    }
    char detail[384];
    std::snprintf(detail, sizeof detail,
                  "inside Comm1RxChar for the carriage return (the line shown and repainted, then answered): p50 %.3f ms, "
                  "p99 %.3f ms over %zu events; one repaint of the memo alone: p50 %.3f ms, p99 %.3f ms",
                  Percentile(handlerMs, 50), Percentile(handlerMs, 99), handlerMs.size(), Percentile(repaintMs, 50),
                  Percentile(repaintMs, 99));
    Note(detail);
    char beside[256];
    std::snprintf(beside, sizeof beside,
                  "window p50 %.3f ms, max %.3f ms; bare poll()+write() echo p50 %.3f ms, p99 %.3f ms (p99 %.1fx the bare one); %ld rounds",
                  p50, Percentile(windowMs, 100), bare50, bare99, p99 / bare99, rounds);
    Figure("latency.prompt_p99", p99, " ms", "<=", 5.0, beside);
    // The same tail against the bare echo's, both taken in this run: the machine's load moves both.
    std::snprintf(beside, sizeof beside, "window p99 %.3f ms against the bare poll()+write() echo's %.3f ms; %ld rounds",
                  p99, bare99, rounds);
    Figure("latency.prompt_p99_vs_bare", p99 / bare99, "", "<=", 2.0, beside);
    return 0;
}

}  // namespace flashmon::bench
