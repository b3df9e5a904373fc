// The image transfer: SendHexFile over an unthrottled pty against a bare write() loop, and a
// whole download against the simulated board on a paced 57600 8N1 line.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "BenchModes.h"
#include "BenchSupport.h"
#include "Monu.h"
#include "Transferring.h"
#include "ViewMenu.h"

namespace flashmon::bench {

namespace {

constexpr double kWireBytesPerSecond = 5760.0;  // 57600 bit/s, 10 bits a byte (8N1)

struct Rate {
    double best = 0;  // bytes per second, the best round
    void Add(double BytesPerSecond) { best = std::max(best, BytesPerSecond); }
};

std::string Rates(double BytesPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f KB/s", BytesPerSecond / 1000.0);
    return text;
}

// One write() per byte straight onto the line: the fastest the one-byte-a-call rule allows.
double BareLoop(const Pty& Pty, MasterReader& Reader, const std::string& Wire) {
    Reader.Reset(Wire.size());
    const auto t0 = Clock::now();
    for (char byte : Wire) {
        while (write(Pty.Slave(), &byte, 1) != 1) {
            if (errno != EINTR) Fail("bare write failed");
        }
    }
    if (!Reader.WaitFor(Wire.size(), 120)) Fail("the bare loop's bytes did not all arrive");
    const double seconds = std::chrono::duration<double>(Reader.ReachedAt() - t0).count();
    if (Reader.Taken() != Wire) Fail("the bare loop's bytes arrived changed");
    return static_cast<double>(Wire.size()) / seconds;
}

// The device services' WriteFile, one byte a call, on a handle set up as the window's port is
// (its event mask, its time-outs, an overlapped record): the device layer's share of the cost.
double DeviceLayerLoop(const Pty& Pty, MasterReader& Reader, const std::string& Wire) {
    device::DeviceServices& services = device::PlatformDeviceServices();
    HANDLE handle = services.CreateFileA(Pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) Fail("the device layer could not open the bench line");
    services.SetCommMask(handle, EV_RXCHAR);
    COMMTIMEOUTS timeouts{0xFFFFFFFFu, 0, 1000, 19200 / 11, 0};  // as the component sets them at 57600
    services.SetCommTimeouts(handle, &timeouts);
    OVERLAPPED overlapped{};
    overlapped.hEvent = services.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Reader.Reset(Wire.size());
    const auto t0 = Clock::now();
    for (char byte : Wire) {
        DWORD n = 0;
        if (!services.WriteFile(handle, &byte, 1, &n, &overlapped) || n != 1) Fail("WriteFile failed");
    }
    if (!Reader.WaitFor(Wire.size(), 120)) Fail("the device layer's bytes did not all arrive");
    const double seconds = std::chrono::duration<double>(Reader.ReachedAt() - t0).count();
    services.CloseHandle(overlapped.hEvent);
    services.CloseHandle(handle);
    if (Reader.Taken() != Wire) Fail("the device layer's bytes arrived changed");
    return static_cast<double>(Wire.size()) / seconds;
}

// The component's Write, one byte a call, on a port of its own set up as the window's is.
double ComponentLoop(const Pty& Pty, MasterReader& Reader, const std::string& Wire) {
    TComm comm(nullptr);
    comm.SetDeviceName(Pty.SlavePath());
    comm.SetBaudRate(TBaudRate::br57600);
    comm.SetMonitorEvents({TCommEventType::evRxChar});
    comm.Open();
    if (!comm.Enabled()) Fail("the component could not open the bench line");
    Reader.Reset(Wire.size());
    const auto t0 = Clock::now();
    for (char byte : Wire) {
        if (comm.Write(&byte, 1) != 1) Fail("TComm::Write failed");
    }
    if (!Reader.WaitFor(Wire.size(), 120)) Fail("the component's bytes did not all arrive");
    const double seconds = std::chrono::duration<double>(Reader.ReachedAt() - t0).count();
    comm.Close();
    if (Reader.Taken() != Wire) Fail("the component's bytes arrived changed");
    return static_cast<double>(Wire.size()) / seconds;
}

double WindowTransfer(TForm1& Form, RecordingDialogs& Dialogs, MasterReader& Reader, const std::string& Wire) {
    Dialogs.Log.clear();
    Form.ConnectClick(nullptr);
    Reader.Reset(Wire.size());
    const auto t0 = Clock::now();
    Form.SendHexFile();
    // The transfer runs on a thread of its own and reports its end to the window's event loop:
    // the loop runs meanwhile, as the program's does. Its end is looked for every 20 ms (the
    // time is the last byte's arrival, not this): a finer poll would take the core the job
    // needs on a busy machine.
    LoopWaiter ended;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!Form.Transfer->Transferring()) ended.Quit();
    });
    poll.start(20);
    if (!ended.Run(120)) Fail("SendHexFile's transfer did not end");
    poll.stop();
    if (!Reader.WaitFor(Wire.size(), 120)) Fail("SendHexFile's bytes did not all arrive");
    const double seconds = std::chrono::duration<double>(Reader.ReachedAt() - t0).count();
    if (Dialogs.Log != std::vector<std::string>{"beep", "info:Transfer Compelete"})
        Fail("SendHexFile did not complete: " + (Dialogs.Log.empty() ? std::string("no dialog") : Dialogs.Log.back()));
    if (Reader.Taken() != Wire) Fail("SendHexFile's bytes arrived changed");
    return static_cast<double>(Wire.size()) / seconds;
}

}  // namespace

