// boardsim's decoder of the compact form, fed arbitrary bytes. Beyond not crashing:
//   - every record reported is one a checker written from the format accepts: 'S', a known
//     type, a count that covers the address and checksum, the body, a matching checksum, CR;
//   - its address and data are the body's bytes;
//   - after an error the next byte starts a new record, so decoding the bytes after an
//     error from a fresh decoder gives the same results.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SRecord.h"

using namespace boardsim;

namespace {

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "oracle: %s\n", What);
    std::abort();
}

std::size_t AddressBytes(std::uint8_t type) {
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
    }
}

struct Outcome {
    CompactDecoder::Result Result;
    std::size_t End;  // the index of the byte that gave it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    CompactDecoder decoder;
    std::vector<Outcome> outcomes;
    std::size_t start = 0;  // where the record in hand began
    for (std::size_t i = 0; i < Size; ++i) {
        const CompactDecoder::Result r = decoder.feed(Data[i]);
        if (r == CompactDecoder::Result::NeedMore) continue;
        outcomes.push_back({r, i});
        if (r == CompactDecoder::Result::Record) {
            // Checked from the bytes themselves.
            const std::uint8_t* rec = Data + start;
            const std::size_t len = i + 1 - start;
            if (len < 4 || rec[0] != 'S') Fail("a record that does not start with S");
            const std::size_t alen = AddressBytes(rec[1]);
            if (alen == 0) Fail("a record of an unknown type");
            const std::size_t count = rec[2];
            if (count < alen + 1 || len != 3 + count + 1) Fail("a record whose count does not cover it");
            unsigned sum = 0;
            for (std::size_t k = 2; k < 2 + count; ++k) sum += rec[k];
            if (static_cast<std::uint8_t>(~sum) != rec[2 + count]) Fail("a record with a bad checksum");
            if (rec[len - 1] != 0x0D) Fail("a record not ended by CR");
            const SRecord& got = decoder.record();
            if (got.type != static_cast<char>(rec[1])) Fail("the record's type differs");
            std::uint32_t address = 0;
            for (std::size_t k = 0; k < alen; ++k) address = (address << 8) | rec[3 + k];
            if (got.address != address) Fail("the record's address differs");
            if (got.data != std::vector<std::uint8_t>(rec + 3 + alen, rec + 2 + count))
                Fail("the record's data differs");
        } else if (decoder.error().empty()) {
            Fail("an error without a reason");
        }
        start = i + 1;
    }
    // A fresh decoder on what follows the first error gives the same outcomes from there.
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k].Result != CompactDecoder::Result::Error) continue;
        CompactDecoder fresh;
        std::size_t next = k + 1;
        for (std::size_t i = outcomes[k].End + 1; i < Size; ++i) {
            const CompactDecoder::Result r = fresh.feed(Data[i]);
            if (r == CompactDecoder::Result::NeedMore) continue;
            if (next >= outcomes.size() || outcomes[next].Result != r || outcomes[next].End != i)
                Fail("decoding after an error depends on what came before it");
            ++next;
        }
        if (next != outcomes.size()) Fail("decoding after an error lost outcomes");
        break;
    }
    return 0;
}
