// The image transfer: each line of the image file goes out as its two leading characters,
// one byte per following digit pair, and a carriage return, one byte per write.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Dialogue.h"

namespace flashmon {

namespace {
constexpr int kLineBufferSize = 200;
// One read takes at most this many characters, its line feed among them. A longer line would
// be sent in pieces, each taken by the loader as a record of its own: both broken.
constexpr int kLongestLine = kLineBufferSize - 1;
// The step value and the progress count are 32-bit.
constexpr std::int64_t kLargestImage = std::numeric_limits<std::int32_t>::max();
// Progress counts the bytes that left the host: what was written less what the port still
// holds, asked this often (in bytes written) rather than on every byte.
constexpr std::int64_t kQueueAskEvery = 256;

std::string LineTooLongMessage(long Line) {
    return "Line " + std::to_string(Line) + " of the image file is longer than " +
           std::to_string(kLongestLine - 1) +
           " characters (not counting its line end), too long to send as one record: nothing "
           "was sent. Make the records shorter (for example with objcopy --srec-len=64 or "
           "srec_cat -Output_Block_Size 64) and try again.";
}

// Sent: the image's bytes that had gone to the port by then.
std::string ReadFailedMessage(long Line, std::int64_t Sent = 0) {
    const std::string stopped =
        Sent > 0 ? " after " + std::to_string(Sent) +
                       " bytes of the image had gone out: the transfer stopped there, and the board holds part of "
                       "the image (trying again sends the whole image)"
                 : ": the transfer stopped there, before any byte of it went out";
    return "The image file could not be read (a read error at line " + std::to_string(Line) + ")" + stopped +
           ". Check the file and the disk it is on, or copy it elsewhere and choose the copy with File Open, then "
           "try again.";
}

const char* const kTooLargeMessage =
    "The image file is 2 GiB or larger, far more than any boot loader image: nothing was sent. "
    "Choose the right image file with File Open and try again.";

// A byte of an image line that could not go out, at Step.
TDownloadEvent WriteFailure(TDownloadEvent::TStep Step) {
    using TStep = TDownloadEvent::TStep;
    TDownloadEvent event{TDownloadEvent::TransferError,
                         Step == TStep::FirstLoop    ? "Transfer Error(first Loop)"
                         : Step == TStep::SecondLoop ? "Transfer Error(second Loop)"
                                                     : "Transfer Error(CR)"};
    event.Step = Step;
    return event;
}
}  // namespace

TDownloadEvent TDownloadDialogue::OpenFailure(int Error) {
    TDownloadEvent event{TDownloadEvent::ImageRefused, OpenErrorText};
    event.OpenFailed = true;
    event.OpenError = Error;
    return event;
}

// The transfer under way: what its thread needs, and what it hands back. The job touches
// nothing of the dialogue's but this.
struct TDownloadDialogue::TJob {
    std::unique_ptr<TTextFile> File;
    TComm* Port = nullptr;
    std::int32_t StepValue = 0;
    std::int64_t Total = 0;
    std::function<void()> Wake;
    std::atomic<std::int64_t> Gone{0};    // bytes that left the host, as far as known
    std::atomic<std::int32_t> Steps{0};   // progress bar steps not shown yet
    // Progress not shown yet: a point for each whole percent the bytes passed (a face that
    // prints every percent misses none), and one every WakeEvery between them.
    std::mutex PointsMutex;
    std::vector<std::int64_t> Points;
    std::atomic<bool> StopBeforeLine{false};
    std::atomic<bool> StopNow{false};
    std::atomic<bool> Done{false};
    // Set before Done: how it ended. None: every byte has left the host.
    std::optional<TDownloadEvent> Ending;
    bool Refused = false;  // Ending is a refusal of the image (a read failed): beeped
    std::thread Thread;
};

TDownloadDialogue::TDownloadDialogue(TDownloadView& View) : FView(View) {}

TDownloadDialogue::~TDownloadDialogue() { Shutdown(); }

void TDownloadDialogue::Shutdown() {
    if (FJob) {
        FJob->StopNow = true;
        if (FJob->Thread.joinable()) FJob->Thread.join();
        FJob.reset();
    }
    FResume.reset();
    FQueue.StopPumping();
}

void TDownloadDialogue::SendHexFile() {
    if (FJob) return;  // one at a time; the line's rest waits for the one under way
    LogEvent("transfer started: " + HexFileName);
    std::unique_ptr<TTextFile> stream = NewImageStream();
    if (!stream->Open(HexFileName)) {
        const int error = errno;
        FView.Beep();
        TransferEnded(OpenFailure(error));
        return;
    }
    // Nothing goes out unless the whole file can: a transfer cut short leaves the loader
    // holding part of an image.
    std::int64_t total = 0;
    if (const std::string problem = CheckImage(*stream, total); !problem.empty()) {
        RefuseImage(problem);
        return;
    }
    auto job = std::make_unique<TJob>();
    job->StepValue = FileSizeOf(*stream) / 100;
    job->File = std::move(stream);
    job->Port = Port;
    job->Total = total;
    job->Wake = OnTransferWake;
    FJob = std::move(job);
    FView.TransferUnderWay(true);
    FView.TransferProgress(0, total);
    // Held from here: the pump reads what the board says meanwhile.
    UpdatePump();
    if (!FJob->Wake) {
        RunJob(*FJob);
        EndTransfer();
        return;
    }
    TJob& running = *FJob;
    try {
        running.Thread = std::thread([this, &running] { RunJob(running); });
    } catch (const std::system_error& e) {
        // No thread to be had: nothing was sent.
        FJob.reset();
        UpdatePump();
        RefuseImage(std::string("The transfer could not be started (") + e.what() +
                    "): nothing was sent. Close other programs and try again.");
    }
}

void TDownloadDialogue::RunJob(TJob& Job) {
    using Clock = std::chrono::steady_clock;
    // The face hears of progress this often at most (besides each whole percent); the ending at
    // once. The window's status line changes every 250 ms: more wake-ups would only cost.
    constexpr auto kWakeEvery = std::chrono::milliseconds(50);
    auto nextWake = Clock::now() + kWakeEvery;
    TTextFile& file = *Job.File;
    std::int32_t progress = 0;
    std::int64_t sent = 0;
    std::int64_t queued = 0;  // what the port held when last asked
    std::int64_t gone = 0;    // the progress reported: bytes that left the host
    std::int64_t lastPercent = 0;
    // The bytes gone at which the percent next changes.
    std::int64_t nextPercentAt = Job.Total > 0 ? (Job.Total + 99) / 100 : 0;
    // At the line's slowest common rate this is well under the wake interval.
    constexpr std::int64_t kClockEvery = 16;
    char line[kLineBufferSize];
    std::memset(line, 0, sizeof line);

    using TStep = TDownloadEvent::TStep;
    auto end = [&Job](TDownloadEvent Event) {
        Job.Ending = std::move(Event);
    };
    auto stopAt = [&](TStep Step) {
        // The records sent whole reach the board whole: a port closed right after the stop
        // (Quit) would otherwise drop what its driver still holds.
        if (sent > 0 && Job.Port != nullptr) Job.Port->WaitUntilSent();
        TDownloadEvent stopped{TDownloadEvent::TransferError, TransferStoppedText};
        stopped.Step = Step;
        stopped.Stopped = true;
        end(stopped);
    };
    auto countUnit = [&] {
        if (++progress == Job.StepValue + 1) {
            Job.Steps.fetch_add(1);
            progress = 0;
        }
    };
    // Each byte in a write of its own, its result tested before the next is formed.
    auto writeByte = [&](char Byte, TStep Step) {
        if (Job.StopNow) {
            stopAt(Step);
            return false;
        }
        if (Job.Port == nullptr || Job.Port->Write(&Byte, 1) != 1) {
            end(WriteFailure(Step));
            return false;
        }
        if (++sent % kQueueAskEvery == 0) queued = std::max(Job.Port->OutQueCount(), 0);
        // The whole is reached only once the port is found empty at the end.
        gone = std::max(gone, std::min(sent - queued, Job.Total - 1));
        Job.Gone.store(gone, std::memory_order_relaxed);
        // The percent is worked out only once the bytes reach the next one, and the clock read
        // every kClockEvery bytes: per byte they would be most of the job's own cost.
        if (gone >= nextPercentAt || (sent % kClockEvery == 0 && Clock::now() >= nextWake)) {
            lastPercent = Job.Total > 0 ? gone * 100 / Job.Total : 100;
            nextPercentAt = Job.Total > 0 ? ((lastPercent + 1) * Job.Total + 99) / 100
                                          : std::numeric_limits<std::int64_t>::max();
            nextWake = Clock::now() + kWakeEvery;
            {
                const std::lock_guard lock(Job.PointsMutex);
                Job.Points.push_back(gone);
            }
            if (Job.Wake) Job.Wake();
        }
        return true;
    };

    auto run = [&] {
        for (long lineNumber = 1;; ++lineNumber) {
            file.GetLine(line, kLineBufferSize);  // nothing read leaves the buffer all zero
            if (file.Failed()) {
                // What came before the failure may be part of a record: it is not sent.
                Job.Refused = true;
                TDownloadEvent refused{TDownloadEvent::ImageRefused, ReadFailedMessage(lineNumber, sent)};
                refused.Sent = sent;
                end(refused);
                return;
            }
            const std::size_t n = std::strlen(line);
            if (n != 0) {
                if (Job.StopBeforeLine || Job.StopNow) {
                    stopAt(TStep::FirstLoop);
                    return;
                }
                // The leading characters go unchanged, whatever they are (a line feed and the
                // buffer's zero byte for an empty line).
                for (int i = 0; i < 2; ++i) {
                    if (!writeByte(line[i], TStep::FirstLoop)) return;
                    countUnit();
                }
                for (std::size_t p = 2; p < n && line[p] != '\n'; p += 2) {
                    const char byte = static_cast<char>(HexPairToByte(line[p], line[p + 1]) & 0xFF);
                    if (!writeByte(byte, TStep::SecondLoop)) return;
                    countUnit();
                    countUnit();
                }
                if (!writeByte('\r', TStep::CR)) return;
                countUnit();
                countUnit();
            }
            std::memset(line, 0, sizeof line);
            if (file.Eof()) break;
        }
        // Written is not yet sent: complete once the port has let the last bytes go.
        if (sent > 0) {
            if (!Job.Port->WaitUntilSent()) {
                end(WriteFailure(TStep::CR));
                return;
            }
            Job.Gone = sent;
        }
    };
    try {
        run();
    } catch (const std::exception& e) {
        // Nothing of the job may leave its thread: said as a failure of the byte under way.
        TDownloadEvent failed = WriteFailure(TStep::CR);
        failed.Text += std::string(": ") + e.what();
        end(failed);
    }
    Job.Done = true;
    if (Job.Wake) Job.Wake();
}

void TDownloadDialogue::ShowJobProgress() {
    for (std::int32_t n = FJob->Steps.exchange(0); n > 0; --n) FView.StepProgress();
    std::vector<std::int64_t> points;
    {
        const std::lock_guard lock(FJob->PointsMutex);
        points.swap(FJob->Points);
    }
    for (const std::int64_t point : points) FView.TransferProgress(point, FJob->Total);
}

void TDownloadDialogue::TransferTick() {
    if (!FJob || FEnding) return;
    ShowJobProgress();
    if (FJob->Done) EndTransfer();
}

bool TDownloadDialogue::TransferDone() const { return FJob && FJob->Done; }

void TDownloadDialogue::StopTransfer() {
    if (FJob) FJob->StopBeforeLine = true;
}

void TDownloadDialogue::AbortTransfer() {
    if (FJob) FJob->StopNow = true;
}

void TDownloadDialogue::WaitForTransfer() {
    if (!FJob) return;
    if (FJob->Thread.joinable()) FJob->Thread.join();
    EndTransfer();
}

void TDownloadDialogue::EndTransfer() {
    if (!FJob || FEnding) return;
    FEnding = true;
    if (FJob->Thread.joinable()) FJob->Thread.join();
    ShowJobProgress();
    const std::unique_ptr<TJob> job = std::move(FJob);
    struct TEnded {
        bool& Flag;
        ~TEnded() { Flag = false; }
    } ended{FEnding};
    if (!job->Ending) {
        FView.TransferProgress(job->Total, job->Total);
        FView.StepProgress();
        FView.Beep();
        TransferEnded({TDownloadEvent::TransferCompleted, TransferCompleteText});
        // Once the message has been answered.
        OkayCount = 0;
        job->File->Close();
        EndDownload();
        FView.TransferFinished();
    } else if (job->Ending->Stopped) {
        TransferEnded(*job->Ending);
        // Armed afresh, as after Start: the next reset runs the whole dialogue again.
        OkayCount = 0;
        EraseCount = 0;
        FAwaitLoader = true;
        FResume.reset();
    } else {
        if (job->Refused) FView.Beep();
        TransferEnded(*job->Ending);
    }
    FEnding = false;
    // The rest of the line that asked for the image, then what the board said meanwhile.
    if (FResume && !FJob) {
        const auto [line, next] = *FResume;
        FResume.reset();
        RunTests(line, next);
    }
    UpdatePump();
    TakeBacklog();
}

std::string TDownloadDialogue::ImageProblem() {
    const std::optional<TDownloadEvent> refusal = ImageRefusal();
    return refusal ? refusal->Text : std::string();
}

std::optional<TDownloadEvent> TDownloadDialogue::ImageRefusal() {
    const std::unique_ptr<TTextFile> stream = NewImageStream();
    if (!stream->Open(HexFileName)) return OpenFailure(errno);
    std::int64_t total = 0;
    std::string problem = CheckImage(*stream, total);
    if (problem.empty()) return std::nullopt;
    return TDownloadEvent{TDownloadEvent::ImageRefused, std::move(problem)};
}

std::string TDownloadDialogue::CheckImage(TTextFile& File, std::int64_t& WireBytes) {
    if (ImageSize(File) > kLargestImage) return kTooLargeMessage;
    // Reads the file by the same rules as the transfer, adding up the pieces of each line and
    // the bytes each piece puts on the wire.
    char buffer[kLineBufferSize];
    long lineNumber = 1;
    int length = 0;
    WireBytes = 0;
    while (!File.Eof()) {
        std::memset(buffer, 0, sizeof buffer);
        File.GetLine(buffer, kLineBufferSize);
        if (File.Failed()) return ReadFailedMessage(lineNumber);
        const int count = File.LastCount();
        length += count;
        if (length > kLongestLine) return LineTooLongMessage(lineNumber);
        if (count > 0 && buffer[count - 1] == '\n') {
            ++lineNumber;
            length = 0;
        }
        const std::size_t n = std::strlen(buffer);
        if (n != 0) {
            // The two leading characters, the carriage return, and a byte for each pair from
            // position 2 on. A line feed can only be the piece's last character; it ends the
            // pairs where a pair would start there, and is a pair's low digit otherwise.
            const std::size_t pairsEnd = buffer[n - 1] == '\n' && (n - 1) % 2 == 0 ? n - 1 : n;
            WireBytes += 3 + static_cast<std::int64_t>(pairsEnd > 2 ? (pairsEnd - 1) / 2 : 0);
        }
    }
    if (!File.Seek(0, SEEK_SET)) return ReadFailedMessage(1);
    return {};
}

void TDownloadDialogue::RefuseImage(const std::string& Message, std::int64_t Sent) {
    // A failure like the others: the download stays under way for the next request.
    FView.Beep();
    TDownloadEvent refused{TDownloadEvent::ImageRefused, Message};
    refused.Sent = Sent;
    TransferEnded(refused);
}

void TDownloadDialogue::TransferEnded(const TDownloadEvent& Event) {
    LogEvent("transfer ended: " + Event.Text);
    FView.TransferUnderWay(false);
    FView.Outcome(Event);
}

std::int32_t TDownloadDialogue::FileSizeOf(TTextFile& File) {
    // Sizes above the 32-bit range are refused before the transfer starts.
    return static_cast<std::int32_t>(ImageSize(File));
}

std::int64_t TDownloadDialogue::ImageSize(TTextFile& File) {
    const std::int64_t here = File.Tell();
    File.Seek(0, SEEK_END);
    const std::int64_t size = File.Tell();
    File.Seek(here, SEEK_SET);
    return size;
}

std::int32_t TDownloadDialogue::HexPairToByte(char High, char Low) {
    return 16 * HexDigitValue(High) + HexDigitValue(Low);
}

std::int32_t TDownloadDialogue::HexDigitValue(char Digit) {
    // A table, not a chain of range tests: two digits are looked up for every byte sent.
    // Not a digit (a stray character, or the line feed or end of text that pads an odd last
    // pair): counts as 0, so the pair's high digit still comes through.
    static constexpr std::array<std::int8_t, 256> values = [] {
        std::array<std::int8_t, 256> table{};
        for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
        return table;
    }();
    return values[static_cast<unsigned char>(Digit)];
}

}  // namespace flashmon
