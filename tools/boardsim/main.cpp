// boardsim: a simulated target board on a pseudo-terminal. It prints the path of its line on
// standard output (after mapping it, when asked), then serves the line until it is ended by
// SIGTERM, SIGINT or SIGHUP; SIGUSR1 resets the board, SIGUSR2 makes it talk (--talk).
#include "Board.h"
#include "Pacer.h"
#include "Pty.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace boardsim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxPending = 64u << 10;  // output held for a console that does not read
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kFifoStep = 16;          // paced: move the line in steps of this many bytes
// A talk is taken into what waits for the line in pieces of this size, while less waits, so
// that a long one never passes kMaxPending.
constexpr std::size_t kTalkPiece = 16u << 10;
constexpr std::uint64_t kDefaultTalk = 1u << 20;
// Image bytes before a stall that pass a few at a time: more than a pty takes unread (some
// 21 KiB), so the console cannot have run ahead of the board when they start.
constexpr std::uint64_t kStallMargin = 64u << 10;
constexpr auto kHoldRenew = std::chrono::milliseconds(100);  // a console that reopens releases it
// Paced: a pty takes some 21 KiB unread, so a console that counts what left it would run far
// ahead of the board. The board's side reads the line at once and holds the console while this
// many bytes wait for the board (a UART's FIFO), letting it go again at the low mark.
constexpr std::size_t kGateHigh = 64;
constexpr std::size_t kGateLow = 16;
// Paced, a console the line does not hold writes far faster than the line while we are not
// running, and would then be held for what a real line never let it send: long enough, on a
// busy machine, to fail its write time-out. So we wake at least every kLateTick, and of what
// came while we ran more than kLate behind, the board takes at once all but half a second of
// line (lateKeep).
constexpr auto kLateTick = std::chrono::milliseconds(10);
constexpr auto kLate = std::chrono::milliseconds(20);

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
    const char c = sig == SIGUSR1 ? 'R' : sig == SIGUSR2 ? 'T' : 'Q';
    const int saved = errno;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
    errno = saved;
}

void usage(std::FILE* to) {
    std::fputs(
        "usage: boardsim [options]\n"
        "A simulated target board with a boot loader, on a pseudo-terminal. Prints the line's\n"
        "path on standard output; SIGUSR1, Ctrl+R or \"reset\" typed in its shell reset it.\n"
        "SIGUSR2 or \"talk N\" typed in its shell make it print numbered lines.\n"
        "  --map DIR            link DIR/com<N> to the line (a device-map folder)\n"
        "  --com N              the COM number for --map (default 1)\n"
        "  --output FILE        write the programmed flash here when a download completes\n"
        "  --baud RATE          pace the line at RATE bit/s, 8N1 (10 bits a byte); 0: unpaced\n"
        "  --erase-failures N   the first N erases after entering the loader fail\n"
        "  --address-error K    refuse the K-th data record (once) with an address error\n"
        "  --stall-after K      stop reading after K bytes of the image\n"
        "  --vanish-after K     close the line and exit after K bytes of the image\n"
        "  --chatter N          while taking an image, say a numbered line after every N records\n"
        "  --talk BYTES         what SIGUSR2 makes it print, in numbered lines (default 1 MiB)\n"
        "  --erase-ms MS        how long an erase takes (default 500)\n"
        "  --program-ms MS      how long programming takes after the image, a line each 500 ms (default 0)\n"
        "  --countdown-ms MS    time between the autoboot countdown lines (default 1000)\n"
        "  --autoboot N         boot to the shell after N countdown lines (default 0: wait)\n"
        "  --login USER:PASS    the shell asks for this log-in first\n"
        "  --serial TEXT        what the shell's \"serial\" prints (default FM-000001)\n"
        "  --selftest-fail WHY  the shell's \"selftest\" fails with WHY (default: it passes)\n"
        "  --rx-timeout-ms MS   silence that aborts an image under way (default 3000; 0: none)\n"
        "  --flash-base ADDR    first flash address (default 0)\n"
        "  --flash-size BYTES   flash size (default 16 MiB)\n"
        "  -v, --verbose        log everything seen and said on standard error\n"
        "  -h, --help           this text\n",
        to);
}

