/*
 * Plays the console of a simulated target board. receive takes the bytes sent to the board, tick
 * lets time pass, and takeOutput and talk hand back what it says. A state machine leads from the
 * countdown to the shell or the loader, then through erasing, loading, receiving and programming
 * back to the shell. Time comes in as a parameter and nothing here waits, so deadline tells when
 * the next tick has work. A line fault ends the taking of bytes, and a stall stops the timed steps
 * as well.
 */
#include "Board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace boardsim {

namespace {

// The lines the console reacts to. Each holds its one keyword and no other the console looks
// for ("vmfltot", "started", "OKAY", "error" with "address", "Now", "Flash" with "rom",
// "Program" with "complete"), so one line never sets off two answers.
constexpr const char* kEraseAsk = "Download mode started, send E to erase";
constexpr const char* kEraseOkay = "Erase OKAY, send L to load";
constexpr const char* kImageAsk = "Now send the image as S-records";
constexpr const char* kImageAskAgain = "Now send the image again";

constexpr std::uint8_t kCtrlR = 0x12;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

// Gives a byte for the trace in readable form: 0x41 becomes 'A' in quotes, 0x12 becomes 0x12 in
// hex, so control bytes cannot disturb the terminal.
std::string printable(std::uint8_t b) {
    char s[16];
    if (b >= 0x20 && b < 0x7F)
        std::snprintf(s, sizeof s, "'%c'", b);
    else
        std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

}  // namespace

// flash_ is built from opt_, not from the parameter, which has been moved from by then. Members
// are initialised in the order of their declaration, so opt_ has to stay declared before flash_.
Board::Board(BoardOptions options)
    : opt_(std::move(options)), flash_(opt_.flashBase, opt_.flashSize) {}

// Queues a whole line in out_ with its line end. Prompts are appended to out_ directly instead,
// since the cursor has to stay behind them.
void Board::say(const std::string& line) {
    out_ += line;
    out_ += "\r\n";
    trace("says \"%s\"", line.c_str());
}

namespace {
// Shared by note and trace, because a "..." list cannot be passed on as such, only as a va_list.
// It writes to stderr, apart from the text the board says.
void vnote(const char* fmt, std::va_list ap) {
    std::fputs("boardsim: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}
}  // namespace

void Board::note(const char* fmt, ...) const {
    std::va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
}

void Board::trace(const char* fmt, ...) const {
    if (!opt_.verbose) return;
    std::va_list ap;
    va_start(ap, fmt);
    vnote(fmt, ap);
    va_end(ap);
}

// The swap leaves out_ empty for the next lines. lineOpen_ remembers whether the text handed out
// ended in mid-line, as after a prompt; an empty fetch leaves it as it was, because the far end
// has seen nothing new.
std::string Board::takeOutput() {
    std::string s;
    s.swap(out_);
    if (!s.empty()) lineOpen_ = s.back() != '\n';
    return s;
}

// Numbered lines of hex digits, each of a length and content that follow from its number, so
// that a reader can tell one lost, cut or out of order. They hold none of the words the console
// answers.
std::string Board::talkLine(std::uint64_t number) {
    std::string line = "talk " + std::to_string(number) + " ";
    const std::size_t length = 20 + static_cast<std::size_t>(number * 37 % 60);
    for (std::size_t i = 0; i < length; ++i) line += "0123456789abcdef"[(number * 7 + i * 3) % 16];
    return line;
}

// Sets up the talk and says nothing itself; the lines are made piece by piece in talk. A talk
// still running is replaced, and its numbering starts again at 1.
void Board::startTalk(std::uint64_t bytes) {
    note("talks %llu bytes", static_cast<unsigned long long>(bytes));
    talkLeft_ = bytes;
    talkLines_ = 0;
    talkSaid_ = 0;
}

// Makes the next piece of a running talk and returns it directly, past out_. It looks at out_ for
// an unfinished line, so text waiting there is expected to go out before the piece returned here.
std::string Board::talk(std::size_t room) {
    std::string s;
    if (talkLeft_ == 0) return s;
    // Not in the middle of a prompt or of a line the board has begun meanwhile.
    if (lineOpen_ || (!out_.empty() && out_.back() != '\n')) s += "\r\n";
    const std::size_t start = s.size();
    // Room is checked before each line and lines are not cut, so the piece may exceed room by part
    // of a line, and by the leading line break, which start leaves out of the count.
    while (talkLeft_ > 0 && s.size() - start < room) {
        const std::string line = talkLine(++talkLines_);
        s += line;
        s += "\r\n";
        const std::uint64_t n = line.size() + 2;
        talkSaid_ += n;
        talkLeft_ -= std::min(talkLeft_, n);
    }
    if (talkLeft_ == 0)
        note("talked %llu bytes in %llu lines", static_cast<unsigned long long>(talkSaid_),
             static_cast<unsigned long long>(talkLines_));
    if (!s.empty()) lineOpen_ = false;
    return s;
}

// Restarts the console from any state, dropping a half-typed line, a log-in and a running
// self-test. The flash contents, a line fault and a running talk are not touched here.
void Board::reset(TimePoint now) {
    note("reset");
    state_ = State::Countdown;
    decoder_.reset();
    shellLine_.clear();
    login_ = Login::None;
    selftestStep_ = 0;
    countdownLeft_ = opt_.autoboot;
    say("");
    say("boardsim 1.0, a simulated target board");
    char geometry[80];
    std::snprintf(geometry, sizeof geometry, "flash: %u KiB at 0x%08X", opt_.flashSize / 1024, opt_.flashBase);
    say(geometry);
    countdownLine();
    nextCountdown_ = now + opt_.countdownInterval;
}

// An autoboot of 0 means no time limit, so the line then names no seconds.
void Board::countdownLine() {
    if (opt_.autoboot == 0) {
        say("Hit space to enter the vmfltot loader");
    } else {
        char line[80];
        std::snprintf(line, sizeof line, "Hit space within %u s to enter the vmfltot loader", countdownLeft_);
        say(line);
    }
}

// Reached when the countdown runs out and after programming. Clearing shellLine_ drops what was
// typed during the countdown, which would otherwise become the start of the user name or of the
// first command.
void Board::bootShell() {
    say("Booting the application ...");
    shellLine_.clear();
    selftestStep_ = 0;
    state_ = State::Shell;
    if (!opt_.login.empty()) {
        login_ = Login::User;
        out_ += "board login: ";
        return;
    }
    login_ = Login::None;
    out_ += "board> ";
}

// The log-in before the shell: the user name echoed, the password not.
void Board::loginByte(std::uint8_t b) {
    if (b == kLf) return;
    if (b != kCr) {
        if (b >= 0x20 && b < 0x7F) {
            shellLine_ += static_cast<char>(b);
            if (login_ == Login::User) out_ += static_cast<char>(b);
        }
        return;
    }
    out_ += "\r\n";
    if (login_ == Login::User) {
        loginUser_ = shellLine_;
        shellLine_.clear();
        login_ = Login::Password;
        out_ += "Password: ";
        return;
    }
    // User and password are joined and compared in one go with opt_.login, which has the form
    // "user:password". The user name is not judged before that, so an unknown one gets the
    // password prompt too.
    const bool right = loginUser_ + ":" + shellLine_ == opt_.login;
    shellLine_.clear();
    if (!right) {
        note("log-in refused");
        say("Login incorrect");
        login_ = Login::User;
        out_ += "board login: ";
        return;
    }
    note("logged in");
    login_ = Login::None;
    say("Welcome, " + loginUser_);
    out_ += "board> ";
}

// A self-test that takes its time: a line each 300 ms, then the verdict and the prompt.
void Board::selftestStep(TimePoint now) {
    static const char* const steps[] = {"selftest: memory ... ok", "selftest: flash ... ok", "selftest: line ... ok"};
    constexpr unsigned kSteps = sizeof steps / sizeof steps[0];
    // selftestStep_ is the number of the next line, counted from 1, and 0 means no test is
    // running, so this must not be called with 0. With three steps the lines come at 0, 300 and
    // 600 ms, and the verdict at 900 ms, when the step is 4.
    if (selftestStep_ <= kSteps) {
        say(steps[selftestStep_ - 1]);
        ++selftestStep_;
        nextSelftestStep_ = now + std::chrono::milliseconds(300);
        return;
    }
    say(opt_.selftestFailure.empty() ? "SELFTEST PASS" : "SELFTEST FAIL: " + opt_.selftestFailure);
    selftestStep_ = 0;
    out_ += "board> ";
}

// Serves the countdown and the shell alike. The order of the tests matters: Ctrl+R comes first so
// that it also works during a log-in or a self-test, and the space is tested before the line
// editing, so during the countdown it opens the loader instead of being typed.
void Board::shellByte(std::uint8_t b, TimePoint now) {
    if (b == kCtrlR) {
        reset(now);
        return;
    }
    if (state_ == State::Countdown && b == ' ') {
        enterLoader();
        return;
    }
    if (state_ == State::Shell && login_ != Login::None) {
        loginByte(b);
        return;
    }
    if (state_ == State::Shell && selftestStep_ != 0) return;  // busy: what is typed meanwhile is lost
    if (b == kCr) {
        out_ += "\r\n";
        // Copied before the clear, since runCommand needs the text while shellLine_ must already
        // be empty for the next line.
        const std::string cmd = shellLine_;
        shellLine_.clear();
        runCommand(cmd, now);
        return;
    }
    // The line feed of a CR LF pair is dropped, or one Enter would count as more than the CR that
    // ran the command.
    if (b == kLf) return;
    if (b == 0x08 || b == 0x7F) {
        if (!shellLine_.empty()) {
            shellLine_.pop_back();
            // Steps back, blanks the character and steps back again, which removes it from the
            // terminal's display.
            out_ += "\b \b";
        }
        return;
    }
    if (b < 0x20) {
        trace("the shell ignores it");
        return;
    }
    shellLine_ += static_cast<char>(b);
    out_ += static_cast<char>(b);
}

void Board::runCommand(const std::string& cmd, TimePoint now) {
    trace("shell runs \"%s\"", cmd.c_str());
    if (cmd == "reset") {
        reset(now);
        return;
    }
    if (cmd.rfind("talk ", 0) == 0) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(cmd.c_str() + 5, &end, 0);
        // Takes the number only if there was at least one digit and nothing follows it. Base 0
        // lets "talk 0x100" mean 256. The minus sign is tested because strtoull accepts it and
        // would turn -1 into a huge count. What fails here ends as an unknown command.
        if (end != cmd.c_str() + 5 && *end == '\0' && cmd[5] != '-') {
            startTalk(bytes);  // the prompt comes with the next command
            return;
        }
    }
    if (cmd == "help") {
        say("help     this list");
        say("reset    restart the board (Ctrl+R too)");
        say("talk N   print N bytes of numbered lines");
        say("version  show the version");
        say("serial   show the serial number");
        say("selftest test the board, slowly, and say PASS or FAIL");
    } else if (cmd == "version") {
        say("boardsim 1.0");
    } else if (cmd == "serial") {
        say("serial: " + opt_.serial);
    } else if (cmd == "selftest") {
        selftestStep_ = 1;
        selftestStep(now);
        return;
    } else if (!cmd.empty()) {
        say("unknown command: " + cmd);
    }
    // A command typed during the countdown gets its answer but no prompt; the first prompt comes
    // from bootShell.
    if (state_ == State::Shell) out_ += "board> ";
}

// The failures to play are loaded afresh on each entry. With eraseFailures at 2, the first two
// erases fail and the third goes through.
void Board::enterLoader() {
    note("loader entered");
    say("");
    say("Boot loader 1.0");
    say(kEraseAsk);
    erasesToFail_ = opt_.eraseFailures;
    state_ = State::WaitErase;
}

void Board::startErase(TimePoint now, bool retry) {
    say("Erasing the flash ...");
    // Kept in a member because state_ becomes Erasing here, and eraseFinished could no longer tell
    // whether the E came from WaitErase or from WaitRetry.
    eraseIsRetry_ = retry;
    eraseDone_ = now + opt_.eraseTime;
    state_ = State::Erasing;
}

void Board::eraseFinished() {
    // Erases after a failed download are exempt from the planned failures. They also lead straight
    // to receiving the image, without the wait for L.
    if (!eraseIsRetry_ && erasesToFail_ > 0) {
        --erasesToFail_;
        note("erase fails on purpose");
        say("Erase failed: sector 0 did not blank");
        say(kEraseAsk);
        state_ = State::WaitErase;
        return;
    }
    flash_.erase();
    note("flash erased");
    if (eraseIsRetry_) {
        enterReceiving(kImageAskAgain);
    } else {
        say(kEraseOkay);
        state_ = State::WaitLoad;
    }
}

// Starts one attempt at an image, the first or a repeated one. All counts belong to the attempt,
// so they restart at zero. The fault check comes last because it reads imageBytes_; a limit of 0
// thus strikes right after the prompt, before any image byte.
void Board::enterReceiving(const char* prompt) {
    say(prompt);
    decoder_.reset();
    imageStarted_ = false;
    imageBytes_ = 0;
    records_ = 0;
    chatterLines_ = 0;
    dataRecords_ = 0;
    bytesProgrammed_ = 0;
    nextAddress_ = 0;
    state_ = State::Receiving;
    checkLineFault();
}

// The first fault stays, as nothing here clears it. If both limits are reached at the same byte,
// the vanishing line wins.
void Board::checkLineFault() {
    if (fault_ != LineFault::None) return;
    if (opt_.vanishAfter && imageBytes_ >= *opt_.vanishAfter) {
        note("the line vanishes after %llu image bytes", static_cast<unsigned long long>(imageBytes_));
        fault_ = LineFault::Vanish;
    } else if (opt_.stallAfter && imageBytes_ >= *opt_.stallAfter) {
        note("the line stalls after %llu image bytes", static_cast<unsigned long long>(imageBytes_));
        fault_ = LineFault::Stall;
    }
}

// Tells how many bytes may be read before a fault is due. With vanishAfter at 1000, stallAfter at
// 1200 and 900 bytes in, it gives 100. The inner min keeps the subtraction from wrapping below
// zero. Outside an image there is no limit, and after a fault it is 0.
std::size_t Board::readLimit() const {
    if (fault_ != LineFault::None) return 0;
    if (state_ != State::Receiving && state_ != State::Discarding) return std::numeric_limits<std::size_t>::max();
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (opt_.vanishAfter) limit = std::min(limit, *opt_.vanishAfter - std::min(*opt_.vanishAfter, imageBytes_));
    if (opt_.stallAfter) limit = std::min(limit, *opt_.stallAfter - std::min(*opt_.stallAfter, imageBytes_));
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

// The distance in image bytes to the stall alone, with the largest value standing for no stall
// ahead.
std::uint64_t Board::untilStall() const {
    if (fault_ == LineFault::Stall) return 0;
    if (!opt_.stallAfter || (state_ != State::Receiving && state_ != State::Discarding))
        return std::numeric_limits<std::uint64_t>::max();
    return *opt_.stallAfter - std::min(*opt_.stallAfter, imageBytes_);
}

// Returns how many bytes were taken, fewer than n if a fault comes up on the way. The byte that
// reaches the limit still counts: with stallAfter at 100 and 98 bytes in, a chunk of 5 returns 2.
// The state is looked up for each byte, so one chunk may hold a command and the start of the
// image.
std::size_t Board::receive(const std::uint8_t* bytes, std::size_t n, TimePoint now) {
    std::size_t used = 0;
    while (used < n && fault_ == LineFault::None) {
        const std::uint8_t b = bytes[used++];
        if (state_ != State::Receiving && state_ != State::Discarding) trace("received %s", printable(b).c_str());
        switch (state_) {
            case State::Countdown:
            case State::Shell:
                shellByte(b, now);
                break;
            case State::WaitErase:
            case State::WaitRetry:
                if (b == 'E')
                    startErase(now, state_ == State::WaitRetry);
                else if (b == kCtrlR)
                    reset(now);
                else
                    trace("waiting for E, ignored");
                break;
            case State::WaitLoad:
                if (b == 'L') {
                    note("download started");
                    enterReceiving(kImageAsk);
                } else if (b == kCtrlR) {
                    reset(now);
                } else {
                    trace("waiting for L, ignored");
                }
                break;
            case State::Erasing:
            case State::Programming:
                if (b == kCtrlR)
                    reset(now);
                else
                    trace("busy, ignored");
                break;
            case State::Receiving:
            case State::Discarding:
                // Bytes thrown away count too, so a planned fault can also strike after a download
                // error. Ctrl+R does not reset the board here, as each byte goes to the decoder.
                ++imageBytes_;
                // Has to be set before imageByte: an end record leads to finishDownload, which
                // times the programming from lastRx_.
                lastRx_ = now;
                imageStarted_ = true;
                if (state_ == State::Receiving)
                    imageByte(b, now);
                else
                    discardByte(b);
                checkLineFault();
                break;
        }
    }
    return used;
}

void Board::imageByte(std::uint8_t b, TimePoint) {
    switch (decoder_.feed(b)) {
        case CompactDecoder::Result::NeedMore:
            break;
        case CompactDecoder::Result::Record:
            ++records_;
            // The chatter is queued before the record is handled, so it stands ahead of an error
            // the same record causes. The test for 0 turns it off and also guards the division.
            if (opt_.chatterEvery != 0 && records_ % opt_.chatterEvery == 0) chatter();
            handleRecord(decoder_.record());
            break;
        case CompactDecoder::Result::Error:
            // A record that broke off before its address was known is reported at nextAddress_,
            // the address just after the last data programmed.
            downloadError(decoder_.error(), decoder_.addressKnown() ? decoder_.record().address : nextAddress_);
            break;
    }
}

// After a fault the rest of the image is thrown away, but followed record by record, so that
// its end record hands the line back to the commands at once, and an "E" sent right after the
// image is not taken for image data. Out of step, the line going quiet does the same.
void Board::discardByte(std::uint8_t b) {
    if (decoder_.feed(b) == CompactDecoder::Result::Record && isEndRecord(decoder_.record().type)) {
        trace("the image has ended, waiting for E");
        state_ = State::WaitRetry;
    }
}

// A board that talks while it takes the image: numbered lines of hex digits, each of a length
// and content that follow from its number, so that a reader can tell one lost, cut or out of
// order. They hold none of the words the console answers.
void Board::chatter() {
    ++chatterLines_;
    const std::uint64_t k = chatterLines_;
    std::string line = "chatter " + std::to_string(k) + " after record " + std::to_string(records_) + ": ";
    const std::size_t length = 16 + static_cast<std::size_t>(k * 37 % 100);
    for (std::size_t i = 0; i < length; ++i) line += "0123456789abcdef"[(k * 7 + i * 3) % 16];
    say(line);
}

void Board::handleRecord(const SRecord& rec) {
    trace("record S%c at 0x%08X, %zu data bytes", rec.type, rec.address, rec.data.size());
    if (isDataRecord(rec.type)) {
        ++dataRecords_;
        // The refusal is played once. dataRecords_ starts again at 0 for the repeated image, so
        // without addressErrorDone_ the same record would be refused on every attempt.
        if (opt_.addressError && !addressErrorDone_ && dataRecords_ == *opt_.addressError) {
            addressErrorDone_ = true;
            downloadError("address refused", rec.address);
            return;
        }
        switch (flash_.program(rec.address, rec.data)) {
            case Flash::Status::Ok:
                bytesProgrammed_ += rec.data.size();
                // Four bytes at 0x1000 make this 0x1004.
                nextAddress_ = rec.address + static_cast<std::uint32_t>(rec.data.size());
                break;
            case Flash::Status::OutOfRange: {
                char why[96];
                std::snprintf(why, sizeof why, "%zu bytes outside the flash (0x%08X, %u KiB)", rec.data.size(),
                              opt_.flashBase, opt_.flashSize / 1024);
                downloadError(why, rec.address);
                break;
            }
            case Flash::Status::NotErased:
                downloadError("bytes already programmed", rec.address);
                break;
        }
    } else if (isCountRecord(rec.type)) {
        // An S5 record holds 16 bits of count and the other kind 24, so the real count is cut to
        // the same width: after 65537 data records an S5 must say 1.
        if (rec.address != (dataRecords_ & (rec.type == '5' ? 0xFFFFu : 0xFFFFFFu))) {
            char why[96];
            std::snprintf(why, sizeof why, "count record says %u data records, %llu came", rec.address,
                          static_cast<unsigned long long>(dataRecords_));
            downloadError(why, nextAddress_);
        }
    } else if (isEndRecord(rec.type)) {
        finishDownload(rec.address);
    }
}

// Ends the attempt but not the reading: the state becomes Discarding, and WaitRetry follows at the
// end record or once the line is quiet.
void Board::downloadError(const std::string& why, std::uint32_t address) {
    char line[192];
    std::snprintf(line, sizeof line, "Download error in record %llu at address 0x%08X: %s",
                  static_cast<unsigned long long>(records_ + 1), address, why.c_str());
    note("%s", line);
    say(line);
    state_ = State::Discarding;
}

void Board::finishDownload(std::uint32_t entry) {
    char line[128];
    std::snprintf(line, sizeof line, "Received %llu records, %llu data bytes, entry 0x%08X",
                  static_cast<unsigned long long>(records_), static_cast<unsigned long long>(bytesProgrammed_),
                  entry);
    say(line);
    if (opt_.programTime.count() > 0) {
        // Programs for a while, saying how far it has got.
        programDone_ = lastRx_ + opt_.programTime;
        // With a programTime of 1200 ms the progress lines fall due at 500 and 1000 ms, and the
        // completion at 1200 ms.
        nextProgramLine_ = lastRx_ + std::chrono::milliseconds(500);
        state_ = State::Programming;
        return;
    }
    programmed();
}

// Ends a download that went through, at once or after programTime, and goes on to the shell.
void Board::programmed() {
    char line[128];
    if (!opt_.outputPath.empty()) {
        if (flash_.save(opt_.outputPath))
            note("programmed %llu bytes at 0x%08X, written to %s",
                 static_cast<unsigned long long>(flash_.programmedSpan()), flash_.lowest(), opt_.outputPath.c_str());
        else
            note("cannot write %s", opt_.outputPath.c_str());
    } else {
        note("programmed %llu bytes", static_cast<unsigned long long>(bytesProgrammed_));
    }
    std::snprintf(line, sizeof line, "Program complete: %llu bytes", static_cast<unsigned long long>(bytesProgrammed_));
    say(line);
    bootShell();
}

void Board::tick(TimePoint now) {
    // A stalled line freezes the board where it stood: no time-outs, nothing more said.
    if (fault_ == LineFault::Stall) return;
    switch (state_) {
        case State::Countdown:
            if (now < nextCountdown_) break;
            // Autoboot is tested first, so with 0 the count is not taken below zero and the line
            // repeats without end. With 3, reset says 3, the next ticks say 2 and 1, and the third
            // interval boots.
            if (opt_.autoboot != 0 && --countdownLeft_ == 0) {
                bootShell();
                break;
            }
            countdownLine();
            nextCountdown_ += opt_.countdownInterval;
            // After a late tick the next line is timed from now, so missed ones are not made up in
            // a burst.
            if (nextCountdown_ <= now) nextCountdown_ = now + opt_.countdownInterval;
            break;
        case State::Erasing:
            if (now >= eraseDone_) eraseFinished();
            break;
        case State::Receiving:
            if (imageStarted_ && opt_.rxTimeout.count() > 0 && now - lastRx_ >= opt_.rxTimeout)
                downloadError("no data for " + std::to_string(opt_.rxTimeout.count()) + " ms", nextAddress_);
            break;
        case State::Shell:
            if (selftestStep_ != 0 && now >= nextSelftestStep_) selftestStep(now);
            break;
        case State::Programming:
            // Completion is tested before the progress line, so when both are due no "Programming
            // ..." is said.
            if (now >= programDone_) {
                programmed();
            } else if (now >= nextProgramLine_) {
                say("Programming ...");
                nextProgramLine_ += std::chrono::milliseconds(500);
            }
            break;
        case State::Discarding:
            // Measured from the last byte, not from the error. After a receive time-out that
            // silence already counts, so a quietTime no longer than rxTimeout ends at the next
            // tick.
            if (now - lastRx_ >= opt_.quietTime) {
                trace("line quiet, waiting for E");
                state_ = State::WaitRetry;
            }
            break;
        default:
            break;
    }
}

// Must match the conditions in tick: a time missing here would let a timed step come late, and one
// that tick does not act on would stay due. No value means that time alone changes nothing, as
// while waiting for E or L.
std::optional<Board::TimePoint> Board::deadline() const {
    if (fault_ == LineFault::Stall) return std::nullopt;
    switch (state_) {
        case State::Countdown: return nextCountdown_;
        case State::Erasing: return eraseDone_;
        case State::Receiving:
            if (imageStarted_ && opt_.rxTimeout.count() > 0) return lastRx_ + opt_.rxTimeout;
            return std::nullopt;
        case State::Discarding: return lastRx_ + opt_.quietTime;
        case State::Programming: return std::min(programDone_, nextProgramLine_);
        case State::Shell:
            if (selftestStep_ != 0) return nextSelftestStep_;
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace boardsim
