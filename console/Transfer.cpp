// The image transfer: each line of the image file goes out as its two leading characters,
// one byte per following digit pair, and a carriage return, one byte per write.
#include <QProgressBar>
#include <QPushButton>
#include <cstring>
#include <limits>
#include <string>

#include "Monu.h"

namespace flashmon {

namespace {
constexpr int kLineBufferSize = 200;
// One read takes at most this many characters, its line feed among them. A longer line would
// be sent in pieces, each taken by the loader as a record of its own: both broken.
constexpr int kLongestLine = kLineBufferSize - 1;
// The step value and the progress count are 32-bit.
constexpr std::int64_t kLargestImage = std::numeric_limits<std::int32_t>::max();

std::string LineTooLongMessage(long Line) {
    return "Line " + std::to_string(Line) + " of the image file is longer than " +
           std::to_string(kLongestLine - 1) +
           " characters (not counting its line end), too long to send as one record: nothing "
           "was sent. Make the records shorter (for example with objcopy --srec-len=64 or "
           "srec_cat -Output_Block_Size 64) and try again.";
}

std::string ReadFailedMessage(long Line) {
    return "The image file could not be read (a read error at line " + std::to_string(Line) +
           "): the transfer stopped there. Check the file and the disk it is on, or copy it "
           "elsewhere and choose the copy with File Open, then try again.";
}

const char* const kTooLargeMessage =
    "The image file is 2 GiB or larger, far more than any boot loader image: nothing was sent. "
    "Choose the right image file with File Open and try again.";
}  // namespace

void TForm1::SendHexFile() {
    LogEvent("transfer started: " + HexFileName);
    const std::unique_ptr<TTextFile> stream = NewImageStream();
    TTextFile& file = *stream;
    if (!file.Open(HexFileName)) {
        FDialogs.MessageBeep();
        TransferEnded("FILE open Error");
        return;
    }
    // Nothing goes out unless the whole file can: a transfer cut short leaves the loader
    // holding part of an image.
    if (!ImageCanBeSent(file)) return;
    const std::int32_t stepValue = FileSizeOf(file) / 100;
    std::int32_t progress = 0;
    char line[kLineBufferSize];
    std::memset(line, 0, sizeof line);

    auto writeByte = [this](char Byte) { return Comm1->Write(&Byte, 1) == 1; };

    for (long lineNumber = 1;; ++lineNumber) {
        file.GetLine(line, kLineBufferSize);  // nothing read leaves the buffer all zero
        if (file.Failed()) {
            // What came before the failure may be part of a record: it is not sent.
            RefuseImage(ReadFailedMessage(lineNumber));
            return;
        }
        const std::size_t n = std::strlen(line);
        if (n != 0) {
            // The leading characters go unchanged, whatever they are (a line feed and the
            // buffer's zero byte for an empty line).
            for (int i = 0; i < 2; ++i) {
                if (!writeByte(line[i])) {
                    TransferEnded("Transfer Error(first Loop)");
                    return;  // the file closes with its stream
                }
                CountProgressUnit(progress, stepValue);
            }
            for (std::size_t p = 2; p < n && line[p] != '\n'; p += 2) {
                const char byte = static_cast<char>(HexPairToByte(line[p], line[p + 1]) & 0xFF);
                if (!writeByte(byte)) {
                    TransferEnded("Transfer Error(second Loop)");
                    return;
                }
                CountProgressUnit(progress, stepValue);
                CountProgressUnit(progress, stepValue);
            }
            if (!writeByte('\r')) {
                TransferEnded("Transfer Error(CR)");
                return;
            }
            CountProgressUnit(progress, stepValue);
            CountProgressUnit(progress, stepValue);
        }
        std::memset(line, 0, sizeof line);
        if (file.Eof()) break;
    }

    StepProgress();
    FDialogs.MessageBeep();
    TransferEnded("Transfer Compelete");
    OkayCount = 0;
    file.Close();
    Downloading = false;
    Connect->setEnabled(true);
    RxMemo->setFocus();
}

bool TForm1::ImageCanBeSent(TTextFile& File) {
    if (ImageSize(File) > kLargestImage) {
        RefuseImage(kTooLargeMessage);
        return false;
    }
    // Reads the file by the same rules as the transfer, adding up the pieces of each line.
    char buffer[kLineBufferSize];
    long lineNumber = 1;
    int length = 0;
    while (!File.Eof()) {
        File.GetLine(buffer, kLineBufferSize);
        if (File.Failed()) {
            RefuseImage(ReadFailedMessage(lineNumber));
            return false;
        }
        const int count = File.LastCount();
        length += count;
        if (length > kLongestLine) {
            RefuseImage(LineTooLongMessage(lineNumber));
            return false;
        }
        if (count > 0 && buffer[count - 1] == '\n') {
            ++lineNumber;
            length = 0;
        }
    }
    if (!File.Seek(0, SEEK_SET)) {
        RefuseImage(ReadFailedMessage(1));
        return false;
    }
    return true;
}

void TForm1::RefuseImage(const std::string& Message) {
    // A failure like the others: the download stays under way for the next request.
    FDialogs.MessageBeep();
    TransferEnded(Message);
}

void TForm1::TransferEnded(const std::string& Text) {
    LogEvent("transfer ended: " + Text);
    FDialogs.Information(Text);
}

void TForm1::CountProgressUnit(std::int32_t& Counter, std::int32_t StepValue) {
    ++Counter;
    if (Counter == StepValue + 1) {
        StepProgress();
        Counter = 0;
    }
}

void TForm1::StepProgress() {
    // Starts over from the minimum when a step would pass the maximum. Repainted at once: the
    // main thread stays busy for the whole transfer.
    const int next = pBar1->value() + 1;
    pBar1->setValue(next > pBar1->maximum() ? pBar1->minimum() : next);
    pBar1->repaint();
}

std::int32_t TForm1::FileSizeOf(TTextFile& File) {
    // Sizes above the 32-bit range are refused before the transfer starts.
    return static_cast<std::int32_t>(ImageSize(File));
}

std::int64_t TForm1::ImageSize(TTextFile& File) {
    const std::int64_t here = File.Tell();
    File.Seek(0, SEEK_END);
    const std::int64_t size = File.Tell();
    File.Seek(here, SEEK_SET);
    return size;
}

std::int32_t TForm1::HexPairToByte(char High, char Low) {
    return 16 * HexDigitValue(High) + HexDigitValue(Low);
}

std::int32_t TForm1::HexDigitValue(char Digit) {
    if (Digit >= '0' && Digit <= '9') return Digit - '0';
    if (Digit >= 'A' && Digit <= 'F') return Digit - 'A' + 10;
    if (Digit >= 'a' && Digit <= 'f') return Digit - 'a' + 10;
    // Not a digit (a stray character, or the line feed or end of text that pads an odd last
    // pair): counts as 0, so the pair's high digit still comes through.
    return 0;
}

}  // namespace flashmon
