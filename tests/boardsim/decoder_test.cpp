// The loader's decoder of the compact form, its flash and its line pacing, without a line.
#include "Flash.h"
#include "Pacer.h"
#include "SRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace boardsim;

namespace {

// Takes the digits two at a time, so "0120" gives 0x01 0x20. An odd last digit is dropped, and an
// empty string gives no bytes, which is what the records without data compare against.
std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A text record as the console sends it: the two leading characters, the digit pairs as
// bytes, a carriage return.
std::vector<std::uint8_t> compact(const std::string& line) {
    // The first two characters stay as text, so the line must have at least two; only what follows
    // is packed into bytes.
    std::vector<std::uint8_t> out(line.begin(), line.begin() + 2);
    const auto body = hexBytes(line.substr(2));
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0x0D);
    return out;
}

// A tally of one run through the decoder. The counts cover the whole run, while the record and the
// error text are those of the latest one.
struct Fed {
    int records = 0;
    int errors = 0;
    SRecord last;
    std::string error;
};

// Feeds every byte, going on after an error, and copies the record or error text as soon as it is
// reported, before the next byte goes in. The decoder belongs to the caller, so a run can carry on
// from the state an earlier one left.
Fed feedAll(CompactDecoder& d, const std::vector<std::uint8_t>& bytes) {
    Fed f;
    for (auto b : bytes) {
        switch (d.feed(b)) {
            case CompactDecoder::Result::Record: ++f.records; f.last = d.record(); break;
            case CompactDecoder::Result::Error: ++f.errors; f.error = d.error(); break;
            case CompactDecoder::Result::NeedMore: break;
        }
    }
    return f;
}

// A text record and the fields it must decode to. In S10F0120..., the count 0x0F is 15 bytes: two
// of address, twelve of data and one of checksum.
struct GoodCase {
    const char* line;
    char type;
    std::uint32_t address;
    const char* data;
};

TEST(CompactDecoder, DecodesEveryRecordKind) {
    const GoodCase cases[] = {
        // Records as objcopy writes them.
        {"S00A000074332E7372656373", '0', 0x0000, "74332E73726563"},
        {"S1130000666C6173686D6F6E2073616D706C6520D2", '1', 0x0000, "666C6173686D6F6E2073616D706C6520"},
        {"S10F012088D1D69020544F675AF9F3ACF4", '1', 0x0120, "88D1D69020544F675AF9F3AC"},
        {"S2080100000102030AE6", '2', 0x010000, "0102030A"},
        {"S3150000000002E8E0C2D411D1413FCE768B744B167113", '3', 0x00000000, "02E8E0C2D411D1413FCE768B744B1671"},
        {"S309FFFFFFFC01020304F3", '3', 0xFFFFFFFC, "01020304"},
        {"S5030003F9", '5', 0x0003, ""},
        {"S70500000000FA", '7', 0, ""},
        {"S804000000FB", '8', 0, ""},
        {"S9030000FC", '9', 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CompactDecoder d;
        const Fed f = feedAll(d, compact(c.line));
        ASSERT_EQ(f.errors, 0) << f.error;
        ASSERT_EQ(f.records, 1);
        EXPECT_EQ(f.last.type, c.type);
        EXPECT_EQ(f.last.address, c.address);
        EXPECT_EQ(f.last.data, hexBytes(c.data));
    }
}

// Bytes that must be refused, a part of the expected error text, and whether the refusal comes
// late enough for the record's address to have been read.
struct BadCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
    bool addressKnown;
};

TEST(CompactDecoder, RefusesBrokenRecordsAndGoesOnWithTheNext) {
    auto good = compact("S10F012088D1D69020544F675AF9F3ACF4");
    auto badSum = good;
    // The last byte is the carriage return, so the checksum is the one before it: 0xF4 becomes
    // 0xF5.
    badSum[badSum.size() - 2] ^= 0x01;
    auto badData = good;
    // Index 6 is the second data byte, after two characters, the count, two address bytes and
    // 0x88.
    badData[6] ^= 0x80;  // the checksum no longer fits
    auto noCr = good;
    noCr.back() = 0x0A;
    // An S3 record needs at least 5 in its count, four address bytes and the checksum, so 4 is
    // refused at the count itself.
    const BadCase cases[] = {
        {"lead character", {'X', '1'}, "not S", false},
        {"line feed before the record (an empty file line)", {0x0A, 0x00, 0x0D}, "not S", false},
        {"record type S4", {'S', '4'}, "unknown record type", false},
        {"count shorter than address and checksum", {'S', '3', 0x04}, "too small", false},
        {"checksum byte", badSum, "checksum", true},
        {"data byte", badData, "checksum", true},
        {"no carriage return", noCr, "not CR", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CompactDecoder d;
        Fed f;
        // Stops at the first error: feeding the rest of a broken record would raise further errors
        // and spoil the check on the record after it.
        for (auto b : c.bytes) {
            if (d.feed(b) == CompactDecoder::Result::Error) {
                ++f.errors;
                f.error = d.error();
                break;
            }
        }
        ASSERT_EQ(f.errors, 1);
        EXPECT_NE(f.error.find(c.error), std::string::npos) << f.error;
        EXPECT_EQ(d.addressKnown(), c.addressKnown);
        if (c.addressKnown) {
            EXPECT_EQ(d.record().address, 0x0120u);
        }
        // The same decoder gets a good record straight away, with no reset call between, so an
        // error must leave it ready for a new record's first byte.
        const Fed next = feedAll(d, good);
        EXPECT_EQ(next.errors, 0) << next.error;
        EXPECT_EQ(next.records, 1);
    }
}

TEST(CompactDecoder, HandsOutRecordsOfAStreamInOrder) {
    std::vector<std::uint8_t> stream;
    const char* lines[] = {"S1130000666C6173686D6F6E2073616D706C6520D2", "S10F012088D1D69020544F675AF9F3ACF4",
                           "S9030000FC"};
    for (auto l : lines) {
        auto c = compact(l);
        stream.insert(stream.end(), c.begin(), c.end());
    }
    CompactDecoder d;
    std::vector<std::uint32_t> addresses;
    for (auto b : stream)
        if (d.feed(b) == CompactDecoder::Result::Record) addresses.push_back(d.record().address);
    // The last address is the S9 record's own 0x0000: end records are handed out like data
    // records.
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x0000, 0x0120, 0x0000}));
}

