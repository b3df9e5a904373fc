// Arbitrary bytes from a port server through the Telnet decoder, fed whole, a byte at a time
// and in pieces of arbitrary sizes. Checked against a model written from the Telnet rules
// (it shares no code with the decoder and parses the whole stream at once):
//   - the data bytes, negotiations and subnegotiations come out exactly as the model says, in
//     the same order, however the stream is cut;
//   - every data byte is a data byte of the stream: one the decoder hands over from the input
//     must sit where the model has a data byte (never an option, a command or a payload byte),
//     and one it hands over from elsewhere must be the 0xFF of a doubled IAC;
//   - a subnegotiation that never ends holds no more than the bound, and none longer than it
//     is reported.
//
// Input: one byte that chooses the pieces and how many times the stream is repeated (up to 8:
// long subnegotiations), then the stream.
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/net/Telnet.h"

using namespace flashmon::device::net;

namespace {

[[noreturn]] void Fail(const char* What, std::size_t At) {
    std::fprintf(stderr, "oracle: %s (item %zu)\n", What, At);
    std::abort();
}

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;
constexpr long kEscaped = -1;  // a data 0xFF made of a doubled IAC

// One thing found in the stream. Data carries its byte and where in the stream it stands.
struct Item {
    enum Kind { Data, Negotiation, Subnegotiation } kind;
    std::uint8_t a = 0;  // the data byte, the verb, or the subnegotiation's option
    std::uint8_t b = 0;  // the negotiation's option
    long at = 0;         // data: the stream index of the byte, or kEscaped
    std::vector<std::uint8_t> payload;
    bool operator==(const Item& o) const {
        return kind == o.kind && a == o.a && b == o.b && payload == o.payload;
    }
};

// The Telnet rules: IAC IAC is a data 0xFF; IAC WILL/WONT/DO/DONT takes an option byte; IAC SB
// takes an option byte and a payload up to IAC SE, in which IAC IAC is a 0xFF; an IAC with any
// other command inside the payload ends it unreported and counts as that command; any other
// command is read and dropped. A payload longer than the bound is dropped. A construct the
// stream ends inside gives nothing.
std::vector<Item> Model(const std::vector<std::uint8_t>& s, std::size_t bound) {
    std::vector<Item> out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != IAC) {
            out.push_back({Item::Data, s[i], 0, static_cast<long>(i), {}});
            ++i;
            continue;
        }
        if (i + 1 >= n) return out;
        if (s[i + 1] == IAC) {
            out.push_back({Item::Data, IAC, 0, kEscaped, {}});
            i += 2;
            continue;
        }
        // The command at j, and again for each one that ends a payload.
        std::size_t j = i + 1;
        for (;;) {
            const std::uint8_t c = s[j];
            if (c >= WILL && c <= DONT) {
                if (j + 1 >= n) return out;
                out.push_back({Item::Negotiation, c, s[j + 1], 0, {}});
                i = j + 2;
                break;
            }
            if (c != SB) {
                i = j + 1;
                break;
            }
            if (j + 1 >= n) return out;
            const std::uint8_t option = s[j + 1];
            std::vector<std::uint8_t> payload;
            std::size_t k = j + 2;
            bool ended = false, another = false;
            while (!ended && !another) {
                if (k >= n) return out;
                if (s[k] != IAC) {
                    payload.push_back(s[k++]);
                    continue;
                }
                if (k + 1 >= n) return out;
                if (s[k + 1] == IAC) {
                    payload.push_back(IAC);
                    k += 2;
                } else if (s[k + 1] == SE) {
                    ended = true;
                } else {
                    another = true;
                }
            }
            if (ended) {
                if (payload.size() <= bound) out.push_back({Item::Subnegotiation, option, 0, 0, payload});
                i = k + 2;
                break;
            }
            j = k + 1;  // the command that cut the payload short
        }
    }
    return out;
}

