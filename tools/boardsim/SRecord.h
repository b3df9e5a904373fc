// The image as the loader receives it: S-records in the compact form, where a record's two
// leading characters arrive as they stand, every hex digit pair as the byte it denotes, and a
// carriage return ends the record. The count byte says how many bytes follow it (address, data
// and checksum), so the decoder knows where each record ends without looking at the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct SRecord {
    char type = '0';                 // '0'..'9' as in "S3"
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;  // the bytes between the address and the checksum
};

// Address length in bytes of a record type, 0 for a type that does not exist (S4).
std::size_t addressLength(char type);
bool isDataRecord(char type);        // S1, S2, S3
bool isCountRecord(char type);       // S5, S6
bool isEndRecord(char type);         // S7, S8, S9

// The checksum a record must carry: the ones' complement of the low byte of the sum of the
// count, address and data bytes.
std::uint8_t srecChecksum(std::uint8_t count, const std::uint8_t* bytes, std::size_t n);

// Byte-fed decoder of the compact form. Feed every received byte; it reports each complete
// record or the first fault of the record in hand, then starts on the next record.
class CompactDecoder {
public:
    enum class Result { NeedMore, Record, Error };

    Result feed(std::uint8_t byte);

    // Valid after Record (and, for what was decoded so far, after Error).
    const SRecord& record() const { return rec_; }
    // Valid after Error: why the record was refused.
    const std::string& error() const { return error_; }
    // Whether the record in hand has got as far as a known address.
    bool addressKnown() const { return addressKnown_; }

    void reset();

private:
    enum class Stage { Lead0, Lead1, Count, Body, Cr };
    Result fail(std::string why);

    Stage stage_ = Stage::Lead0;
    SRecord rec_;
    std::string error_;
    std::uint8_t count_ = 0;
    std::vector<std::uint8_t> body_;  // address, data and checksum as received
    bool addressKnown_ = false;
};

}  // namespace boardsim
