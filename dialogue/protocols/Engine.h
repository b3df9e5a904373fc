// What every file-transfer protocol is: an engine without I/O. The caller hands it the bytes
// the other side sent and the time, and takes the bytes it has to send; the engine never reads
// a clock or a port itself, so a scripted peer, a fuzzer and the port's driver (Driver.h) run
// the very same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace flashmon::protocols {

// Milliseconds on the caller's steady clock.
using TMs = std::int64_t;

// How a transfer ended. Only Completed means the other side took (or we took) every byte.
enum class TOutcome : std::uint8_t {
    Running,
    Completed,
    Stopped,        // the user stopped it; the other side was told (CAN CAN, or an error packet)
    PeerCancelled,  // the other side cancelled
    TimedOut,       // the other side went quiet past the protocol's time-out
    Failed,         // retries used up, a broken sequence, a write that failed, or bad input
    Mismatch,       // sent whole, but the board's check of what it holds differs
};

const char* OutcomeName(TOutcome Outcome);

class TEngine {
public:
    virtual ~TEngine() = default;
    // The transfer begins at Now (a sender may wait for the receiver's start character; a
    // receiver sends its own).
    virtual void Start(TMs Now) = 0;
    // Bytes the other side sent, as they came.
    virtual void Input(std::string_view Bytes, TMs Now) = 0;
    // Time passed: time-outs, resends and pacing. Call it every few milliseconds.
    virtual void Tick(TMs Now) = 0;
    // The user stops the transfer: the other side is told as the protocol says, and the engine
    // ends Stopped once that has been handed out.
    virtual void Stop(TMs Now) = 0;

    // What is to be written now, in order; the caller writes it all before its next call.
    std::string TakeOutput() { return std::exchange(FOutput, {}); }
    bool HasOutput() const { return !FOutput.empty(); }
    TOutcome Outcome() const { return FOutcome; }
    bool Running() const { return FOutcome == TOutcome::Running; }
    // Why it ended, in the user's terms (empty while running, and for some completions).
    const std::string& Message() const { return FMessage; }
    // Payload bytes acknowledged (sent) or taken (received) so far, and the total when known
    // (-1: unknown, as for an XMODEM receive).
    std::int64_t Done() const { return FDone; }
    std::int64_t Total() const { return FTotal; }
    // Blocks or packets sent again, for the report.
    int Resends() const { return FResends; }

protected:
    void Send(std::string_view Bytes) { FOutput.append(Bytes); }
    void Send(char Byte) { FOutput.push_back(Byte); }
    void End(TOutcome Outcome, std::string Message) {
        if (FOutcome != TOutcome::Running) return;
        FOutcome = Outcome;
        FMessage = std::move(Message);
    }

    std::string FOutput;
    TOutcome FOutcome = TOutcome::Running;
    std::string FMessage;
    std::int64_t FDone = 0;
    std::int64_t FTotal = -1;
    int FResends = 0;
};

}  // namespace flashmon::protocols
