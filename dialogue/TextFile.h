// A buffered, read-only file stream with the text-mode rules the image transfer relies on,
// the same on every platform:
//   - every carriage return (0x0D) is dropped wherever it stands;
//   - a Ctrl-Z (0x1A) ends the data; nothing after it is delivered;
//   - GetLine reads like fgets: at most Size - 1 characters, stopping after a line feed,
//     and ends them with a zero byte;
//   - Tell and Seek work on the raw bytes on disk (so the size counts every byte), in 64 bits;
//   - the end-of-file indicator is set by a read that reaches the end of the data or fails,
//     and cleared by Seek; Failed tells a failed read from the end of the data.
// Only regular files open: a directory reads as nothing and a device such as /dev/zero never
// ends, so neither can be an image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace flashmon {

class TTextFile {
public:
    TTextFile() = default;
    virtual ~TTextFile();
    TTextFile(const TTextFile&) = delete;
    TTextFile& operator=(const TTextFile&) = delete;

    // Opens FileName (8-bit, used unchanged) for reading; false when it cannot be opened or
    // is not a regular file, errno then saying why (EISDIR for a folder, EINVAL for a pipe or
    // a device).
    bool Open(const std::string& FileName);
    void Close();
    bool IsOpen() const { return FFile != nullptr; }

    // Reads one line into Buffer as fgets does. Returns Buffer when at least one character
    // was delivered, nullptr otherwise (Buffer is then left untouched).
    char* GetLine(char* Buffer, int Size);
    // The characters the last GetLine delivered (zero bytes among them count).
    int LastCount() const { return FLastCount; }

    // The raw position, -1 when the stream is not open.
    std::int64_t Tell() const;
    // Origin is SEEK_SET, SEEK_CUR or SEEK_END; returns false when refused.
    bool Seek(std::int64_t Offset, int Origin);
    bool Eof() const { return FEof; }
    // A read failed (the end-of-file indicator is then set too). Cleared only by Open.
    bool Failed() const { return FFailed; }

protected:
    // The next raw byte: 0..255, EndOfData at the end, ReadFailed when the read failed.
    // A stream that overrides it is read through it byte by byte; the plain stream takes
    // its lines straight from the block it has read.
    static constexpr int EndOfData = -1;
    static constexpr int ReadFailed = -2;
    virtual int ReadRawByte();

private:
    // Reads the next block from the file; false at the end of the data or on a failure
    // (FFailed then tells them apart).
    bool FillBlock();
    std::size_t GetLineFromBlock(char* Buffer, std::size_t Room);

    std::FILE* FFile = nullptr;
    // The file is read in blocks: a character costs a few instructions, not a call into
    // the C library, and the image is read twice (checked, then sent).
    static constexpr std::size_t kBlockSize = 64 * 1024;
    std::unique_ptr<unsigned char[]> FBlock;
    std::size_t FBlockPos = 0;  // the next unread byte of the block
    std::size_t FBlockEnd = 0;  // the bytes the block holds
    bool FBlockFailed = false;  // the read after the block's bytes fails
    bool FEof = false;
    bool FCtrlZ = false;  // a Ctrl-Z was read: the data has ended
    bool FFailed = false;
    int FLastCount = 0;
};

}  // namespace flashmon
