#include "TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <typeinfo>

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
    FBlockPos = FBlockEnd = 0;
    // Checked before opening: opening a FIFO would wait for a writer.
    // On a refusal errno says why, for whoever reports it: it may hold anything before.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(FileName), error);
    if (!std::filesystem::is_regular_file(status)) {
        const std::error_condition why = error.default_error_condition();
        if (std::filesystem::is_directory(status)) {
            errno = EISDIR;
        } else if (error && why.category() == std::generic_category()) {
            errno = why.value();
        } else if (!std::filesystem::exists(status)) {
            errno = ENOENT;
        } else {
            errno = EINVAL;  // a pipe or a device: it exists, but holds no image
        }
        return false;
    }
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
    FBlockPos = FBlockEnd = 0;
}

bool TTextFile::FillBlock() {
    if (!FBlock) FBlock = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    FBlockPos = 0;
    FBlockEnd = std::fread(FBlock.get(), 1, kBlockSize, FFile);
    return FBlockEnd != 0;
}

int TTextFile::ReadRawByte() {
    if (FBlockPos == FBlockEnd && !FillBlock()) return std::ferror(FFile) ? ReadFailed : EndOfData;
    return FBlock[FBlockPos++];
}

std::size_t TTextFile::GetLineFromBlock(char* Buffer, std::size_t Room) {
    std::size_t n = 0;
    while (n < Room) {
        if (FCtrlZ) {
            FEof = true;
            break;
        }
        if (FBlockPos == FBlockEnd && !FillBlock()) {
            FEof = true;
            if (std::ferror(FFile)) FFailed = true;
            break;
        }
        // The piece up to the line feed, the room left or the block's end, whichever comes
        // first; a carriage return or a Ctrl-Z inside it ends it early.
        const unsigned char* const from = FBlock.get() + FBlockPos;
        const std::size_t span = std::min(FBlockEnd - FBlockPos, Room - n);
        const void* const lineFeed = std::memchr(from, kLineFeed, span);
        std::size_t take = lineFeed != nullptr ? static_cast<const unsigned char*>(lineFeed) - from + 1 : span;
        int stop = 0;
        if (const void* cr = std::memchr(from, kCarriageReturn, take)) {
            take = static_cast<const unsigned char*>(cr) - from;
            stop = kCarriageReturn;
        }
        if (const void* ctrlZ = std::memchr(from, kCtrlZ, take)) {
            take = static_cast<const unsigned char*>(ctrlZ) - from;
            stop = kCtrlZ;
        }
        std::memcpy(Buffer + n, from, take);
        n += take;
        FBlockPos += take;
        if (stop == kCarriageReturn) {
            ++FBlockPos;  // dropped
        } else if (stop == kCtrlZ) {
            ++FBlockPos;
            FCtrlZ = true;
            FEof = true;
            break;
        } else if (lineFeed != nullptr) {
            break;  // the line is complete
        }
    }
    return n;
}

char* TTextFile::GetLine(char* Buffer, int Size) {
    FLastCount = 0;
    if (FFile == nullptr || Buffer == nullptr || Size <= 0) return nullptr;
    int n = 0;
    if (typeid(*this) == typeid(TTextFile)) {
        n = static_cast<int>(GetLineFromBlock(Buffer, static_cast<std::size_t>(Size - 1)));
        FLastCount = n;
        if (n == 0) return nullptr;
        Buffer[n] = '\0';
        return Buffer;
    }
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
    const std::int64_t filePosition = _ftelli64(FFile);
#else
    const std::int64_t filePosition = ftello(FFile);
#endif
    // The block's unread bytes are still ahead of the reader.
    if (filePosition < 0) return filePosition;
    return filePosition - static_cast<std::int64_t>(FBlockEnd - FBlockPos);
}

bool TTextFile::Seek(std::int64_t Offset, int Origin) {
    if (FFile == nullptr) return false;
    if (Origin == SEEK_CUR) {
        // From where the reader is, not from the end of the block read ahead.
        const std::int64_t here = Tell();
        if (here < 0) return false;
        Offset += here;
        Origin = SEEK_SET;
    }
#ifdef _WIN32
    if (_fseeki64(FFile, Offset, Origin) != 0) return false;
#else
    if (fseeko(FFile, static_cast<off_t>(Offset), Origin) != 0) return false;
#endif
    FBlockPos = FBlockEnd = 0;
    FEof = false;
    FCtrlZ = false;
    return true;
}

}  // namespace flashmon
