// The image transfer: each line of the image file goes out as its two leading characters,
// one byte per following digit pair, and a carriage return, one byte per write.
#include <QProgressBar>
#include <QPushButton>
#include <cstring>

#include "Monu.h"

namespace flashmon {

namespace {
constexpr int kLineBufferSize = 200;
}  // namespace

void TForm1::SendHexFile() {
    LogEvent("transfer started: " + HexFileName);
    TTextFile file;
    if (!file.Open(HexFileName)) {
        FDialogs.MessageBeep();
        TransferEnded("FILE open Error");
        return;
    }
    const std::int32_t stepValue = FileSizeOf(file) / 100;
    std::int32_t progress = 0;
    char line[kLineBufferSize];
    std::memset(line, 0, sizeof line);

    auto writeByte = [this](char Byte) { return Comm1->Write(&Byte, 1) == 1; };

    for (;;) {
        file.GetLine(line, kLineBufferSize);  // nothing read leaves the buffer all zero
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

void TForm1::TransferEnded(const char* Text) {
    LogEvent(std::string("transfer ended: ") + Text);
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
    const long here = File.Tell();
    File.Seek(0, SEEK_END);
    const long size = File.Tell();
    File.Seek(here, SEEK_SET);
    return static_cast<std::int32_t>(size);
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