int RunUnthrottled(const Options& Opts) {
    const std::string image = std::filesystem::absolute(Opts.Text("image", "")).string();
    const long rounds = std::max(1L, Opts.Number("rounds", 3));
    const std::string wire = CompactForm(image);

    Pty line{Pty::SlaveSide::OpenRaw};
    MasterReader reader(line.Master(), true);
    Pty side{Pty::SlaveSide::OpenRaw};  // the layers under the window, measured on their own
    MasterReader sideReader(side.Master(), true);
    TempDeviceMap map(line.SlavePath());
    RecordingDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    if (!form.Comm1->Enabled()) Fail("the window could not open Com1");
    form.Dialogue().HexFileName = image;

    // Rounds in pairs, the order alternating, and the figure the median of the pairs' ratios: a
    // neighbour's load that comes and goes then slows both sides of a pair alike.
    Rate bare, window, deviceLayer, component;
    std::vector<double> ratios;
    for (long r = 0; r < rounds; ++r) {
        double bareRate = 0, windowRate = 0;
        if (r % 2 == 0) {
            bareRate = BareLoop(line, reader, wire);
            windowRate = WindowTransfer(form, dialogs, reader, wire);
        } else {
            windowRate = WindowTransfer(form, dialogs, reader, wire);
            bareRate = BareLoop(line, reader, wire);
        }
        bare.Add(bareRate);
        window.Add(windowRate);
        ratios.push_back(windowRate / bareRate);
        deviceLayer.Add(DeviceLayerLoop(side, sideReader, wire));
        component.Add(ComponentLoop(side, sideReader, wire));
    }
    CheckNoApplicationErrors();
    auto perByte = [](double Rate) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f us", 1e6 / Rate);
        return std::string(text);
    };
    Note("per byte, best of each: bare write() " + perByte(bare.best) + ", device services WriteFile " +
         perByte(deviceLayer.best) + ", TComm::Write " + perByte(component.best) + ", SendHexFile " +
         perByte(window.best));
    char beside[256];
    std::snprintf(beside, sizeof beside,
                  "median of %ld paired rounds, from %.2f to %.2f; best SendHexFile %s, best bare write() loop %s; %zu bytes",
                  rounds, Percentile(ratios, 0), Percentile(ratios, 100), Rates(window.best).c_str(),
                  Rates(bare.best).c_str(), wire.size());
    Figure("transfer.unthrottled", Percentile(ratios, 50), "", ">=", 0.90, beside);
    return 0;
}

