// The file-transfer engines without any port: each against our own other side through a wire
// that loses, corrupts or cancels on cue, and against scripted bytes where the exact wire
// format matters. Time is simulated, so the protocols' time-outs run in no time.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Image.h"
#include "Kermit.h"
#include "SrecordText.h"
#include "UbootLoad.h"
#include "Xmodem.h"
#include "Ymodem.h"

namespace flashmon::protocols {
namespace {

using namespace xmodem;

// Where two byte strings first differ, to say so without printing kilobytes.
::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
    if (Got == Want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < Got.size() && at < Want.size() && Got[at] == Want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << Got.size() << " bytes, want " << Want.size()
                                         << "; first difference at byte " << at;
}

std::string Pattern(std::size_t Size) {
    std::string data(Size, '\0');
    // Every byte value, control characters and the protocols' own among them.
    for (std::size_t i = 0; i < Size; ++i) data[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return data;
}

TEST(Checks, KnownVectors) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16Xmodem(check), 0x31C3);
    EXPECT_EQ(Crc32(check), 0xCBF43926u);
    EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
    EXPECT_EQ(Sum8(check), static_cast<std::uint8_t>(0x1DD));
    // Kermit's type 3 is CRC-16/KERMIT (0x2189), as three 4/6/6-bit characters.
    EXPECT_EQ(KermitCheck(check, 3), std::string({char(32 + 0x2), char(32 + 0x06), char(32 + 0x09)}));
    // Type 1 folds the sum's top two bits in: 0x1DD -> (0xDD + 3) & 63 = 0x20.
    EXPECT_EQ(KermitCheck(check, 1), std::string(1, char(32 + 0x20)));
}

// A chunk of output from one side, as the wire hands it to the other: a filter may drop it,
// change it or add to it. Index counts that side's chunks from 0.
using TFilter = std::function<std::string(const std::string& Chunk, int Index)>;

struct TRun {
    TOutcome Sender = TOutcome::Running;
    TOutcome Receiver = TOutcome::Running;
    std::string SenderMessage, ReceiverMessage;
    TMs Took = 0;
};

// Both engines in lock-step on a simulated clock, 10 ms a turn, for at most Limit.
TRun Pair(TEngine& Sender, TEngine& Receiver, const TFilter& ToReceiver = {}, const TFilter& ToSender = {},
          TMs Limit = 600000) {
    TMs now = 0;
    int sent = 0, answered = 0;
    Receiver.Start(now);
    Sender.Start(now);
    while ((Sender.Running() || Receiver.Running()) && now < Limit) {
        if (Sender.HasOutput()) {
            std::string chunk = Sender.TakeOutput();
            if (ToReceiver) chunk = ToReceiver(chunk, sent);
            ++sent;
            if (Receiver.Running() && !chunk.empty()) Receiver.Input(chunk, now);
        }
        if (Receiver.HasOutput()) {
            std::string chunk = Receiver.TakeOutput();
            if (ToSender) chunk = ToSender(chunk, answered);
            ++answered;
            if (Sender.Running() && !chunk.empty()) Sender.Input(chunk, now);
        }
        now += 10;
        if (Sender.Running()) Sender.Tick(now);
        if (Receiver.Running()) Receiver.Tick(now);
    }
    return {Sender.Outcome(), Receiver.Outcome(), Sender.Message(), Receiver.Message(), now};
}

// Chunk with one bit pattern flipped at At (when it is that long).
std::string Flip(std::string Chunk, std::size_t At, int Bits) {
    if (At < Chunk.size()) Chunk.at(At) = static_cast<char>(Chunk.at(At) ^ Bits);
    return Chunk;
}

// The sender's chunks that are data blocks, counted from 0 (the start and answers excluded).
TFilter OnBlock(int Which, std::function<std::string(std::string)> Change) {
    auto seen = std::make_shared<int>(0);
    return [=](const std::string& Chunk, int) -> std::string {
        const bool block = Chunk.size() > 3 && (Chunk.front() == SOH || Chunk.front() == STX) && Chunk[1] != 0;
        if (!block) return Chunk;
        return (*seen)++ == Which ? Change(Chunk) : Chunk;
    };
}

struct TXCase {
    const char* Name;
    TXmodemKind Kind;
    std::size_t Size;
    TFilter ToReceiver;
    TFilter ToSender;
    TOutcome SenderEnds;
    TOutcome ReceiverEnds;
    bool DataExact;  // the receiver kept exactly what was sent (padding aside)
};

TEST(Xmodem, SenderAndReceiverThroughAFaultyWire) {
    const auto dropAck = [](int Which) {
        return [Which](std::string Chunk, int Index) { return Index == Which && Chunk == std::string(1, ACK) ? std::string() : Chunk; };
    };
    const TXCase cases[] = {
        {"checksum, clean", TXmodemKind::Checksum, 1000, {}, {}, TOutcome::Completed, TOutcome::Completed, true},
        {"crc, clean", TXmodemKind::Crc, 129, {}, {}, TOutcome::Completed, TOutcome::Completed, true},
        {"1k, clean", TXmodemKind::OneK, 5000, {}, {}, TOutcome::Completed, TOutcome::Completed, true},
        {"ymodem, clean", TXmodemKind::Ymodem, 3000, {}, {}, TOutcome::Completed, TOutcome::Completed, true},
        {"ymodem, empty file", TXmodemKind::Ymodem, 0, {}, {}, TOutcome::Completed, TOutcome::Completed, true},
        {"lost ACK: the block again, kept once", TXmodemKind::Crc, 1000, {}, dropAck(3), TOutcome::Completed,
         TOutcome::Completed, true},
        {"ymodem, lost ACK of the header", TXmodemKind::Ymodem, 2000, {}, dropAck(1), TOutcome::Completed,
         TOutcome::Completed, true},
        {"corrupt data byte: NAK and resend", TXmodemKind::OneK, 4000,
         OnBlock(1, [](std::string C) { return Flip(C, 100, 0x40); }), {}, TOutcome::Completed, TOutcome::Completed, true},
        {"broken block number", TXmodemKind::Checksum, 600,
         OnBlock(2, [](std::string C) { return Flip(C, 2, 1); }), {}, TOutcome::Completed, TOutcome::Completed, true},
        {"block cut short", TXmodemKind::Crc, 600, OnBlock(0, [](std::string C) { return C.substr(0, 50); }), {},
         TOutcome::Completed, TOutcome::Completed, true},
        {"block lost whole", TXmodemKind::OneK, 3000, OnBlock(1, [](std::string) { return std::string(); }), {},
         TOutcome::Completed, TOutcome::Completed, true},
        {"receiver cancels mid-way", TXmodemKind::Crc, 2000, {},
         [](std::string C, int Index) { return Index == 5 ? std::string(2, CAN) : C; }, TOutcome::PeerCancelled,
         TOutcome::Running, false},
        {"every block corrupt: the receiver gives up", TXmodemKind::Crc, 600,
         [](std::string C, int) { return C.size() > 100 ? Flip(C, 50, 1) : C; }, {}, TOutcome::PeerCancelled,
         TOutcome::Failed, false},
        {"receiver goes deaf after block 2", TXmodemKind::OneK, 5000,
         OnBlock(2, [](std::string) { return std::string(); }),
         [](std::string C, int Index) { return Index >= 3 ? std::string() : C; }, TOutcome::TimedOut,
         TOutcome::Running, false},
    };
    for (const TXCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string data = Pattern(c.Size);
        TXmodemSender sender(c.Kind, data, "/some/where/image.bin");
        std::string kept;
        TXmodemReceiver receiver(c.Kind, [&kept](std::string_view B) { kept.append(B); return true; });
        // A receiver left running (it saw the cancel or nothing) is told nothing more.
        const TRun run = Pair(sender, receiver, c.ToReceiver, c.ToSender);
        EXPECT_EQ(run.Sender, c.SenderEnds) << run.SenderMessage;
        if (c.ReceiverEnds != TOutcome::Running) {
            EXPECT_EQ(run.Receiver, c.ReceiverEnds) << run.ReceiverMessage;
        }
        if (run.Sender != TOutcome::Completed) {
            EXPECT_FALSE(run.SenderMessage.empty());
        }
        if (c.DataExact) {
            ASSERT_GE(kept.size(), data.size());
            EXPECT_TRUE(SameBytes(kept.substr(0, data.size()), data));
            if (c.Kind == TXmodemKind::Ymodem) {
                EXPECT_EQ(kept.size(), data.size()) << "YMODEM cuts the padding by the size";
                EXPECT_EQ(receiver.File().Name, "image.bin");
            } else {
                EXPECT_EQ(kept.find_first_not_of(SUB, data.size()), std::string::npos) << "padding is SUB";
            }
        }
    }
}

TEST(Xmodem, WireFormat) {
    // A checksum receiver (NAK) gets a 128-byte SOH block with the sum, padded with SUB.
    TXmodemSender sender(TXmodemKind::OneK, "AB");
    sender.Start(0);
    EXPECT_FALSE(sender.HasOutput()) << "nothing before the receiver asks";
    sender.Input(std::string(1, NAK), 0);
    std::string expected = {SOH, 1, char(0xFE), 'A', 'B'};
    expected.append(126, SUB);
    expected.push_back(static_cast<char>(Sum8(expected.substr(3))));
    EXPECT_EQ(sender.TakeOutput(), expected);
    sender.Input(std::string(1, ACK), 10);
    EXPECT_EQ(sender.TakeOutput(), std::string(1, EOT));
    sender.Input(std::string(1, ACK), 20);
    EXPECT_EQ(sender.Outcome(), TOutcome::Completed);

    // Start characters that waited on the line together start the transfer once: the block
    // goes out once, and the next ACK is block 1's.
    TXmodemSender queued(TXmodemKind::Checksum, std::string(300, 'q'));
    queued.Start(0);
    queued.Input(std::string(3, NAK), 0);
    EXPECT_EQ(queued.TakeOutput().size(), 3u + 128 + 1);
    queued.Input(std::string(1, ACK), 10);
    EXPECT_EQ(queued.Done(), 128);
    EXPECT_EQ(queued.Resends(), 0);

    // YMODEM: block 0 is "name NUL size", NUL-padded, CRC; EOT is sent again after its NAK;
    // the batch closes with an empty block 0.
    TXmodemSender ymodem(TXmodemKind::Ymodem, std::string(2000, 'x'), "dir/u-boot.img");
    ymodem.Start(0);
    ymodem.Input("C", 0);
    const std::string header = ymodem.TakeOutput();
    ASSERT_EQ(header.size(), 3u + 128 + 2);
    EXPECT_EQ(header.substr(0, 3), std::string({SOH, 0, char(0xFF)}));
    EXPECT_EQ(header.substr(3, 19), std::string("u-boot.img\0" "2000\0", 16) + std::string(3, '\0'));
    ymodem.Input(std::string(1, ACK) + "C", 10);
    EXPECT_EQ(ymodem.TakeOutput()[0], STX);
    ymodem.Input(std::string(1, ACK), 20);
    EXPECT_EQ(ymodem.TakeOutput()[0], STX) << "976 bytes left: still a 1K block";
    ymodem.Input(std::string(1, ACK), 30);
    EXPECT_EQ(ymodem.TakeOutput(), std::string(1, EOT));
    ymodem.Input(std::string(1, NAK), 40);
    EXPECT_EQ(ymodem.TakeOutput(), std::string(1, EOT));
    EXPECT_EQ(ymodem.Resends(), 0) << "the first NAK of EOT is the protocol, not a fault";
    ymodem.Input(std::string(1, ACK) + "C", 50);
    const std::string close = ymodem.TakeOutput();
    EXPECT_EQ(close.substr(0, 3 + 128), std::string({SOH, 0, char(0xFF)}) + std::string(128, '\0'));
    EXPECT_TRUE(ymodem.Running());
    ymodem.Input(std::string(1, ACK), 60);
    EXPECT_EQ(ymodem.Outcome(), TOutcome::Completed);
}

TEST(Xmodem, EndingsThatAreNotCompletions) {
    // No receiver: the start wait ends it, with CANs on the wire.
    TXmodemSender sender(TXmodemKind::Crc, "data");
    sender.Start(0);
    sender.Tick(59990);
    EXPECT_TRUE(sender.Running());
    sender.Tick(60000);
    EXPECT_EQ(sender.Outcome(), TOutcome::TimedOut);
    EXPECT_NE(sender.TakeOutput().find(std::string(2, CAN)), std::string::npos);

    // The user stops: CAN CAN goes out, the ending is Stopped, not Completed.
    TXmodemSender stopped(TXmodemKind::Crc, Pattern(1000));
    stopped.Start(0);
    stopped.Input("C", 0);
    stopped.TakeOutput();
    stopped.Stop(5);
    EXPECT_EQ(stopped.Outcome(), TOutcome::Stopped);
    EXPECT_EQ(stopped.TakeOutput(), std::string(8, CAN));

    // Every block acknowledged but never the EOT: EOT again every 2 s, then an ending that says
    // the end went unanswered (the receiver holds every byte).
    TXmodemSender mute(TXmodemKind::Crc, "x");
    mute.Start(0);
    mute.Input("C", 0);
    mute.TakeOutput();
    mute.Input(std::string(1, ACK), 10);
    std::string eots;
    for (TMs t = 10; mute.Running() && t < 100000; t += 100) {
        mute.Tick(t);
        eots += mute.TakeOutput();
    }
    EXPECT_EQ(eots, std::string(10, EOT));
    EXPECT_EQ(mute.Outcome(), TOutcome::Completed);
    EXPECT_NE(mute.Message().find("EOT"), std::string::npos);

    // A receiver that never hears a sender: 'C' every 3 s, then NAK (the sum) after four, then
    // it gives up at the start wait.
    TXmodemReceiver receiver(TXmodemKind::Crc, {});
    receiver.Start(0);
    std::string asked;
    for (TMs t = 0; t <= 60000 && receiver.Running(); t += 100) {
        receiver.Tick(t);
        asked += receiver.TakeOutput();
    }
    EXPECT_EQ(receiver.Outcome(), TOutcome::TimedOut);
    EXPECT_EQ(asked.substr(0, 5), std::string("CCCC") + NAK);

    // A sender out of step (block 3 where 2 was due) is cancelled: the file would have a hole.
    TXmodemReceiver strict(TXmodemKind::Checksum, [](std::string_view) { return true; });
    strict.Start(0);
    strict.TakeOutput();
    auto block = [](std::uint8_t n) {
        std::string b = {SOH, char(n), char(255 - n)};
        b.append(128, 'z');
        b.push_back(static_cast<char>(Sum8(std::string(128, 'z'))));
        return b;
    };
    strict.Input(block(1), 10);
    EXPECT_EQ(strict.TakeOutput(), std::string(1, ACK));
    strict.Input(block(1), 20);
    EXPECT_EQ(strict.TakeOutput(), std::string(1, ACK)) << "a repeated block is acknowledged";
    EXPECT_EQ(strict.Done(), 128) << "and kept once";
    strict.Input(block(3), 30);
    EXPECT_EQ(strict.Outcome(), TOutcome::Failed);

    // A sink that cannot write cancels the transfer.
    TXmodemReceiver full(TXmodemKind::Checksum, [](std::string_view) { return false; });
    full.Start(0);
    full.Input(block(1), 10);
    EXPECT_EQ(full.Outcome(), TOutcome::Failed);
    EXPECT_NE(full.TakeOutput().find(std::string(2, CAN)), std::string::npos);
}

TEST(Ymodem, HeaderParsing) {
    struct {
        std::string Payload;
        bool Valid;
        std::string Name;
        std::int64_t Size;
    } const cases[] = {
        {std::string("a.bin\0" "123 14567 644\0", 20), true, "a.bin", 123},
        {std::string("a.bin\0" "77\0", 9), true, "a.bin", 77},
        {std::string("a.bin\0\0", 7), true, "a.bin", -1},
        {std::string("\0", 1), true, "", -1},
        {std::string("../etc/passwd\0" "1\0", 16), false, "", 0},
        {std::string("a.bin\0" "12x\0", 10), false, "", 0},
        {"no terminator", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Payload);
        const auto header = ymodem::ParseHeader(c.Payload);
        ASSERT_EQ(header.has_value(), c.Valid);
        if (!header) continue;
        EXPECT_EQ(header->Name, c.Name);
        EXPECT_EQ(header->Size, c.Size);
    }
}

// A Kermit receiver written from the protocol's description, independent of the sender's
// code: it checks each packet's type-1 check and sequence, undoes the prefixes, and answers.
struct TKermitModel {
    char Qbin = 0;  // the 8th-bit prefix it asks for
    std::string Received;
    std::string FileName;
    std::vector<char> Types;
    int Expected = 0;
    std::string Pending;
    bool Broke = false;