std::uint64_t number(const char* opt, const char* text, std::uint64_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
        std::fprintf(stderr, "boardsim: bad value for --%s: %s\n", opt, text);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    enum { oMap = 1000, oCom, oOutput, oBaud, oEraseFailures, oAddressError, oStall, oVanish, oEraseMs,
           oCountdownMs, oAutoboot, oRxTimeout, oFlashBase, oFlashSize, oChatter, oProgramMs, oTalk,
           oLogin, oSerial, oSelftestFail };
    static const option longOpts[] = {
        {"map", required_argument, nullptr, oMap},
        {"com", required_argument, nullptr, oCom},
        {"output", required_argument, nullptr, oOutput},
        {"baud", required_argument, nullptr, oBaud},
        {"erase-failures", required_argument, nullptr, oEraseFailures},
        {"address-error", required_argument, nullptr, oAddressError},
        {"stall-after", required_argument, nullptr, oStall},
        {"vanish-after", required_argument, nullptr, oVanish},
        {"chatter", required_argument, nullptr, oChatter},
        {"talk", required_argument, nullptr, oTalk},
        {"login", required_argument, nullptr, oLogin},
        {"serial", required_argument, nullptr, oSerial},
        {"selftest-fail", required_argument, nullptr, oSelftestFail},
        {"erase-ms", required_argument, nullptr, oEraseMs},
        {"program-ms", required_argument, nullptr, oProgramMs},
        {"countdown-ms", required_argument, nullptr, oCountdownMs},
        {"autoboot", required_argument, nullptr, oAutoboot},
        {"rx-timeout-ms", required_argument, nullptr, oRxTimeout},
        {"flash-base", required_argument, nullptr, oFlashBase},
        {"flash-size", required_argument, nullptr, oFlashSize},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    BoardOptions bo;
    std::string mapDir;
    unsigned com = 1;
    std::uint64_t baud = 0;
    std::uint64_t talkBytes = kDefaultTalk;
    const std::uint64_t maxMs = 24ull * 3600 * 1000;
    int c;
    while ((c = getopt_long(argc, argv, "vh", longOpts, nullptr)) != -1) {
        const char* name = nullptr;
        for (const option* o = longOpts; o->name; ++o)
            if (o->val == c) name = o->name;
        switch (c) {
            case oMap: mapDir = optarg; break;
            case oCom: com = static_cast<unsigned>(number(name, optarg, 256)); break;
            case oOutput: bo.outputPath = optarg; break;
            case oBaud: baud = number(name, optarg, 100000000); break;
            case oEraseFailures: bo.eraseFailures = static_cast<unsigned>(number(name, optarg, 1000000)); break;
            case oAddressError: bo.addressError = number(name, optarg, UINT64_MAX); break;
            case oStall: bo.stallAfter = number(name, optarg, UINT64_MAX); break;
            case oVanish: bo.vanishAfter = number(name, optarg, UINT64_MAX); break;
            case oChatter: bo.chatterEvery = number(name, optarg, UINT64_MAX); break;
            case oTalk: talkBytes = number(name, optarg, UINT64_MAX); break;
            case oEraseMs: bo.eraseTime = std::chrono::milliseconds(number(name, optarg, maxMs)); break;
            case oProgramMs: bo.programTime = std::chrono::milliseconds(number(name, optarg, maxMs)); break;
            case oCountdownMs: bo.countdownInterval = std::chrono::milliseconds(number(name, optarg, maxMs)); break;
            case oLogin:
                if (!std::strchr(optarg, ':')) {
                    std::fprintf(stderr, "boardsim: --login wants USER:PASSWORD, not %s\n", optarg);
                    return 2;
                }
                bo.login = optarg;
                break;
            case oSerial: bo.serial = optarg; break;
            case oSelftestFail: bo.selftestFailure = optarg; break;
            case oAutoboot: bo.autoboot = static_cast<unsigned>(number(name, optarg, 1000000)); break;
            case oRxTimeout: bo.rxTimeout = std::chrono::milliseconds(number(name, optarg, maxMs)); break;
            case oFlashBase: bo.flashBase = static_cast<std::uint32_t>(number(name, optarg, UINT32_MAX)); break;
            case oFlashSize: bo.flashSize = static_cast<std::uint32_t>(number(name, optarg, 1u << 30)); break;
            case 'v': bo.verbose = true; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
        }
    }
    if (optind != argc || com == 0 || bo.flashSize == 0 || bo.countdownInterval.count() == 0 ||
        std::uint64_t(bo.flashBase) + bo.flashSize > (1ull << 32)) {
        usage(stderr);
        return 2;
    }

    if (::pipe(signalPipe) != 0) {
        std::perror("boardsim: pipe");
        return 1;
    }
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Pty> pty;
    std::string link;
    try {
        pty = std::make_unique<Pty>();
        if (!mapDir.empty()) link = mapComPort(mapDir, com, pty->slavePath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return 1;
    }
    if (!link.empty())
        std::fprintf(stderr, "boardsim: line %s, mapped as %s\n", pty->slavePath().c_str(), link.c_str());
    std::printf("%s\n", pty->slavePath().c_str());
    std::fflush(stdout);

    Board board(bo);
    auto now = Clock::now();
    Pacer rx(static_cast<double>(baud) / 10.0, now), tx(static_cast<double>(baud) / 10.0, now);
    std::string pending;
    bool dropping = false;
    // The bytes of pending up to the talk's last: it is all on the line when they have gone.
    std::size_t talkUnwritten = 0;
    bool talkGoing = false;
    std::string fifo;   // taken off the line, not yet received by the board
    bool held = false;  // the console's output is held
    bool gated = false;  // paced: held because the FIFO is full
    const std::size_t lateKeep = std::max<std::size_t>(kGateHigh, static_cast<std::size_t>(baud / 20));
    board.reset(now);

    // A stalled board holds the line at once, and one about to stall while its FIFO holds
    // anything, so that what the console sends past the stall waits in the console, as behind
    // a real receiver, instead of vanishing into the pty. The hold is renewed while wanted: the
    // console lets the line go when it opens the port.
    auto updateHold = [&] {
        const bool nearStall = board.untilStall() <= kStallMargin;
        if (rx.paced()) {
            if (fifo.size() >= kGateHigh) gated = true;
            else if (fifo.size() <= kGateLow) gated = false;
        }
        bool hold = held;
        if (board.lineFault() == Board::LineFault::Stall || (nearStall && !fifo.empty()) || gated) hold = true;
        else if (fifo.empty() || !nearStall) hold = false;
        if (!pty->listening()) hold = gated = false;  // the next console must find the line free
        if (hold) pty->holdLine(true);
        else if (held) pty->holdLine(false);
        held = hold;
    };

    for (;;) {
        now = Clock::now();
        board.tick(now);
        if (board.lineFault() == Board::LineFault::Vanish) {
            pty->close();
            if (!link.empty()) unmapComPort(link, pty->slavePath());
            std::fprintf(stderr, "boardsim: line closed\n");
            return 0;
        }
        std::string said = board.takeOutput();
        bool talked = false;
        if (board.talking() && pending.size() + said.size() < kTalkPiece) {
            said += board.talk(kTalkPiece);
            talked = true;
        }
        if (!pty->listening()) {
            // Nobody has the line open: what the board says is lost, as on a real line.
        } else if (pending.size() + said.size() <= kMaxPending) {
            pending += said;
            if (talked) {
                talkUnwritten = pending.size();
                talkGoing = true;
            }
            dropping = false;
        } else if (!dropping) {
            // Nobody reads the line: like a UART with no listener, what is sent is lost.
            std::fprintf(stderr, "boardsim: nobody reads the line, output dropped\n");
            dropping = true;
        }

        // The board takes what the line's pace allows of what came.
        const bool reading = board.readLimit() > 0 && board.lineFault() == Board::LineFault::None;
        if (reading && !fifo.empty() && rx.available(now) >= std::min(fifo.size(), kFifoStep)) {
            const std::size_t n = std::min({fifo.size(), rx.available(now), board.readLimit()});
            board.receive(reinterpret_cast<const std::uint8_t*>(fifo.data()), n, now);
            fifo.erase(0, n);
            rx.consume(n, held || !fifo.empty());
            continue;  // the board may have faulted or said something
        }

        updateHold();

        // What to wait for, and until when.
        auto wake = Clock::time_point::max();
        if (auto d = board.deadline()) wake = std::min(wake, *d);
        if (board.talking() && pending.size() < kTalkPiece) wake = now;
        if (held) wake = std::min(wake, now + kHoldRenew);
        else if (rx.paced()) wake = std::min(wake, now + kLateTick);
        short events = 0;
        if (board.lineFault() == Board::LineFault::None && fifo.size() < kChunk) events |= POLLIN;
        if (reading && !fifo.empty()) wake = std::min(wake, rx.readyAt(std::min(fifo.size(), kFifoStep), now));
        if (!pending.empty()) {
            const std::size_t step = std::min(pending.size(), kFifoStep);
            if (tx.available(now) >= step) events |= POLLOUT;
            else wake = std::min(wake, tx.readyAt(step, now));
        }
        int timeout = -1;
        if (wake != Clock::time_point::max()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        const auto due = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
        pollfd fds[3] = {{pty->master(), events, 0}, {signalPipe[0], POLLIN, 0}, {pty->watchFd(), POLLIN, 0}};
        if (::poll(fds, pty->watchFd() >= 0 ? 3 : 2, timeout) < 0) {
            if (errno == EINTR) continue;
            std::perror("boardsim: poll");
            return 1;
        }
        now = Clock::now();
        const bool late = rx.paced() && now > due && now - due > kLate;

        if (fds[2].revents & POLLIN) {
            const bool was = pty->listening();
            pty->takeOpenings();
            if (was && !pty->listening()) {
                // The last console has gone: what it left unread goes too.
                pending.clear();
                talkUnwritten = 0;
                talkGoing = false;
                pty->dropUnread();
            }
        }
        if (fds[1].revents & POLLIN) {
            char sig[16];
            const ssize_t n = ::read(signalPipe[0], sig, sizeof sig);
            for (ssize_t i = 0; i < n; ++i) {
                if (sig[i] == 'Q') {
                    if (!link.empty()) unmapComPort(link, pty->slavePath());
                    return 0;
                }
                if (sig[i] == 'T')
                    board.startTalk(talkBytes);
                else
                    board.reset(now);
            }
        }
        if (fds[0].revents & POLLIN) {
            char buf[kChunk];
            ssize_t n = ::read(pty->master(), buf, kChunk - fifo.size());
            if (n > 0) fifo.append(buf, static_cast<std::size_t>(n));
            if (late) {
                while (n > 0 && (n = ::read(pty->master(), buf, kChunk)) > 0) fifo.append(buf, static_cast<std::size_t>(n));
                const std::size_t limit = board.lineFault() == Board::LineFault::None ? board.readLimit() : 0;
                const std::size_t excess = std::min(fifo.size() - std::min(fifo.size(), lateKeep), limit);
                if (excess > 0) {
                    board.receive(reinterpret_cast<const std::uint8_t*>(fifo.data()), excess, now);
                    fifo.erase(0, excess);
                    std::fprintf(stderr, "boardsim: %lld ms late: took %zu bytes unpaced\n",
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count()),
                                 excess);
                }
            }
            updateHold();  // before the console can send more
        }
        if ((fds[0].revents & POLLOUT) && !pending.empty()) {
            const std::size_t want = std::min(pending.size(), tx.available(now));
            const ssize_t n = ::write(pty->master(), pending.data(), want);
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                tx.consume(static_cast<std::size_t>(n), !pending.empty());
                talkUnwritten -= std::min(talkUnwritten, static_cast<std::size_t>(n));
            }
            if (talkGoing && talkUnwritten == 0 && !board.talking()) {
                talkGoing = false;
                std::fprintf(stderr, "boardsim: the talk is all on the line\n");
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & (POLLIN | POLLOUT))) {
            // Cannot happen while we hold the slave open; never spin on it all the same.
            ::usleep(10000);
        }
    }
}