// The CPU that the bare loop's writes of an image take, on the writing thread alone (the far side
// drains the line on a thread of its own): what one write() a byte costs at the least, whatever
// paces it. bench/headless.py sets the program's CPU beside it.
int RunBareWrites(const Options& Opts) {
    const std::string image = std::filesystem::absolute(Opts.Text("image", "")).string();
    const std::string wire = CompactForm(image);
    Pty line{Pty::SlaveSide::OpenRaw};
    MasterReader reader(line.Master(), false);
    std::vector<double> cpu;
    for (long r = 0; r < std::max(1L, Opts.Number("rounds", 3)); ++r) {
        reader.Reset(wire.size());
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (char byte : wire) {
            while (write(line.Slave(), &byte, 1) != 1) {
                if (errno != EINTR) Fail("bare write failed");
            }
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        if (!reader.WaitFor(wire.size(), 120)) Fail("the bare loop's bytes did not all arrive");
        cpu.push_back(static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9);
    }
    std::printf("bare_write_cpu %.4f %zu\n", Percentile(cpu, 50), wire.size());
    return 0;
}

namespace {

// boardsim as a child process, its line mapped as com1 in Map's device map.
class BoardProcess {
public:
    // Log: where its notes go (standard error when FLASHMON_BENCH_BOARD_LOG is set).
    BoardProcess(const std::string& Program, std::vector<std::string> Args, const std::string& Log = {}) {
        int out[2];
        if (pipe(out) != 0) Fail("pipe failed");
        FPid = fork();
        if (FPid < 0) Fail("fork failed");
        if (FPid == 0) {
            // The board is hardware of its own, never late: on a machine shared with builds a
            // board that fell behind would take what waited at once and shorten the transfer.
            // Best effort: without the right to, it runs as any process.
            sched_param realtime{};
            realtime.sched_priority = 10;
            sched_setscheduler(0, SCHED_FIFO, &realtime);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            const int log = Log.empty() ? -1 : open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (!std::getenv("FLASHMON_BENCH_BOARD_LOG")) dup2(log >= 0 ? log : null, 2);
            close(out[0]);
            Args.insert(Args.begin(), Program);
            std::vector<char*> argv;
            for (auto& a : Args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // It prints its line's path once the line is mapped.
        std::string path;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
        close(out[0]);
        if (path.empty()) Fail("boardsim did not start: " + Program);
    }
    ~BoardProcess() {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
    }

private:
    pid_t FPid = -1;
};

// The window, timing the transfer that the prompt for the image starts.
class TimedForm : public TForm1 {
public:
    template <typename... Args>
    explicit TimedForm(Args&&... Arguments) : TForm1(std::forward<Args>(Arguments)...) {
        Dialogue().OnProcessLine = [this](const char* Line) {
            if (!TransferStart && std::strstr(Line, "Now") != nullptr) {
                TransferStart = Clock::now();
                CpuAtStart = ProcessCpuSeconds();
            }
        };
    }
    std::optional<Clock::time_point> TransferStart;
    double CpuAtStart = 0;
};

// Recorded dialogs, but for the Find question: the real modal QInputDialog, as View > Find...
// opens it.
class RealFindDialogs : public RecordingDialogs {
public:
    TQtConsoleDialogs Real;
    std::optional<std::string> AskText(const std::string& Title, const std::string& Label,
                                       const std::vector<std::string>& Items, const std::string& Current) override {
        Log.push_back("ask:" + Title);
        return Real.AskText(Title, Label, Items, Current);
    }
};

// A child process whose standard output is kept; Stop ends it with SIGTERM and returns what it
// printed.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> Args) {
        int out[2];
        if (pipe(out) != 0) Fail("pipe failed");
        FPid = fork();
        if (FPid < 0) Fail("fork failed");
        if (FPid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : Args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FOut = out[0];
    }
    ~ChildProcess() { Stop(); }
    std::string Stop() {
        if (FPid < 0) return {};
        kill(FPid, SIGTERM);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = read(FOut, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        close(FOut);
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
        if (!said.empty() && said.back() == '\n') said.pop_back();
        return said;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
};

}  // namespace

// A whole download through the window against boardsim at 57600 8N1. --variant plain (the
// window alone), find (View > Find...'s modal dialog open from the transfer's first moments to
// its end) or expose (an X client uncovering the window as fast as the X server lets it: run
// under Xvfb with the xcb platform, --flooder the expose flood's program).
int RunPaced(const Options& Opts) {
    const std::string image = std::filesystem::absolute(Opts.Text("image", "")).string();
    const std::string boardsim = Opts.Text("boardsim", "");
    const std::string variant = Opts.Text("variant", "plain");
    const std::string flooder = Opts.Text("flooder", "");
    const std::string wire = CompactForm(image);
    if (variant != "plain" && variant != "find" && variant != "expose") Fail("bad --variant: " + variant);
    if (variant == "expose" && flooder.empty()) Fail("the expose variant needs --flooder");
    const std::string suffix = variant == "plain" ? "" : "." + variant;
    // With the window busy (find, expose) its paints are counted: a timer asks the progress bar
    // for one every 5 ms. Alone (plain) the window's CPU is measured, which those paints would
    // swamp (some 0.5 ms each offscreen): the timer only counts the event loop's turns then, every
    // 20 ms, the end of the transfer looked for in the same turns.
    const bool probe = variant != "plain";
    const int tickMs = probe ? 5 : 20;

    TempDeviceMap map;
    const std::string flashFile = (map.Folder() / "flash.bin").string();
    const std::string boardLog = (map.Folder() / "board.log").string();
    BoardProcess board(boardsim, {"--map", map.DosDevices().string(), "--baud", "57600", "--erase-ms", "0",
                                  "--countdown-ms", "200", "--output", flashFile}, boardLog);
    RealFindDialogs dialogs;
    TimedForm form(dialogs);
    dialogs.Real.SetParent(&form);
    form.show();
    if (!form.Comm1->Enabled()) Fail("the window could not open the simulated board as Com1");
    form.Dialogue().HexFileName = image;
    // Shown and drawn before anything is measured.
    LoopWaiter settle;
    QTimer::singleShot(200, [&] { settle.Quit(); });
    settle.Run(5);

    std::unique_ptr<ChildProcess> flood;
    if (variant == "expose")
        flood = std::make_unique<ChildProcess>(std::vector<std::string>{flooder, std::to_string(form.winId())});

    // The transfer has ended when the board has every record: it writes its flash file the
    // moment it has decoded the last one. That holds whatever the window is doing meanwhile (a
    // modal dialog holds the board's lines back until it closes).
    LoopWaiter waiter;
    std::optional<Clock::time_point> received;
    double cpuAtEnd = 0;
    // The window's paints while the image goes out: the timer asks the progress bar for one; a
    // paint comes only in a turn of the event loop that the window gets to paint in.
    long turns = 0, paints = 0, modalTicks = 0, transferTicks = 0;
    struct PaintCounter : QObject {
        long* Count;
        const TimedForm* Form;
        bool eventFilter(QObject*, QEvent* Event) override {
            if (Event->type() == QEvent::Paint && Form->Transfer->Transferring()) ++*Count;
            return false;
        }
    } counter;
    counter.Count = &paints;
    counter.Form = &form;
    form.pBar1->installEventFilter(&counter);
    // The exposes the window was sent (the expose flood's, the desktop's).
    struct ExposeCounter : QObject {
        long Count = 0;
        bool eventFilter(QObject*, QEvent* Event) override {
            if (Event->type() == QEvent::Expose) ++Count;
            return false;
        }
    } exposes;
    if (QWindow* window = form.windowHandle()) window->installEventFilter(&exposes);
    bool findAsked = false;
    QTimer ticker;
    ticker.setInterval(tickMs);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!form.TransferStart || received) return;
        if (form.Transfer->Transferring()) {
            ++turns;
            ++transferTicks;
            if (QApplication::activeModalWidget() != nullptr) ++modalTicks;
            if (probe) form.pBar1->update();
            if (variant == "find" && !findAsked) {
                findAsked = true;
                QTimer::singleShot(0, &form, [&] { form.ViewMenu->FindAction->trigger(); });
            }
        }
        if (std::filesystem::exists(flashFile)) {
            received = Clock::now();
            cpuAtEnd = ProcessCpuSeconds();
            if (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            }
            waiter.Quit();
        }
    });
    ticker.start();
    form.Connect->click();
    const bool completed = waiter.Run(900);
    const std::string flooded = flood ? flood->Stop() : std::string();
    if (!completed) Fail("the download did not complete within 900 s: " +
                         (dialogs.Log.empty() ? std::string("no dialog") : dialogs.Log.back()));
    // The window's own ending comes once the dialog has closed.
    LoopWaiter ending;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (dialogs.Has("info:Transfer Compelete") && !form.Transfer->Transferring()) ending.Quit();
    });
    poll.start(5);
    if (!ending.Run(30)) Fail("the window did not report the end of the transfer: " +
                              (dialogs.Log.empty() ? std::string("no dialog") : dialogs.Log.back()));
    poll.stop();
    ticker.stop();
    form.pBar1->removeEventFilter(&counter);
    CheckNoApplicationErrors();
    if (variant == "find" && !dialogs.Has("ask:Find")) Fail("the Find dialog was not opened");

    const double wall = std::chrono::duration<double>(*received - *form.TransferStart).count();
    // A board that fell behind (its process not run for some tens of ms, on a busy machine) takes
    // what waits at once, "took N bytes unpaced": those never used the line's time, so the line's
    // time is that of the rest. Said beside the figure.
    std::size_t unpaced = 0, lates = 0;
    {
        std::ifstream notes(boardLog);
        for (std::string note; std::getline(notes, note);) {
            const auto at = note.find("took ");
            if (note.find(" late: ") == std::string::npos || at == std::string::npos) continue;
            unpaced += std::strtoull(note.c_str() + at + 5, nullptr, 10);
            ++lates;
        }
    }
    const double ideal = static_cast<double>(wire.size() - std::min(unpaced, wire.size())) / kWireBytesPerSecond;
    const double cpu = cpuAtEnd - form.CpuAtStart;

    // What the board programmed must be the image, or the figure means nothing.
    std::string binPath = image.substr(0, image.rfind('.')) + ".bin";
    for (int i = 0; i < 100 && ReadFileBytes(flashFile).empty(); ++i) usleep(20000);
    usleep(50000);  // the board writes the file after it has opened it
    if (std::filesystem::exists(binPath) && ReadFileBytes(flashFile) != ReadFileBytes(binPath))
        Fail("the board's flash differs from the image");

    if (variant == "find")
        Note("the Find dialog was open in " + std::to_string(modalTicks) + " of the transfer's " +
             std::to_string(transferTicks) + " timer turns");
    if (!flooded.empty())
        Note("expose flood: " + flooded + "; the window took " + std::to_string(exposes.Count) + " exposes");
    char beside[320];
    // At least 0.99 of the line's time goes to the image: the wall time at most 1/0.99 of it.
    char late[160] = "";
    if (lates > 0)
        std::snprintf(late, sizeof late, "; the board fell behind %zu times and took %zu bytes at once, not counted", lates,
                      unpaced);
    std::snprintf(beside, sizeof beside, "%zu bytes in %.3f s; the line needs %.3f s at 5760 bytes/s; %.4f of the line's time%s",
                  wire.size(), wall, ideal, ideal / wall, late);
    Figure("transfer.paced_time" + suffix, wall / ideal, "", "<=", 1.0101, beside);
    std::snprintf(beside, sizeof beside, "%.3f s of CPU over %.3f s, every thread of the process%s", cpu, wall,
                  variant == "plain" ? "" : "; the window's own paints included");
    if (variant == "plain")
        Figure("transfer.paced_cpu", cpu / wall, "", "<=", 0.02, beside);
    else
        Note("CPU: " + std::string(beside) + ": " + std::to_string(cpu / wall) + " of a core");
    if (probe) {
        std::snprintf(beside, sizeof beside,
                      "paints of the progress bar asked every 5 ms: %ld paints, %ld timer turns in %.3f s of transfer",
                      paints, turns, wall);
        Figure("transfer.paced_window_turns" + suffix, static_cast<double>(paints) / wall, " /s", ">=", 30.0, beside);
    } else {
        std::snprintf(beside, sizeof beside,
                      "turns of the event loop: a timer due every 20 ms fired %ld times in %.3f s of transfer (50 a second at most); %ld paints",
                      turns, wall, paints);
        Figure("transfer.paced_window_turns", static_cast<double>(turns) / wall, " /s", ">=", 30.0, beside);
    }
    return 0;
}

}  // namespace flashmon::bench
