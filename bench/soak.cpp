// The soak: the download, over and over in one process, each round against a fresh boardsim
// on an unpaced pty, each round's flash compared byte for byte with the image. After every
// round it samples the process's resident memory, open descriptors and threads; none may grow
// after the first round (memory within a small allowance for the allocator).
//
//   flashmon_soak [--window] BOARDSIM IMAGE.srec IMAGE.bin ROUNDS
//
// By default each round is a headless run (RunHeadless). With --window each round is the
// window (TForm1, on Qt's offscreen platform unless another is asked for) made for the
// board's line and the image, Start pressed, and closed once the board has said its
// programming is complete.
//
// One line per round on standard output; the headless run's own output goes to standard
// error. Exits 0 when every round was byte-exact and nothing grew.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QPixmapCache>

#include "Application.h"
#include "Headless.h"
#include "Monu.h"
#include "RecordingDialogs.h"

namespace {

struct Sample {
    long RssKiB = 0;
    int Fds = 0;
    int Threads = 0;
};

int CountEntries(const char* Dir) {
    int n = 0;
    if (DIR* d = ::opendir(Dir)) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n - (std::string(Dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

Sample Take() {
    Sample s;
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    s.RssKiB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    s.Fds = CountEntries("/proc/self/fd");
    s.Threads = CountEntries("/proc/self/task");
    return s;
}

std::string Slurp(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// boardsim on a fresh pty; its line's path from the first line of its standard output.
struct Board {
    pid_t Pid = -1;
    std::string Line;
    std::string Output;
    std::string Dir;

    bool Start(const std::string& Program) {
        char tmpl[] = "/tmp/flashmon-soak-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        Dir = tmpl;
        Output = Dir + "/flash.bin";
        int p[2];
        if (::pipe(p) != 0) return false;
        Pid = ::fork();
        if (Pid < 0) return false;
        if (Pid == 0) {
            ::dup2(p[1], 1);
            ::close(p[0]);
            ::close(p[1]);
            const std::vector<std::string> args{Program, "--erase-ms", "0", "--countdown-ms", "100",
                                                "--output", Output};
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') Line += c;
        ::close(p[0]);
        return !Line.empty();
    }
    ~Board() {
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            int st;
            ::waitpid(Pid, &st, 0);
        }
        if (!Dir.empty()) std::filesystem::remove_all(Dir);
    }
};

// One round through the window: Start pressed, then the event loop runs until the board has
// said its programming is complete (it writes its flash before), a transfer has failed, or
// the time is up. Returns 0 when the transfer completed, 1 otherwise.
int WindowRound(flashmon::test::RecordingDialogs& Dialogs, const std::string& Port, const std::string& Image) {
    Dialogs.Log.clear();
    flashmon::TStartOptions options;
    options.Port = Port;
    options.Image = Image;
    int code = 1;
    {
        flashmon::TForm1 form(Dialogs, std::move(options));
        form.show();
        form.ConnectClick(nullptr);
        const auto done = [&] {
            if (form.RxMemo->toPlainText().contains(QStringLiteral("Program complete"))) return true;
            for (const std::string& entry : Dialogs.Log)
                if ((entry.rfind("info:", 0) == 0 && entry != "info:Transfer Compelete") ||
                    entry.rfind("error:", 0) == 0)
                    return true;
            return false;
        };
        flashmon::test::SpinUntil(done, std::chrono::seconds(60));
        if (Dialogs.Has("info:Transfer Compelete") && done()) code = 0;
        form.QuitClick(nullptr);
    }
    // What the closed window posted (its deferred deletes) runs before the round is sampled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // The style keeps what it drew in Qt's pixmap cache (up to 10 MiB), keyed by the palette,
    // and each window has a palette of its own: about 70 KiB a window that only a soak, which
    // makes a window a round where the program makes one, would read as growth.
    QPixmapCache::clear();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const bool window = argc > 1 && std::string(argv[1]) == "--window";
    if (window) {
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: flashmon_soak [--window] BOARDSIM IMAGE.srec IMAGE.bin ROUNDS\n");
        return 2;
    }
    // A fixed threshold: blocks of 128 KiB and more always go back to the system when freed.
    // Otherwise glibc raises it after the first large free, and the second round's image-sized
    // buffers stay in the heap, which reads as growth that is only the allocator's.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const std::string boardsim = argv[1], image = argv[2];
    const std::string expected = Slurp(argv[3]);
    const int rounds = std::atoi(argv[4]);
    // Memory the allocator may keep on top of the first round's without it being growth.
    const long allowanceKiB = 1024;

    // The figures keep standard output; the board's lines, which the headless run prints
    // there, join its other output on standard error.
    std::FILE* out = ::fdopen(::dup(1), "w");
    if (!out || ::dup2(2, 1) < 0) return 1;

    // The window's application lives as long as the soak, as in the program.
    std::unique_ptr<flashmon::test::RecordingDialogs> dialogs;
    std::unique_ptr<flashmon::TApplication> app;
    if (window) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        dialogs = std::make_unique<flashmon::test::RecordingDialogs>();
        app = std::make_unique<flashmon::TApplication>(argc, argv, *dialogs);
        app->setQuitOnLastWindowClosed(false);
    }

    Sample first;
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        int code = -1;
        std::string flash;
        {
            Board board;
            if (!board.Start(boardsim)) {
                std::fprintf(out, "round %d: boardsim did not start\n", round);
                return 1;
            }
            if (window) {
                code = WindowRound(*dialogs, board.Line, image);
            } else {
                flashmon::THeadlessOptions options;
                options.Port = board.Line;
                options.Image = image;
                options.WaitComplete = true;
                options.TimeoutSeconds = 30;
                options.Progress = flashmon::TProgressStyle::Lines;
                char* args[] = {argv[0], nullptr};
                code = flashmon::RunHeadless(1, args, options);
            }
            flash = Slurp(board.Output);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Sample now = Take();
        if (round == 1) first = now;
        const bool exact = code == 0 && flash == expected;
        const bool grew = round > 1 && (now.Fds > first.Fds || now.Threads > first.Threads ||
                                        now.RssKiB > first.RssKiB + allowanceKiB);
        std::fprintf(out, "round %d: exit %d, %s, %.1f s, rss %ld KiB, fds %d, threads %d%s\n", round, code,
                    exact ? "byte-exact" : "FLASH DIFFERS", seconds, now.RssKiB, now.Fds, now.Threads,
                    grew ? "  GREW" : "");
        std::fflush(out);
        if (!exact || grew) ok = false;
        if (!exact) break;
    }
    const Sample last = Take();
    std::fprintf(out, "soak%s: %d rounds of %zu bytes, %s; rss %ld -> %ld KiB, fds %d -> %d, threads %d -> %d\n",
                window ? " (window)" : "", rounds, expected.size(), ok ? "all byte-exact, no growth" : "FAILED",
                first.RssKiB, last.RssKiB, first.Fds, last.Fds, first.Threads, last.Threads);
    return ok ? 0 : 1;
}