TEST(Flash, ProgramsWithinItsRangeOnlyOnceAfterErase) {
    // The range is 0x1000 to 0x10FF. The cases share this one flash, so their order matters:
    // 0x1012 is refused only because 0x1010 to 0x1013 were programmed just before.
    Flash f(0x1000, 0x100);
    const std::vector<std::uint8_t> four{1, 2, 3, 4};
    struct Case {
        std::uint32_t address;
        Flash::Status status;
    } const cases[] = {
        {0x0FFE, Flash::Status::OutOfRange},  // begins below
        {0x10FD, Flash::Status::OutOfRange},  // runs past the end
        {0xFFFFFFFE, Flash::Status::OutOfRange},  // would wrap round to the start
        {0x10FC, Flash::Status::Ok},          // the last four bytes
        {0x1010, Flash::Status::Ok},
        {0x1012, Flash::Status::NotErased},   // overlaps what is programmed
    };
    for (const auto& c : cases) EXPECT_EQ(f.program(c.address, four), c.status) << std::hex << c.address;

    // The refused overlap changed nothing; the gap reads as erased.
    const auto got = f.contents();
    // The contents run from the lowest programmed byte to the highest, not over the whole flash:
    // 0xEC + 4 = 240 bytes.
    ASSERT_EQ(got.size(), 0x10FCu - 0x1010u + 4);
    EXPECT_EQ(f.lowest(), 0x1010u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 6), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 4, got.end()), four);

    f.erase();
    EXPECT_TRUE(f.empty());
    // The very address refused as an overlap above is accepted once the flash is erased.
    EXPECT_EQ(f.program(0x1012, four), Flash::Status::Ok);
}

TEST(Pacer, LetsBytesThroughAtTheRate) {
    using namespace std::chrono;
    const Pacer::Clock::time_point t0{};
    Pacer p(5760, t0, 64, 1024);
    EXPECT_EQ(p.available(t0), 64u);  // an idle line has its FIFO's worth ready
    // The flag says whether bytes were left waiting; false marks the line as idle, which holds
    // later credit to the FIFO's 64.
    p.consume(64, false);
    EXPECT_EQ(p.available(t0), 0u);
    EXPECT_EQ(p.available(t0 + milliseconds(10)), 57u);  // 57.6 bytes in 10 ms
    p.consume(57, false);
    const auto ready = p.readyAt(16, t0 + milliseconds(10));
    // 0.6 of a byte is left over from the 57.6, so 16 bytes need only 15.4 more, about 2.7 ms
    // after the 10 ms mark.
    EXPECT_NEAR(duration<double>(ready - t0).count(), 0.010 + (16 - 0.6) / 5760.0, 1e-6);
    // Idle for a while: never more than the FIFO.
    EXPECT_EQ(p.available(t0 + seconds(5)), 64u);

    // Busy (bytes were left waiting): a late wake-up loses no line time, up to the backlog.
    p.consume(64, true);
    // 100 ms at 5760 bytes a second is 576, well over the FIFO's 64; the true passed to consume is
    // what lets it build up.
    EXPECT_EQ(p.available(t0 + seconds(5) + milliseconds(100)), 576u);
    p.consume(576, true);
    // The 4.9 s since would be worth 28224 bytes, but the backlog limit holds it to 1024.
    EXPECT_EQ(p.available(t0 + seconds(10)), 1024u);

    // A rate of 0 turns pacing off: over a million bytes are available at once, with no time
    // passed.
    Pacer unpaced(0, t0);
    EXPECT_FALSE(unpaced.paced());
    EXPECT_GT(unpaced.available(t0), 1u << 20);
}

}  // namespace
