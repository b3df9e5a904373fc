// A hostile board's Kermit packets through the packet reader, fed whole. A scan written from
// the packet format finds the packets at once: at each SOH, a LEN of 3 to 94 whose span holds
// no other SOH and ends within the input, with a valid 1-character check, is a packet, and the
// scan goes on after it; anything else goes on at the next SOH. The reader must report exactly
// those packets, with their sequence, type and data, in order. Then the same bytes go to the
// sender as the receiver's answers: whatever they are, its data packets carry the file's bytes
// in order, and it completes only after an answer to each of its packets.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kermit.h"

using namespace flashmon::protocols;

namespace {

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "oracle: %s\n", What);
    std::abort();
}

struct TFound {
    int Seq;
    char Type;
    std::string Data;
};

std::vector<TFound> Scan(const std::string& In) {
    std::vector<TFound> found;
    std::size_t at = In.find('\x01');
    while (at != std::string::npos) {
        std::size_t next = In.find('\x01', at + 1);
        if (at + 1 < In.size()) {
            const int len = static_cast<unsigned char>(In[at + 1]) - 32;
            const std::size_t end = at + 2 + static_cast<std::size_t>(len > 0 ? len : 0);
            if (len >= 3 && len <= 94 && end <= In.size() && (next == std::string::npos || next >= end)) {
                const std::string body = In.substr(at + 1, static_cast<std::size_t>(len));  // LEN .. DATA
                unsigned s = 0;
                for (unsigned char c : body) s += c;
                const char check = static_cast<char>(((s + ((s & 0xC0) >> 6)) & 63) + 32);
                const int seq = static_cast<unsigned char>(In[at + 2]) - 32;
                if (In[end - 1] == check && seq >= 0 && seq <= 63) {
                    found.push_back({seq, In[at + 3], In.substr(at + 4, static_cast<std::size_t>(len) - 3)});
                    next = In.find('\x01', end);
                }
            }
        }
        at = next;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string in(reinterpret_cast<const char*>(Data), Size);
    kermit::TPacketReader reader;
    std::vector<kermit::TPacket> got;
    for (const char c : in) {
        const auto result = reader.Take(c);
        if (result.Packet) got.push_back(*result.Packet);
    }
    const auto want = Scan(in);
    if (got.size() != want.size()) Fail("a different number of packets than the scan");
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].Seq != want[i].Seq || got[i].Type != want[i].Type || got[i].Data != want[i].Data)
            Fail("a packet differs from the scan's");

    std::string file(200, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 37);
    TKermitSender sender(file, "f");
    sender.Start(0);
    std::string written = sender.TakeOutput();
    std::size_t yes = 0;
    for (const auto& p : want) yes += p.Type == 'Y' || p.Type == 'N';  // a NAK of the next acknowledges
    TMs now = 0;
    for (std::size_t at = 0; at < in.size() && sender.Running(); at += 16) {
        sender.Input(std::string_view(in).substr(at, 16), now);
        sender.Tick(now += 700);
        written += sender.TakeOutput();
    }
    // The sender's own packets, read back by the scan: its D packets, each new one once,
    // decoded in order, are a prefix of the file.
    std::string sent;
    int lastSeq = -1;
    for (const auto& p : Scan(written)) {
        if (p.Type != 'D' || p.Seq == lastSeq) continue;
        lastSeq = p.Seq;
        sent += kermit::Decode(p.Data, sender.EighthBitPrefix());
    }
    if (file.compare(0, sent.size(), sent) != 0) Fail("the data packets are not the file's bytes in order");
    if (sender.Outcome() == TOutcome::Completed) {
        if (sent != file) Fail("completed without sending the whole file");
        if (yes < 5) Fail("completed without an answer to each packet");
    }
    return 0;
}