// What the decoder reports, each data byte with where it came from.
class Sink : public TelnetSink {
public:
    std::vector<Item> items;
    const std::uint8_t* piece = nullptr;  // the piece being fed
    std::size_t pieceLength = 0;
    std::size_t pieceAt = 0;  // its index in the stream

    void Data(const std::uint8_t* bytes, std::size_t count) override {
        if (count == 0) Fail("an empty data run", items.size());
        const auto from = reinterpret_cast<std::uintptr_t>(bytes);
        const auto start = reinterpret_cast<std::uintptr_t>(piece);
        const bool inPiece = from >= start && from + count <= start + pieceLength;
        for (std::size_t k = 0; k < count; ++k) {
            const long at = inPiece ? static_cast<long>(pieceAt + (from - start) + k) : kEscaped;
            items.push_back({Item::Data, bytes[k], 0, at, {}});
        }
    }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        items.push_back({Item::Negotiation, verb, option, 0, {}});
    }
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override {
        items.push_back({Item::Subnegotiation, option, 0, 0, payload});
    }
};

std::uint32_t Next(std::uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return state >> 16;
}

// Feeds the stream in pieces: 0 whole, 1 a byte at a time, else lengths drawn from seed.
void Check(const std::vector<std::uint8_t>& stream, const std::vector<Item>& want, int how, std::uint32_t seed) {
    TelnetDecoder decoder;
    Sink sink;
    std::uint32_t state = seed;
    const std::size_t most = 1 + (seed & 63);
    std::size_t at = 0;
    do {
        std::size_t length = how == 0 ? stream.size() : how == 1 ? 1 : Next(state) % (most + 1);
        if (length > stream.size() - at) length = stream.size() - at;
        sink.piece = stream.data() + at;
        sink.pieceLength = length;
        sink.pieceAt = at;
        decoder.Feed(stream.data() + at, length, sink);
        if (decoder.Held() > TelnetDecoder::kMaxSubnegotiation) Fail("a subnegotiation held past the bound", at);
        at += length;
    } while (at < stream.size());
    const std::vector<Item>& got = sink.items;
    for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
        if (!(got[k] == want[k])) Fail("the decoder's item differs from the model's", k);
        if (got[k].kind == Item::Subnegotiation && got[k].payload.size() > TelnetDecoder::kMaxSubnegotiation)
            Fail("a subnegotiation longer than the bound reported", k);
        if (got[k].kind != Item::Data) continue;
        if (want[k].at == kEscaped) {
            // The 0xFF of a doubled IAC: from outside the input, or from the pair itself.
            if (got[k].at != kEscaped && (got[k].at < 1 || stream[static_cast<std::size_t>(got[k].at)] != IAC))
                Fail("a doubled IAC's 0xFF taken from elsewhere in the stream", k);
        } else if (got[k].at != want[k].at) {
            Fail("a data byte handed over from a protocol position of the stream", k);
        }
    }
    if (got.size() != want.size()) Fail(got.size() < want.size() ? "items missing" : "items the model has not", got.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 1) return -1;
    const std::uint8_t control = Data[0];
    const std::vector<std::uint8_t> once(Data + 1, Data + Size);
    std::vector<std::uint8_t> stream;
    for (int r = 0; r <= (control >> 5); ++r) stream.insert(stream.end(), once.begin(), once.end());

    const std::vector<Item> want = Model(stream, TelnetDecoder::kMaxSubnegotiation);
    for (const Item& item : want) {
        if (item.kind == Item::Data && item.at != kEscaped && stream[static_cast<std::size_t>(item.at)] != item.a)
            Fail("the model's own data byte misplaced", 0);
    }
    Check(stream, want, 0, control);
    Check(stream, want, 1, control);
    Check(stream, want, 2, control);
    Check(stream, want, 2, control * 2654435761u + static_cast<std::uint32_t>(Size));
    return 0;
}
