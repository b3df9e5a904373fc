/*
 * Turns file contents into the flat run of bytes to send, with a start address and an error text
 * instead of exceptions for bad input. LoadImage reads the file and hands it to ImageFromText,
 * which picks a format from the first line that isn't blank. Both text parsers check a record
 * fully before passing its data to a TBuilder, whose Finish lays the collected bytes out as one
 * range. A parser that rejects a record returns without calling Finish, so Bytes stays empty and
 * Error is set.
 */
#include "Image.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace flashmon::protocols {

namespace {
// The value 0 to 15 of a digit in either case, or -1, which HexBytes uses to reject the line.
int Hex(char Ch) {
    if (Ch >= '0' && Ch <= '9') return Ch - '0';
    if (Ch >= 'A' && Ch <= 'F') return Ch - 'A' + 10;
    if (Ch >= 'a' && Ch <= 'f') return Ch - 'a' + 10;
    return -1;
}

// The bytes of a record's hex digits, none when a character is no hex digit.
bool HexBytes(std::string_view Digits, std::vector<std::uint8_t>& Out) {
    if (Digits.size() % 2 != 0) return false;
    Out.clear();
    for (std::size_t i = 0; i < Digits.size(); i += 2) {
        const int high = Hex(Digits[i]), low = Hex(Digits[i + 1]);
        if (high < 0 || low < 0) return false;
        Out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// Blank lines are kept as empty strings so that the parsers' counters match the line numbers an
// editor shows.
std::vector<std::string> Lines(const std::string& Contents) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(Contents);
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The first line that isn't blank decides, whatever follows it. Looking at 4096 characters keeps
// this cheap for a large binary, and a line cut off there does no harm because at most its first
// four characters matter.
bool LooksLikeRecords(const std::string& Contents, char Lead) {
    for (const std::string& line : Lines(Contents.substr(0, 4096))) {
        if (line.empty()) continue;
        if (Lead == 'S') return line.size() >= 4 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9';
        return line[0] == ':';
    }
    return false;
}

// Collects data bytes by address for either parser, in whatever order the records come. The map
// keeps them sorted, which Finish relies on to find both ends of the range.
struct TBuilder {
    std::map<std::uint64_t, std::uint8_t> Bytes;
    std::string Error;
    void Put(std::uint64_t Address, const std::uint8_t* Data, std::size_t Count, std::size_t Line) {
        for (std::size_t i = 0; i < Count && Error.empty(); ++i) {
            // emplace leaves an existing entry alone, so a repeated address is accepted when its
            // byte is the same and becomes an error when it differs.
            const auto [at, fresh] = Bytes.emplace(Address + i, Data[i]);
            if (!fresh && at->second != Data[i])
                Error = "Line " + std::to_string(Line) + " of the image writes address 0x" + HexOf(Address + i) +
                        " again with a different byte: the image contradicts itself and was not sent. Make it "
                        "again with your tools.";
        }
    }
    static std::string HexOf(std::uint64_t Value) {
        std::ostringstream text;
        text << std::uppercase << std::hex << Value;
        return text.str();
    }
    // Must run after a conflict too, since this is what copies the builder's Error into the image.
    void Finish(TImage& Image) {
        if (!Error.empty()) {
            Image.Error = Error;
            return;
        }
        if (Bytes.empty()) {
            Image.Error = "The image holds no data records: nothing to send. Choose the right image file.";
            return;
        }
        const std::uint64_t first = Bytes.begin()->first, last = Bytes.rbegin()->first;
        // The span is checked before the allocation below, as two small records far apart could
        // ask for gigabytes. The second test keeps the addresses within the 32 bits of
        // Image.Address.
        if (last - first + 1 > kImageSpanLimit || last > 0xFFFFFFFFull) {
            Image.Error = "The image spans 0x" + HexOf(first) + " to 0x" + HexOf(last) +
                          ", more than 64 MiB with its gaps filled: it was not sent. Send its parts as separate "
                          "images, or convert it to a binary file of the range you mean.";
            return;
        }
        Image.Address = static_cast<std::uint32_t>(first);
        // Filling first and then overwriting leaves 0xFF in the gaps. Bytes at 0x100, 0x101 and
        // 0x104 give a size of 5 and Gaps of 5 - 3 = 2.
        Image.Bytes.assign(static_cast<std::size_t>(last - first + 1), '\xFF');
        for (const auto& [address, byte] : Bytes) Image.Bytes[address - first] = static_cast<char>(byte);
        Image.Gaps = static_cast<std::uint32_t>(Image.Bytes.size() - Bytes.size());
    }
};

std::string BadLine(std::size_t Line, const char* Why) {
    return "Line " + std::to_string(Line) + " of the image is not a valid record (" + Why +
           "): nothing was sent. Check the file, or make it again with your tools.";
}

// Takes S1, S2 and S3 records as data. Other types must still have a right count and checksum
// before they are passed over.
void ParseSrecords(const std::string& Contents, TImage& Image) {
    TBuilder builder;
    std::vector<std::uint8_t> bytes;
    std::size_t number = 0;
    for (const std::string& line : Lines(Contents)) {
        ++number;
        if (line.empty()) continue;
        // The void(...) form sets the error and leaves the function in one statement.
        if (line.size() < 4 || line[0] != 'S') return void(Image.Error = BadLine(number, "no S record"));
        if (!HexBytes(std::string_view(line).substr(2), bytes)) return void(Image.Error = BadLine(number, "not hex digits"));
        // The count byte covers all that follows it but not itself. S1050010AABB85 decodes to 6
        // bytes and its count is 5.
        if (bytes.empty() || bytes[0] + 1u != bytes.size()) return void(Image.Error = BadLine(number, "a wrong count"));
        unsigned sum = 0;
        for (const auto byte : bytes) sum += byte;
        // The checksum is the complement of the other bytes' sum, so adding it in gives 0xFF in
        // the low byte. In S1050010AABB85 the rest sums to 0x17A, and 0x7A + 0x85 = 0xFF.
        if ((sum & 0xFF) != 0xFF) return void(Image.Error = BadLine(number, "a bad checksum"));
        const char type = line[1];
        const int addressBytes = type == '1' ? 2 : type == '2' ? 3 : type == '3' ? 4 : 0;
        if (addressBytes == 0) continue;  // header, count and end records carry no data
        // Room for the count, the address and the checksum. Without this the data length computed
        // below would wrap around.
        if (bytes.size() < static_cast<std::size_t>(addressBytes) + 2)
            return void(Image.Error = BadLine(number, "too short"));
        std::uint64_t address = 0;
        // The address comes most significant byte first, right after the count.
        for (int i = 0; i < addressBytes; ++i) address = address << 8 | bytes[1 + static_cast<std::size_t>(i)];
        builder.Put(address, bytes.data() + 1 + addressBytes, bytes.size() - 2 - static_cast<std::size_t>(addressBytes),
                    number);
        if (!builder.Error.empty()) break;
    }
    builder.Finish(Image);
}

void ParseIntelHex(const std::string& Contents, TImage& Image) {
    TBuilder builder;
    std::vector<std::uint8_t> bytes;
    // Set by the last 02 or 04 record and added to the offsets of the data records after it.
    std::uint64_t base = 0;
    std::size_t number = 0;
    for (const std::string& line : Lines(Contents)) {
        ++number;
        if (line.empty()) continue;
        if (line[0] != ':') return void(Image.Error = BadLine(number, "no ':' at its start"));
        if (!HexBytes(std::string_view(line).substr(1), bytes)) return void(Image.Error = BadLine(number, "not hex digits"));
        // Five bytes surround the data: count, two of offset, type and checksum. This also makes
        // the fixed indexes 1 to 3 below valid.
        if (bytes.size() < 5 || bytes[0] + 5u != bytes.size()) return void(Image.Error = BadLine(number, "a wrong count"));
        unsigned sum = 0;
        for (const auto byte : bytes) sum += byte;
        // Here the checksum is the two's complement, so the whole record sums to 0 in its low
        // byte, unlike an S-record's 0xFF.
        if ((sum & 0xFF) != 0) return void(Image.Error = BadLine(number, "a bad checksum"));
        const unsigned offset = static_cast<unsigned>(bytes[1] << 8 | bytes[2]);
        const auto type = bytes[3];
        if (type == 0x00) {
            builder.Put(base + offset, bytes.data() + 4, bytes[0], number);
            if (!builder.Error.empty()) break;
        } else if (type == 0x01) {
            // The end record stops the parse, so lines after it are neither checked nor loaded.
            break;
        } else if (type == 0x02 || type == 0x04) {
            // bytes[4] and bytes[5] are both data just when the count is 2.
            if (bytes[0] != 2) return void(Image.Error = BadLine(number, "a wrong count"));
            const std::uint64_t value = static_cast<std::uint64_t>(bytes[4] << 8 | bytes[5]);
            // A 02 record gives a segment and a 04 record the upper 16 bits: 0x1000 becomes
            // 0x10000 for the first, 0x0800 becomes 0x08000000 for the second.
            base = type == 0x02 ? value << 4 : value << 16;
        }
        // Start addresses (03, 05) say where to run, not what to load.
    }
    builder.Finish(Image);
}
}  // namespace

TImage ImageFromText(const std::string& Contents) {
    TImage image;
    if (LooksLikeRecords(Contents, 'S')) {
        image.Format = TImage::TFormat::Srecord;
        ParseSrecords(Contents, image);
    } else if (LooksLikeRecords(Contents, ':')) {
        image.Format = TImage::TFormat::IntelHex;
        ParseIntelHex(Contents, image);
    } else {
        // Address and Gaps stay 0, and an empty file becomes an empty binary image without an
        // error.
        image.Bytes = Contents;
    }
    return image;
}

TImage LoadImage(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) {
        TImage image;
        image.Error = "The file " + Path + " could not be opened (" + std::strerror(errno) +
                      "): nothing was sent. Check its name and that you may read it.";
        return image;
    }
    in.seekg(0, std::ios::end);
    // The unsigned cast turns tellg's failure value of -1 into a huge number, which the limit
    // below refuses before it could size the string.
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // A text image is about 2.5 times its bytes; refuse before reading a file far too large.
    if (size > std::uint64_t{3} * kImageSpanLimit) {
        TImage image;
        image.Error = "The file " + Path + " is over 192 MiB, far more than a boot loader loads: nothing was sent.";
        return image;
    }
    in.seekg(0);
    std::string contents(static_cast<std::size_t>(size), '\0');
    in.read(contents.data(), static_cast<std::streamsize>(size));
    // A read that came up short sets the stream's fail state, so a partly read file is never
    // parsed.
    if (!in) {
        TImage image;
        image.Error = "The file " + Path + " could not be read: nothing was sent. Check the file and its disk.";
        return image;
    }
    TImage image = ImageFromText(contents);
    // Text images had their span checked in Finish. Bytes stays filled here, so callers have to
    // look at Error first.
    if (image.Format == TImage::TFormat::Binary && image.Bytes.size() > kImageSpanLimit)
        image.Error = "The file " + Path + " is over 64 MiB, more than a boot loader loads: nothing was sent.";
    return image;
}

}  // namespace flashmon::protocols