    static char C(int V) { return static_cast<char>(V + 32); }
    static std::string Frame(int Seq, char Type, const std::string& Data) {
        std::string body = {C(static_cast<int>(Data.size()) + 3), C(Seq), Type};
        body += Data;
        unsigned s = 0;
        for (char ch : body) s += static_cast<unsigned char>(ch);
        return std::string(1, '\x01') + body + C(static_cast<int>((s + ((s & 0xC0) >> 6)) & 63)) + '\r';
    }
    std::string Undo(const std::string& D) const {
        std::string out;
        for (std::size_t i = 0; i < D.size(); ++i) {
            unsigned high = 0;
            if (Qbin && D[i] == Qbin) { high = 0x80; ++i; }
            unsigned char ch = static_cast<unsigned char>(D[i]);
            if (ch == '#') {
                ch = static_cast<unsigned char>(D[++i]);
                if ((ch & 0x7F) != '#' && !(Qbin && (ch & 0x7F) == static_cast<unsigned char>(Qbin))) ch ^= 64;
            }
            out.push_back(static_cast<char>(ch | high));
        }
        return out;
    }
    // Returns the answer to what came.
    std::string Take(const std::string& Bytes) {
        std::string answers;
        Pending += Bytes;
        for (;;) {
            const auto start = Pending.find('\x01');
            if (start == std::string::npos || start + 2 > Pending.size()) break;
            const int len = static_cast<unsigned char>(Pending[start + 1]) - 32;
            if (start + 3 + static_cast<std::size_t>(len) > Pending.size()) break;
            // LEN counts what follows it, the check included.
            const std::string body = Pending.substr(start + 1, static_cast<std::size_t>(len));
            const char check = Pending[start + 1 + static_cast<std::size_t>(len)];
            Pending.erase(0, start + 2 + static_cast<std::size_t>(len));
            unsigned s = 0;
            for (char ch : body) s += static_cast<unsigned char>(ch);
            if (check != C(static_cast<int>((s + ((s & 0xC0) >> 6)) & 63))) { Broke = true; continue; }
            const int seq = static_cast<unsigned char>(body[1]) - 32;
            const char type = body[2];
            const std::string data = body.substr(3);
            if (seq != Expected) {
                answers += Frame(seq, 'Y', "");  // an old one again: acknowledge, keep nothing
                continue;
            }
            Types.push_back(type);
            std::string ackData;
            if (type == 'S') ackData = {C(90), C(3), C(0), '@', C('\r'), '#', Qbin ? Qbin : 'N', '1'};
            if (type == 'F') FileName = Undo(data);
            if (type == 'D') Received += Undo(data);
            if (type == 'E') Broke = true;
            answers += Frame(seq, 'Y', ackData);
            Expected = (Expected + 1) % 64;
        }
        return answers;
    }
};

struct TKermitRun {
    TOutcome Outcome;
    std::string Message;
};

// The sender against the model; Answer may lose or change the model's answers (Index counts them).
TKermitRun KermitAgainst(TKermitSender& Sender, TKermitModel& Model,
                         const std::function<std::string(std::string, int)>& Answer = {}) {
    Sender.Start(0);
    int index = 0;
    for (TMs now = 0; Sender.Running() && now < 600000; now += 10) {
        if (Sender.HasOutput()) {
            std::string reply = Model.Take(Sender.TakeOutput());
            if (Answer) reply = Answer(reply, index);
            ++index;
            if (!reply.empty()) Sender.Input(reply, now);
        }
        Sender.Tick(now);
    }
    Model.Take(Sender.TakeOutput());
    return {Sender.Outcome(), Sender.Message()};
}

TEST(Kermit, SendsWhatTheModelReceives) {
    struct {
        const char* Name;
        char Qbin;
        std::size_t Size;
        std::function<std::string(std::string, int)> Answer;
        TOutcome Ends;
    } const cases[] = {
        {"8-bit line", 0, 3000, {}, TOutcome::Completed},
        {"8th-bit prefix asked for", '&', 3000, {}, TOutcome::Completed},
        {"empty file", 0, 0, {}, TOutcome::Completed},
        {"lost acknowledgement", 0, 2000, [](std::string A, int I) { return I == 4 ? std::string() : A; },
         TOutcome::Completed},
        {"corrupt acknowledgement", 0, 2000,
         [](std::string A, int I) { return I == 6 && A.size() > 4 ? Flip(A, A.size() - 2, 1) : A; }, TOutcome::Completed},
        {"NAK of a data packet", 0, 2000,
         [](std::string A, int I) { if (I == 5) A = TKermitModel::Frame(5, 'N', "") + A; return A; }, TOutcome::Completed},
        {"receiver's error packet", 0, 2000,
         [](std::string A, int I) { return I == 5 ? TKermitModel::Frame(5, 'E', "out of memory") : A; },
         TOutcome::PeerCancelled},
        {"receiver goes quiet", 0, 2000, [](std::string A, int I) { return I >= 3 ? std::string() : A; },
         TOutcome::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string data = Pattern(c.Size);
        TKermitSender sender(data, "/tmp/u-boot.bin");
        TKermitModel model;
        model.Qbin = c.Qbin;
        const TKermitRun run = KermitAgainst(sender, model, c.Answer);
        EXPECT_EQ(run.Outcome, c.Ends) << run.Message;
        EXPECT_FALSE(model.Broke && run.Outcome == TOutcome::Completed) << "a packet failed the model's check";
        if (c.Ends == TOutcome::Completed) {
            EXPECT_TRUE(SameBytes(model.Received, data));
            EXPECT_EQ(model.FileName, "u-boot.bin");
            EXPECT_EQ(std::string(model.Types.begin(), model.Types.end()).front(), 'S');
            EXPECT_EQ(model.Types.back(), 'B');
        } else {
            EXPECT_NE(run.Message.find("bytes"), std::string::npos) << run.Message;
        }
        if (c.Ends == TOutcome::PeerCancelled) {
            EXPECT_NE(run.Message.find("out of memory"), std::string::npos);
        }
    }
    // The user stops: an error packet tells the receiver.
    TKermitSender sender(Pattern(5000), "x");
    TKermitModel model;
    sender.Start(0);
    sender.Input(model.Take(sender.TakeOutput()), 0);
    sender.Stop(10);
    EXPECT_EQ(sender.Outcome(), TOutcome::Stopped);
    model.Take(sender.TakeOutput());
    EXPECT_EQ(model.Types.back(), 'E');
}

TEST(Kermit, PacketReaderSkipsBrokenPackets) {
    kermit::TPacketReader reader;
    const std::string good = kermit::MakePacket(7, 'Y', "abc", 1);
    std::string bad = good;
    bad[4] ^= 1;
    int packets = 0, broken = 0;
    for (const std::string& piece : {std::string("noise\r"), bad, good, std::string("\x01\x7f"), good}) {
        for (const char ch : piece) {
            const auto r = reader.Take(ch);
            broken += r.Bad;
            if (r.Packet) {
                ++packets;
                EXPECT_EQ(r.Packet->Seq, 7);
                EXPECT_EQ(r.Packet->Data, "abc");
            }
        }
    }
    EXPECT_EQ(packets, 2);
    EXPECT_EQ(broken, 2);
}

TEST(Srecords, LinesAndTheirPacing) {
    // Short addresses take S1/S9, wide ones S3/S7; every line parses back to the same bytes.
    const auto low = SrecordLines(0x1000, "\x01\x02\x03");
    ASSERT_EQ(low.size(), 2u);
    EXPECT_EQ(low[0], "S1061000010203E3\r\n");
    EXPECT_EQ(low[1], "S9031000EC\r\n");
    const std::string data = Pattern(1000);
    std::string text;
    for (const auto& line : SrecordLines(0x41000000, data)) text += line;
    EXPECT_EQ(text.substr(0, 2), "S3");
    EXPECT_NE(text.find("S70541000000"), std::string::npos);
    const TImage back = ImageFromText(text);
    ASSERT_TRUE(back.Error.empty()) << back.Error;
    EXPECT_EQ(back.Address, 0x41000000u);
    EXPECT_TRUE(SameBytes(back.Bytes, data));

    // One line per gap: nothing more goes out until its time has come.
    TSrecordSender sender(0, Pattern(100), 20);
    sender.Start(0);
    EXPECT_EQ(sender.TakeOutput().substr(0, 2), "S1");
    sender.Tick(19);
    EXPECT_FALSE(sender.HasOutput());
    for (TMs t = 20; sender.Running(); t += 20) sender.Tick(t);
    EXPECT_EQ(sender.Outcome(), TOutcome::Completed);
    EXPECT_EQ(sender.Done(), 100);
}

// The U-Boot dialogue against a scripted board, S-records as the transfer (no answers needed).
TEST(UbootLoad, PromptLoadCrcVerdict) {
    const std::string data = "hello, board";
    char good[9];
    std::snprintf(good, sizeof good, "%08x", Crc32(data));
    struct {
        const char* Name;
        const char* Boots;      // what the board says first
        const char* LoadsSays;  // its answer to the load command
        std::string CrcSays;    // its answer to crc32
        TOutcome Ends;
    } const cases[] = {
        {"countdown stopped, crc matches", "Hit any key to stop autoboot:  2 ", "## Ready for S-Record download ...\r\n",
         std::string("crc32 for 41000000 ... 4100000b ==> ") + good + "\r\n=> ", TOutcome::Completed},
        {"at the prompt, crc differs", "\r\n=> ", "## Ready for S-Record download ...\r\n",
         "crc32 for 41000000 ... 4100000b ==> deadbeef\r\n=> ", TOutcome::Mismatch},
        {"no such command", "\r\n=> ", "Unknown command 'loads' - try 'help'\r\n=> ", "", TOutcome::Failed},
        {"silent board", "", "", "", TOutcome::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TUbootOptions options;
        options.Load = "loads";
        options.Then = "bootm 41000000";
        TUbootLoad load(options, std::make_unique<TSrecordSender>(0x41000000, data, 0), data);
        std::string typed;
        load.Start(0);
        TMs now = 0;
        auto say = [&](const std::string& Text) {
            load.Input(Text, now += 10);
            typed += load.TakeOutput();
        };
        say(c.Boots);
        if (std::string(c.Boots).find("autoboot") != std::string::npos) {
            EXPECT_NE(typed.find(' '), std::string::npos) << "the countdown is stopped with a key";
            say("\r\n=> ");
        }
        if (*c.Boots) {
            EXPECT_NE(typed.find("loads\r"), std::string::npos);
        }
        say(c.LoadsSays);
        for (int i = 0; i < 5 && load.Running(); ++i) {
            load.Tick(now += 10);
            typed += load.TakeOutput();
        }
        if (c.Ends == TOutcome::Completed || c.Ends == TOutcome::Mismatch) {
            EXPECT_NE(typed.find("S7"), std::string::npos) << "the records went out";
            say("## Total Size = 0x0000000c = 12 Bytes\r\n=> ");
            EXPECT_NE(typed.find("crc32 41000000 c\r"), std::string::npos);
            say(c.CrcSays);
        }
        for (TMs t = 0; t < 70000 && load.Running(); t += 500) load.Tick(now += 500);
        EXPECT_EQ(load.Outcome(), c.Ends) << load.Message();
        // The command after a match, only after a match (its prompt came in the crc32's read).
        EXPECT_EQ(typed.find("bootm 41000000\r") != std::string::npos, c.Ends == TOutcome::Completed);
        if (c.Ends == TOutcome::Mismatch) {
            EXPECT_NE(load.Message().find("deadbeef"), std::string::npos);
        }
    }
}

TEST(Image, RecordsBecomeOneRange) {
    struct {
        const char* Name;
        std::string Text;
        std::uint32_t Address;
        std::string Bytes;  // empty: refused
        const char* Says;
    } const cases[] = {
        {"S-records with a gap", "S0030000FC\nS1051000AABB85\nS1041004CC1B\nS9030000FC\n", 0x1000,
         "\xAA\xBB\xFF\xFF\xCC", nullptr},
        {"records out of order", "S1041004CC1B\r\nS1051000AABB85\r\n", 0x1000, "\xAA\xBB\xFF\xFF\xCC", nullptr},
        {"Intel HEX with an extended linear address", ":020000044100B9\n:03001000010203E7\n:00000001FF\n",
         0x41000010, "\x01\x02\x03", nullptr},
        {"bad checksum", "S1051000AABB84\n", 0, "", "Line 1"},
        {"overlap with other bytes", "S1051000AABB85\nS1041001CC1E\n", 0, "", "again with a different byte"},
        {"the same bytes twice are fine", "S1051000AABB85\nS1041001BB2F\n", 0x1000, "\xAA\xBB", nullptr},
        {"no data", "S0030000FC\nS9030000FC\n", 0, "", "no data"},
        {"span over 64 MiB", "S3060000000011E8\nS3061000000022C7\n", 0, "", "64 MiB"},
        {"not hex", "S1051000AAZZ85\n", 0, "", "not hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TImage image = ImageFromText(c.Text);
        if (c.Says) {
            EXPECT_NE(image.Error.find(c.Says), std::string::npos) << image.Error;
            continue;
        }
        EXPECT_TRUE(image.Error.empty()) << image.Error;
        EXPECT_EQ(image.Address, c.Address);
        EXPECT_EQ(image.Bytes, c.Bytes);
    }
    const TImage binary = ImageFromText(std::string("\x7f" "ELF\0\x01", 6));
    EXPECT_EQ(binary.Format, TImage::TFormat::Binary);
    EXPECT_EQ(binary.Bytes.size(), 6u);
}

}  // namespace
}  // namespace flashmon::protocols
