// The simulated target: its console shell and its boot loader, as a state machine fed with
// the bytes received and the passing time. It does no I/O of its own on the line: what it
// sends collects in an output buffer that the line takes; the clock is passed in.
#pragma once

#include "Flash.h"
#include "SRecord.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace boardsim {

struct BoardOptions {
    std::uint32_t flashBase = 0;
    std::uint32_t flashSize = 16u << 20;
    unsigned eraseFailures = 0;                  // erases that fail after each entry to the loader
    std::optional<std::uint64_t> addressError;  // this data record (1-based) is refused, once
    std::optional<std::uint64_t> stallAfter;    // image bytes after which the line stops reading
    std::optional<std::uint64_t> vanishAfter;   // image bytes after which the line closes
    std::uint64_t chatterEvery = 0;              // a numbered line after every this many records; 0: none
    std::chrono::milliseconds countdownInterval{1000};
    unsigned autoboot = 0;                       // countdown lines before the shell; 0: wait for space
    std::chrono::milliseconds eraseTime{500};
    std::chrono::milliseconds programTime{0};    // programming after the image, a line each 500 ms
    std::chrono::milliseconds rxTimeout{3000};   // silence that aborts an image under way; 0: none
    std::chrono::milliseconds quietTime{300};    // silence that ends the discarding after an error
    std::string outputPath;                      // the programmed flash goes here on completion
    std::string login;                           // "user:password" the shell asks for; empty: none
    std::string serial = "FM-000001";            // what "serial" prints
    std::string selftestFailure;                 // what "selftest" fails with; empty: it passes
    bool verbose = false;
};

class Board {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum class State { Countdown, Shell, WaitErase, Erasing, WaitLoad, Receiving, Discarding, WaitRetry, Programming };
    enum class LineFault { None, Stall, Vanish };

    explicit Board(BoardOptions options);

    void reset(TimePoint now);
    // Takes received bytes; returns how many it consumed (fewer only when a line fault struck).
    std::size_t receive(const std::uint8_t* bytes, std::size_t n, TimePoint now);
    void tick(TimePoint now);
    // When tick() next has something to do, if anything.
    std::optional<TimePoint> deadline() const;
    // The most bytes the line may read now without passing a stall or vanish point.
    std::size_t readLimit() const;
    // The image bytes the line still takes before it stalls (the most there is when no stall
    // is coming).
    std::uint64_t untilStall() const;

    std::string takeOutput();
    // A board that prints a lot at once: at least Bytes bytes of numbered lines, each piece
    // beginning on a line of its own (after a prompt the board said meanwhile, say), handed out
    // by talk() as the line takes them. A talk under way is replaced.
    void startTalk(std::uint64_t bytes);
    // The talk's next whole lines, about Room bytes of them; empty once all has been said.
    std::string talk(std::size_t room);
    bool talking() const { return talkLeft_ > 0; }
    // The line a talk says as its Number-th (1-based), without its line end.
    static std::string talkLine(std::uint64_t number);

    State state() const { return state_; }
    LineFault lineFault() const { return fault_; }

private:
    void say(const std::string& line);
    void note(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    void countdownLine();
    void bootShell();
    void shellByte(std::uint8_t b, TimePoint now);
    void runCommand(const std::string& cmd, TimePoint now);
    void loginByte(std::uint8_t b);
    void selftestStep(TimePoint now);
    void enterLoader();
    void startErase(TimePoint now, bool retry);
    void eraseFinished();
    void enterReceiving(const char* prompt);
    void imageByte(std::uint8_t b, TimePoint now);
    void discardByte(std::uint8_t b);
    void handleRecord(const SRecord& rec);
    void downloadError(const std::string& why, std::uint32_t address);
    void checkLineFault();
    void chatter();
    void finishDownload(std::uint32_t entry);
    void programmed();

    BoardOptions opt_;
    Flash flash_;
    CompactDecoder decoder_;
    State state_ = State::Countdown;
    LineFault fault_ = LineFault::None;
    std::string out_;
    std::string shellLine_;
    enum class Login { None, User, Password } login_ = Login::None;
    std::string loginUser_;
    unsigned selftestStep_ = 0;  // 0: none under way
    TimePoint nextSelftestStep_{};
    unsigned countdownLeft_ = 0;
    TimePoint nextCountdown_{};
    TimePoint eraseDone_{};
    TimePoint programDone_{};
    TimePoint nextProgramLine_{};
    bool eraseIsRetry_ = false;
    unsigned erasesToFail_ = 0;
    bool addressErrorDone_ = false;
    // The image under way.
    TimePoint lastRx_{};
    bool imageStarted_ = false;
    std::uint64_t imageBytes_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t chatterLines_ = 0;
    std::uint64_t dataRecords_ = 0;
    std::uint64_t bytesProgrammed_ = 0;
    std::uint32_t nextAddress_ = 0;
    // What has been taken of the output ends within a line.
    bool lineOpen_ = false;
    // The talk under way.
    std::uint64_t talkLeft_ = 0;
    std::uint64_t talkLines_ = 0;
    std::uint64_t talkSaid_ = 0;
};

}  // namespace boardsim
