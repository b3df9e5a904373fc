// The Telnet framing on its own: escaping, and a decoder that gives the same result however
// the stream is cut into reads.
#include <gtest/gtest.h>

#include <string>

#include "device/net/NetUrl.h"
#include "device/net/Telnet.h"

namespace flashmon::device::net {
namespace {

// Everything the decoder found, as one readable transcript.
class Transcript : public TelnetSink {
public:
    std::string text;
    Bytes data;
    void Data(const std::uint8_t* bytes, std::size_t count) override {
        data.insert(data.end(), bytes, bytes + count);
        // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string as an
        // overlapping copy (-Wrestrict).
        text += 'D';
        text += std::to_string(count);
        text += ';';  // runs merge below
    }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        text += 'N';
        text += std::to_string(verb);
        text += ',';
        text += std::to_string(option);
        text += ';';
    }
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override {
        text += 'S';
        text += std::to_string(option);
        text += ':';
        for (auto b : payload) text += std::to_string(b) + ",";
        text += ";";
    }
    // The transcript with consecutive data runs merged, so that cuts do not show.
    std::string Events() const {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t end = text.find(';', i);
            std::string item = text.substr(i, end - i);
            if (item[0] != 'D') {
                out += item;
            } else if (out.empty() || out.back() != 'D') {
                out += 'D';
            }
            i = end + 1;
        }
        return out;
    }
};

TEST(TelnetCodec, DataBytes0xFFAreDoubledAndComPortCommandsEscapeTheirValues) {
    Bytes out;
    const Bytes data {0x00, 0xFF, 0x41, 0xFF, 0xFF};
    AppendEscaped(out, data.data(), data.size());
    EXPECT_EQ(out, (Bytes {0x00, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0xFF}));

    out.clear();
    // A rate of 0x0000FFFF bytes/s carries two 0xFF value bytes.
    AppendComPort(out, comport::kSetBaudRate, {0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(out, (Bytes {255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}));
}

TEST(TelnetCodec, AStreamCutAnywhereDecodesAsWhole) {
    // Data with escaped IACs, a negotiation, a modem-state notification whose value is 0xFF
    // (escaped inside the subnegotiation), a NOP, and more data.
    const Bytes stream {'a', 255, 255, 'b', 255, 253, 44, 255, 250, 44, 107, 255, 255, 255, 240,
                        'c', 255, 241, 0xFF, 0xFF, 'd'};
    Transcript whole;
    TelnetDecoder().Feed(stream.data(), stream.size(), whole);
    EXPECT_EQ(whole.data, (Bytes {'a', 0xFF, 'b', 'c', 0xFF, 'd'}));
    EXPECT_EQ(whole.Events(), "DN253,44S44:107,255,D");

    // Every way to cut it in two, and in single bytes.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Transcript parts;
        TelnetDecoder d;
        d.Feed(stream.data(), cut, parts);
        d.Feed(stream.data() + cut, stream.size() - cut, parts);
        EXPECT_EQ(parts.data, whole.data) << "cut at " << cut;
        EXPECT_EQ(parts.Events(), whole.Events()) << "cut at " << cut;
    }
    Transcript bytes;
    TelnetDecoder d;
    for (std::uint8_t b : stream) d.Feed(&b, 1, bytes);
    EXPECT_EQ(bytes.data, whole.data);
    EXPECT_EQ(bytes.Events(), whole.Events());
}

TEST(TelnetCodec, AnOverlongSubnegotiationIsDroppedAndDataAfterItSurvives) {
    Bytes stream {255, 250, 44, 107};
    stream.insert(stream.end(), 2000, 0x10);
    stream.insert(stream.end(), {255, 240, 'o', 'k'});
    Transcript t;
    TelnetDecoder().Feed(stream.data(), stream.size(), t);
    EXPECT_EQ(t.Events(), "D");
    EXPECT_EQ(t.data, (Bytes {'o', 'k'}));
}

// A subnegotiation the server never ends: an IAC followed by a command other than SE (or a
// doubled IAC) drops what it held, and the command counts as one. Nothing of it is data.
TEST(TelnetCodec, ACommandInsideASubnegotiationEndsItAndIsHandled) {
    struct Case {
        const char* what;
        Bytes stream;
        std::string events;
        Bytes data;
    };
    Bytes atBound {255, 250, 44, 107};
    atBound.insert(atBound.end(), TelnetDecoder::kMaxSubnegotiation - 1, 0x10);
    atBound.insert(atBound.end(), {255, 255, 255, 240, 'o', 'k'});
    const Case cases[] = {
        {"a negotiation", {255, 250, 44, 107, 255, 253, 1, 'X'}, "N253,1D", {'X'}},
        {"a negotiation of option 255", {255, 250, 44, 107, 255, 251, 255, 'X'}, "N251,255D", {'X'}},
        {"right after the option", {255, 250, 44, 255, 254, 3, 'X', 'Y'}, "N254,3D", {'X', 'Y'}},
        {"a NOP", {255, 250, 44, 107, 7, 255, 241, 'X'}, "D", {'X'}},
        {"a new subnegotiation", {255, 250, 44, 107, 255, 250, 44, 106, 1, 255, 240, 'X'}, "S44:106,1,D", {'X'}},
        {"after a doubled IAC", {255, 250, 44, 107, 255, 255, 255, 252, 0, 'X'}, "N252,0D", {'X'}},
        // The last kept byte is the bound's; a doubled IAC past it drops the message too.
        {"a doubled IAC past the bound", atBound, "D", {'o', 'k'}},
    };
    for (const Case& c : cases) {
        Transcript whole;
        TelnetDecoder().Feed(c.stream.data(), c.stream.size(), whole);
        EXPECT_EQ(whole.Events(), c.events) << c.what;
        EXPECT_EQ(whole.data, c.data) << c.what;
        Transcript bytes;
        TelnetDecoder d;
        for (std::uint8_t b : c.stream) d.Feed(&b, 1, bytes);
        EXPECT_EQ(bytes.Events(), c.events) << c.what << ", a byte at a time";
        EXPECT_EQ(bytes.data, c.data) << c.what << ", a byte at a time";
    }
}

TEST(NetUrls, WellFormedNamesAndTheRest) {
    struct Case {
        const char* name;
        bool ok;
        bool rfc2217;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"rfc2217://lab-host:2000", true, true, "lab-host", "2000"},
        {"RFC2217://10.0.0.5:7001/", true, true, "10.0.0.5", "7001"},
        {"socket://127.0.0.1:4001", true, false, "127.0.0.1", "4001"},
        {"rfc2217://[::1]:2217?ign_set_control", true, true, "::1", "2217"},
        {"rfc2217://host", false, false, "", ""},
        {"rfc2217://:2000", false, false, "", ""},
        {"socket://host:0", false, false, "", ""},
        {"socket://host:65536", false, false, "", ""},
        {"socket://host:12ab", false, false, "", ""},
        {"rfc2217://::1:2000", false, false, "", ""},
        {"/dev/ttyUSB0", false, false, "", ""},
    };
    for (const Case& c : cases) {
        const auto url = ParseNetUrl(c.name);
        ASSERT_EQ(url.has_value(), c.ok) << c.name;
        if (!url) continue;
        EXPECT_EQ(url->rfc2217, c.rfc2217) << c.name;
        EXPECT_EQ(url->host, c.host) << c.name;
        EXPECT_EQ(url->port, c.port) << c.name;
    }
    EXPECT_TRUE(LooksLikeNetUrl("rfc2217://host"));
    EXPECT_FALSE(LooksLikeNetUrl("COM1"));
}

}  // namespace
}  // namespace flashmon::device::net
