/*
 * Decodes compact S-records one byte at a time, as a state machine that moves from the two lead
 * characters through count and body to the closing carriage return. The type fixes the address
 * length, and the count fixes where the body ends. A fault at any stage goes through one exit that
 * stores the reason and returns to the start, so the next byte is taken as the beginning of a new
 * record.
 */
#include "SRecord.h"

#include <cstdio>

namespace boardsim {

std::size_t addressLength(char type) {
    switch (type) {
        case '0': case '1': case '5': case '9': return 2;
        case '2': case '6': case '8': return 3;
        case '3': case '7': return 4;
        default: return 0;
    }
}

bool isDataRecord(char type) { return type == '1' || type == '2' || type == '3'; }
bool isCountRecord(char type) { return type == '5' || type == '6'; }
bool isEndRecord(char type) { return type == '7' || type == '8' || type == '9'; }

std::uint8_t srecChecksum(std::uint8_t count, const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = count;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    // Example: count 05, address 10 00, data AB CD add up to 0x18D; the low byte 0x8D inverted
    // gives 0x72.
    return static_cast<std::uint8_t>(~sum & 0xFF);
}

void CompactDecoder::reset() {
    stage_ = Stage::Lead0;
    rec_ = SRecord{};
    error_.clear();
    count_ = 0;
    body_.clear();
    addressKnown_ = false;
}

CompactDecoder::Result CompactDecoder::fail(std::string why) {
    error_ = std::move(why);
    // Only the stage is rewound: the partly decoded record and the address flag stay readable
    // until the next byte is fed.
    stage_ = Stage::Lead0;
    return Result::Error;
}

CompactDecoder::Result CompactDecoder::feed(std::uint8_t byte) {
    switch (stage_) {
        case Stage::Lead0: {
            // Cleared here rather than on completion, so a finished record stays valid until the
            // following byte arrives.
            rec_ = SRecord{};
            error_.clear();
            body_.clear();
            addressKnown_ = false;
            if (byte != 'S') {
                char why[48];
                std::snprintf(why, sizeof why, "record starts with 0x%02X, not S", byte);
                return fail(why);
            }
            stage_ = Stage::Lead1;
            return Result::NeedMore;
        }
        case Stage::Lead1:
            if (addressLength(static_cast<char>(byte)) == 0) {
                char why[48];
                std::snprintf(why, sizeof why, "unknown record type 0x%02X", byte);
                return fail(why);
            }
            rec_.type = static_cast<char>(byte);
            stage_ = Stage::Count;
            return Result::NeedMore;
        case Stage::Count:
            count_ = byte;
            // At least the address and the checksum must follow.
            if (count_ < addressLength(rec_.type) + 1) {
                char why[48];
                std::snprintf(why, sizeof why, "count %u too small for S%c", count_, rec_.type);
                return fail(why);
            }
            stage_ = Stage::Body;
            return Result::NeedMore;
        case Stage::Body: {
            body_.push_back(byte);
            const std::size_t alen = addressLength(rec_.type);
            // True once per record, and the count check ensures it happens before the body is
            // complete. The address is big-endian: 01 02 03 in an S2 becomes 0x010203.
            if (body_.size() == alen) {
                rec_.address = 0;
                for (std::size_t i = 0; i < alen; ++i) rec_.address = (rec_.address << 8) | body_[i];
                addressKnown_ = true;
            }
            if (body_.size() < count_) return Result::NeedMore;
            // The last body byte is the checksum, so it is left out. Data is filled in before the
            // check and is therefore present after a checksum error too.
            rec_.data.assign(body_.begin() + static_cast<std::ptrdiff_t>(alen), body_.end() - 1);
            const std::uint8_t want = srecChecksum(count_, body_.data(), body_.size() - 1);
            if (body_.back() != want) {
                char why[64];
                std::snprintf(why, sizeof why, "checksum 0x%02X, expected 0x%02X", body_.back(), want);
                return fail(why);
            }
            stage_ = Stage::Cr;
            return Result::NeedMore;
        }
        case Stage::Cr:
            // The offending byte is consumed, so an S arriving here does not open the next record.
            if (byte != 0x0D) {
                char why[48];
                std::snprintf(why, sizeof why, "record ends with 0x%02X, not CR", byte);
                return fail(why);
            }
            stage_ = Stage::Lead0;
            return Result::Record;
    }
    return Result::NeedMore;
}

}  // namespace boardsim
