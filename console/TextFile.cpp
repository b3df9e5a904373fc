#include "TextFile.h"

namespace flashmon {

namespace {
constexpr int kCarriageReturn = 0x0D;
constexpr int kLineFeed = 0x0A;
constexpr int kCtrlZ = 0x1A;
}  // namespace

TTextFile::~TTextFile() { Close(); }

bool TTextFile::Open(const std::string& FileName) {
    Close();
    // Binary underneath: the text-mode rules are applied here, not by the platform, so a file
    // reads alike everywhere and positions stay raw byte offsets.
    FFile = std::fopen(FileName.c_str(), "rb");
    FEof = false;
    FCtrlZ = false;
    return FFile != nullptr;
}

void TTextFile::Close() {
    if (FFile != nullptr) {
        std::fclose(FFile);
        FFile = nullptr;
    }
}

int TTextFile::ReadRawByte() {
    const int c = std::getc(FFile);
    if (c != EOF) return c;
    return std::ferror(FFile) ? ReadFailed : EndOfData;
}

char* TTextFile::GetLine(char* Buffer, int Size) {
    if (FFile == nullptr || Buffer == nullptr || Size <= 0) return nullptr;
    int n = 0;
    while (n < Size - 1) {
        if (FCtrlZ) {
            FEof = true;
            break;
        }
        const int c = ReadRawByte();
        if (c < 0) {
            // The end and a failure alike end the data: what was read so far is the last line.
            FEof = true;
            break;
        }
        if (c == kCarriageReturn) continue;
        if (c == kCtrlZ) {
            FCtrlZ = true;
            FEof = true;
            break;
        }
        Buffer[n++] = static_cast<char>(c);
        if (c == kLineFeed) break;
    }
    if (n == 0) return nullptr;
    Buffer[n] = '\0';
    return Buffer;
}

long TTextFile::Tell() const {
    if (FFile == nullptr) return -1;
    return std::ftell(FFile);
}

bool TTextFile::Seek(long Offset, int Origin) {
    if (FFile == nullptr) return false;
    if (std::fseek(FFile, Offset, Origin) != 0) return false;
    FEof = false;
    FCtrlZ = false;
    return true;
}

}  // namespace flashmon
