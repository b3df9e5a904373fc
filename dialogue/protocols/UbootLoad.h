// The U-Boot load dialogue as one engine: stop the autoboot countdown or meet the prompt,
// type the load command (loadx, loady, loadb or loads at an address), run the transfer's own
// engine, then type `crc32 ADDR SIZE` and compare the board's `==> xxxxxxxx` with the CRC-32
// of the bytes sent: Completed when they match, Mismatch when not. Optionally one more
// command after a match. What the board prints outside the transfer is kept for the face.
#pragma once

#include <memory>
#include <string>

#include "Engine.h"

namespace flashmon::protocols {

struct TUbootOptions {
    std::string Load = "loady";  // loadx, loady, loadb or loads
    std::uint32_t Address = 0x41000000;
    std::string Then;            // typed after a match; empty: nothing
    std::string Prompt = "=> ";
    TMs PromptWait = 60000;      // for the prompt at the start (a board still booting)
    TMs AnswerWait = 10000;      // for each answer after that
};

class TUbootLoad : public TEngine {
public:
    // Transfer sends Data (the same bytes the CRC-32 is taken of).
    TUbootLoad(TUbootOptions Options, std::unique_ptr<TEngine> Transfer, std::string_view Data);
    void Start(TMs Now) override;
    void Input(std::string_view Bytes, TMs Now) override;
    void Tick(TMs Now) override;
    void Stop(TMs Now) override;
    // What the board printed outside the transfer, since the last call.
    std::string TakeConsole() { return std::exchange(FConsole, {}); }
    std::uint32_t Crc() const { return FCrc; }
    // The board's crc32, once read.
    const std::string& BoardCrc() const { return FBoardCrc; }

private:
    enum class TState : std::uint8_t { AwaitPrompt, AwaitReady, Transfer, AwaitPromptAfter, AwaitCrc, AwaitThen, Ended };
    void Type(const std::string& Line, TMs Now);
    void Fail(TOutcome Outcome, std::string Message);
    void Step(TMs Now);
    void PumpTransfer();

    TUbootOptions FOptions;
    std::unique_ptr<TEngine> FTransfer;
    std::uint32_t FCrc;
    std::size_t FSize;
    TState FState = TState::AwaitPrompt;
    std::string FSeen;     // the board's text in the current state
    std::string FConsole;
    std::string FBoardCrc;
    TMs FSince = 0;
    TMs FLastPoke = 0;
};

}  // namespace flashmon::protocols
