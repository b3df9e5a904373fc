#include "TextFile.h"

#include <filesystem>
#include <system_error>

namespace flashmon {

namespace {
constexpr int kCarriageReturn = 0x0D;
constexpr int kLineFeed = 0x0A;
constexpr int kCtrlZ = 0x1A;
}  // namespace

TTextFile::~TTextFile() { Close(); }

bool TTextFile::Open(const std::string& FileName) {
    Close();
    FEof = false;
    FCtrlZ = false;
    FFailed = false;
    FLastCount = 0;
    // Checked before opening: opening a FIFO would wait for a writer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(FileName), error)) return false;
    // Binary underneath: the text-mode rules are applied here, not by the platform, so a file
    // reads alike everywhere and positions stay raw byte offsets.
    FFile = std::fopen(FileName.c_str(), "rb");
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
    FLastCount = 0;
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
            if (c == ReadFailed) FFailed = true;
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
    FLastCount = n;
    if (n == 0) return nullptr;
    Buffer[n] = '\0';
    return Buffer;
}

// 64-bit positions: a long has 32 bits on Windows, and a file of 2 GiB or more must still
// show its true size.
std::int64_t TTextFile::Tell() const {
    if (FFile == nullptr) return -1;
#ifdef _WIN32
    return _ftelli64(FFile);
#else
    return ftello(FFile);
#endif
}

bool TTextFile::Seek(std::int64_t Offset, int Origin) {
    if (FFile == nullptr) return false;
#ifdef _WIN32
    if (_fseeki64(FFile, Offset, Origin) != 0) return false;
#else
    if (fseeko(FFile, static_cast<off_t>(Offset), Origin) != 0) return false;
#endif
    FEof = false;
    FCtrlZ = false;
    return true;
}

}  // namespace flashmon
