// XMODEM and YMODEM, both directions. The sender takes 128-byte blocks with the 8-bit sum or
// CRC-16 as the receiver asks ('NAK' or 'C' to start), or 1K blocks (XMODEM-1K and YMODEM);
// YMODEM adds the header block with the file's name and size before the data and an empty one
// after it (Ymodem.cpp). The receiver hands each block's bytes to a sink.
#pragma once

#include <functional>
#include <string>

#include "Engine.h"

namespace flashmon::protocols {

namespace xmodem {
constexpr char SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC = 'C', SUB = 0x1A;
}

enum class TXmodemKind : std::uint8_t {
    Checksum,  // 128-byte blocks, the 8-bit sum (a receiver that asks for CRC gets it all the same)
    Crc,       // 128-byte blocks, CRC-16
    OneK,      // 1024-byte blocks, CRC-16 (128-byte blocks if the receiver asks for the sum)
    Ymodem,    // batch of one file: header block, 1024-byte blocks, CRC-16
};

// The protocol's times, in milliseconds; tests shorten them.
struct TXmodemTimes {
    TMs StartWait = 60000;  // for the receiver's first 'C' or NAK, or the sender's first block
    TMs AckWait = 10000;    // for the answer to a block or EOT
    TMs CharWait = 1000;    // between the bytes of one block, receiving
    TMs StartEvery = 3000;  // the receiver's 'C' (or NAK) repeated this often until a block comes
    int Retries = 10;       // tries of one block (or EOT) before the transfer fails
    // EOT is sent again sooner: a receiver that waits for a second EOT answers it at once.
    TMs EotWait = 2000;
};

class TXmodemSender : public TEngine {
public:
    // Name and ModeTime are for the YMODEM header only.
    TXmodemSender(TXmodemKind Kind, std::string Data, std::string Name = {}, TXmodemTimes Times = {});
    void Start(TMs Now) override;
    void Input(std::string_view Bytes, TMs Now) override;
    void Tick(TMs Now) override;
    void Stop(TMs Now) override;
    // The block size the last data block went out with (128 or 1024).
    int BlockSize() const { return FBlockSize; }
    bool UsesCrc() const { return FCrc; }

private:
    enum class TState : std::uint8_t {
        AwaitStart,      // the receiver's 'C' or NAK
        AwaitHeaderAck,  // YMODEM: block 0 sent
        AwaitDataStart,  // YMODEM: block 0 acknowledged, the 'C' for block 1
        AwaitBlockAck,
        AwaitEotAck,
        AwaitCloseStart,  // YMODEM: the 'C' for the empty header
        AwaitCloseAck,
        Ended,
    };
    void SendBlock(TMs Now);
    void SendCurrent(TMs Now);  // the block (or EOT) being tried, again
    void Answer(char Byte, TMs Now);
    void Fail(TOutcome Outcome, std::string Message);
    void StartData(TMs Now);
    std::string Block(std::uint8_t Number, std::string_view Payload, int Size) const;

    TXmodemKind FKind;
    std::string FData;
    std::string FName;
    TXmodemTimes FTimes;
    TState FState = TState::AwaitStart;
    bool FCrc = false;
    int FBlockSize = 128;
    std::uint8_t FNumber = 1;
    std::size_t FOffset = 0;    // of the block being tried
    std::size_t FLength = 0;    // its payload bytes
    std::string FCurrent;       // the bytes of the block (or EOT) being tried
    int FTries = 0;
    TMs FSince = 0;             // when the state began or the block last went out
    TMs FStarted = 0;
    int FCans = 0;              // CANs in a row from the receiver
    bool FEotNakSeen = false;
};

class TXmodemReceiver : public TEngine {
public:
    // What the sender said of its file (YMODEM's header); Size -1 when not said.
    struct TFileInfo {
        std::string Name;
        std::int64_t Size = -1;
    };
    // Each accepted block's bytes go to Sink in order (a YMODEM file's last block cut to its
    // size); Sink returns false when they could not be kept, which cancels the transfer.
    using TSink = std::function<bool(std::string_view)>;
    TXmodemReceiver(TXmodemKind Kind, TSink Sink, TXmodemTimes Times = {});
    void Start(TMs Now) override;
    void Input(std::string_view Bytes, TMs Now) override;
    void Tick(TMs Now) override;
    void Stop(TMs Now) override;
    const TFileInfo& File() const { return FFile; }

private:
    void TakeBlock(TMs Now);
    void TakeEot(TMs Now);
    void Reject(TMs Now, const char* Why);
    void Cancel(TOutcome Outcome, std::string Message);
    void AskStart(TMs Now);

    TXmodemKind FKind;
    TSink FSink;
    TXmodemTimes FTimes;
    bool FCrc = true;
    bool FYmodem = false;
    bool FHeaderDone = false;  // YMODEM: the file's header was taken
    bool FClosing = false;     // YMODEM: EOT acknowledged, the closing header awaited
    bool FEotOnce = false;     // YMODEM: the first EOT was answered with NAK
    bool FAsking = true;       // 'C' (or NAK) repeated until the next block comes
    bool FPurging = false;     // a bad block's rest is let pass; NAK once the line is quiet
    std::string FLastWhy;
    std::uint8_t FExpected = 1;
    std::string FBlock;        // the block being received, its first byte included
    std::size_t FBlockWants = 0;
    TMs FLastByte = 0;
    TMs FLastAsk = 0;
    TMs FBegan = 0;
    int FAsks = 0;
    int FErrors = 0;
    int FCans = 0;
    std::int64_t FLeft = -1;   // YMODEM: bytes of the file still to come
    TFileInfo FFile;
};

}  // namespace flashmon::protocols
