// The image transfer: each line of the image file goes out as its two leading characters,
// one byte per following digit pair, and a carriage return, one byte per write.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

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

void TDownloadDialogue::SendHexFile() {
    LogEvent("transfer started: " + HexFileName);
    const std::unique_ptr<TTextFile> stream = NewImageStream();
    TTextFile& file = *stream;
    if (!file.Open(HexFileName)) {
        const int error = errno;
        FView.Beep();
        TransferEnded(OpenFailure(error));
        return;
    }
    // Nothing goes out unless the whole file can: a transfer cut short leaves the loader
    // holding part of an image.
    std::int64_t total = 0;
    if (const std::string problem = CheckImage(file, total); !problem.empty()) {
        RefuseImage(problem);
        return;
    }
    const std::int32_t stepValue = FileSizeOf(file) / 100;
    std::int32_t progress = 0;
    std::int64_t sent = 0;
    std::int64_t queued = 0;  // what the port held when last asked
    std::int64_t gone = 0;    // the progress reported: bytes that left the host
    char line[kLineBufferSize];
    std::memset(line, 0, sizeof line);
    FView.TransferUnderWay(true);
    FView.TransferProgress(0, total);

    // Ends the transfer with Failure when the byte cannot go out; the file closes with its
    // stream.
    using TStep = TDownloadEvent::TStep;
    auto stopAt = [&](TStep Step) {
        TDownloadEvent stopped{TDownloadEvent::TransferError, TransferStoppedText};
        stopped.Step = Step;
        stopped.Stopped = true;
        TransferEnded(stopped);
    };
    auto writeByte = [&](char Byte, TStep Step) {
        if (FView.StopRequested()) {
            stopAt(Step);
            return false;
        }
        if (Port->Write(&Byte, 1) != 1) {
            TransferEnded(WriteFailure(Step));
            return false;
        }
        if (++sent % kQueueAskEvery == 0) queued = std::max(Port->OutQueCount(), 0);
        // The whole is reached only once the port is found empty at the end.
        gone = std::max(gone, std::min(sent - queued, total - 1));
        FView.TransferProgress(gone, total);
        return true;
    };

    for (long lineNumber = 1;; ++lineNumber) {
        file.GetLine(line, kLineBufferSize);  // nothing read leaves the buffer all zero
        if (file.Failed()) {
            // What came before the failure may be part of a record: it is not sent.
            RefuseImage(ReadFailedMessage(lineNumber, sent), sent);
            return;
        }
        const std::size_t n = std::strlen(line);
        if (n != 0) {
            if (FView.StopBeforeLine()) {
                stopAt(TStep::FirstLoop);
                return;
            }
            // The leading characters go unchanged, whatever they are (a line feed and the
            // buffer's zero byte for an empty line).
            for (int i = 0; i < 2; ++i) {
                if (!writeByte(line[i], TStep::FirstLoop)) return;
                CountProgressUnit(progress, stepValue);
            }
            for (std::size_t p = 2; p < n && line[p] != '\n'; p += 2) {
                const char byte = static_cast<char>(HexPairToByte(line[p], line[p + 1]) & 0xFF);
                if (!writeByte(byte, TStep::SecondLoop)) return;
                CountProgressUnit(progress, stepValue);
                CountProgressUnit(progress, stepValue);
            }
            if (!writeByte('\r', TStep::CR)) return;
            Pump();  // what the board says meanwhile is kept, a record at a time
            CountProgressUnit(progress, stepValue);
            CountProgressUnit(progress, stepValue);
        }
        std::memset(line, 0, sizeof line);
        if (file.Eof()) break;
    }

    // Written is not yet sent: complete once the port has let the last bytes go.
    if (sent > 0) {
        if (!Port->WaitUntilSent()) {
            TransferEnded(WriteFailure(TStep::CR));
            return;
        }
        FView.TransferProgress(sent, total);
    }
    FView.StepProgress();
    FView.Beep();
    TransferEnded({TDownloadEvent::TransferCompleted, TransferCompleteText});
    OkayCount = 0;
    file.Close();
    Downloading = false;
    FView.EnableStart(true);
    FView.TransferFinished();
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

void TDownloadDialogue::CountProgressUnit(std::int32_t& Counter, std::int32_t StepValue) {
    ++Counter;
    if (Counter == StepValue + 1) {
        FView.StepProgress();
        Counter = 0;
    }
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
