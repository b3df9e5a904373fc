/*
 * Walks a U-Boot console through a load and a check of what arrived. Input gathers the board's
 * text in FSeen; Step looks there for what the current state waits for, types the next command and
 * moves on. While the transfer runs, its own engine gets the bytes and the time, and PumpTransfer
 * carries its output and counts outward. Tick repeats the first key and ends a wait that has
 * lasted too long; once Fail has set Ended, Input and Tick do nothing.
 */
#include "UbootLoad.h"

#include <cstdio>

#include "Checks.h"

namespace flashmon::protocols {

namespace {
std::string Hex(std::uint32_t Value) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", Value);
    return text;
}
// The board's last words, for a message.
std::string Tail(const std::string& Text) {
    std::string tail = Text.size() > 120 ? Text.substr(Text.size() - 120) : Text;
    for (char& c : tail)
        if (c == '\r' || c == '\n') c = ' ';
    return tail;
}
}  // namespace

// The CRC and the size are taken here because Data is only a view: the caller's bytes need not
// outlive this call for them.
TUbootLoad::TUbootLoad(TUbootOptions Options, std::unique_ptr<TEngine> Transfer, std::string_view Data)
    : FOptions(std::move(Options)), FTransfer(std::move(Transfer)), FCrc(Crc32(Data)), FSize(Data.size()) {
    FTotal = static_cast<std::int64_t>(Data.size());
}

void TUbootLoad::Start(TMs Now) {
    FSince = Now;
    FLastPoke = Now;
    // A board at its prompt says nothing until spoken to; one counting down stops for any key.
    // Ctrl-C, not CR: an empty line runs the last command again (a load among them).
    Send('\x03');
}

void TUbootLoad::Type(const std::string& Line, TMs Now) {
    Send(Line + "\r");
    // Old text goes, so the prompt this line was typed at cannot pass for the answer to it.
    FSeen.clear();
    FSince = Now;
}

void TUbootLoad::Fail(TOutcome Outcome, std::string Message) {
    FState = TState::Ended;
    End(Outcome, std::move(Message));
}

// Must follow each call into FTransfer, or the bytes it wants sent stay there and the progress
// counts go stale.
void TUbootLoad::PumpTransfer() {
    if (FTransfer->HasOutput()) Send(FTransfer->TakeOutput());
    FDone = FTransfer->Done();
    FResends = FTransfer->Resends();
}

void TUbootLoad::Input(std::string_view Bytes, TMs Now) {
    if (FState == TState::Ended) return;
    // During the transfer its engine takes the bytes, but they are kept too: the board's
    // report and its prompt may come in the very read that ends the transfer.
    if (FState == TState::Transfer) FTransfer->Input(Bytes, Now);
    if (FState != TState::Transfer) FConsole.append(Bytes);
    FSeen.append(Bytes);
    // Cutting from the front keeps the newest 4096 bytes, where a prompt at the end is looked for:
    // 8193 bytes lose the first 4097.
    if (FSeen.size() > 8192) FSeen.erase(0, FSeen.size() - 4096);
    if (FState == TState::Transfer) PumpTransfer();
    Step(Now);
}

void TUbootLoad::Step(TMs Now) {
    const auto atPrompt = [this] {
        return FSeen.size() >= FOptions.Prompt.size() &&
               FSeen.compare(FSeen.size() - FOptions.Prompt.size(), FOptions.Prompt.size(), FOptions.Prompt) == 0;
    };
    switch (FState) {
        case TState::AwaitPrompt:
            // With the prompt already at the end the countdown is over, and its old text needs no
            // key. Clearing FSeen keeps one countdown line from drawing a space on each later
            // read.
            if (FSeen.find("autoboot") != std::string::npos && !atPrompt()) {
                Send(' ');
                FSeen.clear();
                return;
            }
            if (!atPrompt()) return;
            FState = TState::AwaitReady;
            {
                std::string command = FOptions.Load;
                // loads gets no address, as S-records carry their own; the others become, say,
                // loady 41000000.
                if (command != "loads") command.append(" ").append(Hex(FOptions.Address));
                Type(command, Now);
            }
            return;
        case TState::AwaitReady:
            if (FSeen.find("## Ready for") == std::string::npos) {
                if (atPrompt())
                    Fail(TOutcome::Failed, "The board did not start the load (\"" + Tail(FSeen) +
                                               "\"): does its U-Boot have " + FOptions.Load + "?");
                return;
            }
            // The rest of the ready line and what follows belong to the transfer (a 'C' may
            // have come with it).
            {
                const auto ready = FSeen.find("## Ready for");
                const auto lineEnd = FSeen.find('\n', ready);
                // The ready line may come in pieces; until its line feed is here, the place where
                // the transfer's bytes begin is not known.
                if (lineEnd == std::string::npos) return;
                const std::string after = FSeen.substr(lineEnd + 1);
                FSeen.clear();
                FState = TState::Transfer;
                FTransfer->Start(Now);
                if (!after.empty()) FTransfer->Input(after, Now);
                PumpTransfer();
            }
            return;
        case TState::Transfer:
            if (FTransfer->Running()) return;
            if (FTransfer->Outcome() != TOutcome::Completed) {
                Fail(FTransfer->Outcome(), FTransfer->Message());
                return;
            }
            FState = TState::AwaitPromptAfter;
            FSince = Now;
            // The prompt may already be in FSeen, kept there during the transfer, and no further
            // byte might come to call Step.
            Step(Now);
            return;
        case TState::AwaitPromptAfter:
            if (!atPrompt()) return;
            FState = TState::AwaitCrc;
            // U-Boot reads both numbers as hex, so 32768 bytes are typed as 8000.
            Type("crc32 " + Hex(FOptions.Address) + " " + Hex(static_cast<std::uint32_t>(FSize)), Now);
            return;
        case TState::AwaitCrc: {
            const auto arrow = FSeen.find("==> ");
            // Four characters of arrow and eight digits make 12: a result cut in the middle waits
            // for the rest.
            if (arrow == std::string::npos || FSeen.size() < arrow + 12) return;
            FBoardCrc = FSeen.substr(arrow + 4, 8);
            char ours[9];
            // Compared as text, so the leading zeros matter: 0x1a2b must read 00001a2b.
            std::snprintf(ours, sizeof ours, "%08x", FCrc);
            if (FBoardCrc != ours) {
                Fail(TOutcome::Mismatch, "FAIL: the board's crc32 of " + std::to_string(FSize) + " bytes at 0x" +
                                             Hex(FOptions.Address) + " is " + FBoardCrc + ", the bytes sent have " +
                                             ours + ": the board does not hold what was sent.");
                return;
            }
            if (FOptions.Then.empty()) {
                Fail(TOutcome::Completed, std::string("PASS: crc32 ") + ours + " on the board and of the bytes sent.");
                return;
            }
            // The prompt may have come in the same read as the result.
            FState = TState::AwaitThen;
            FSeen.erase(0, arrow + 12);
            FSince = Now;
            Step(Now);
            return;
        }
        case TState::AwaitThen:
            if (!atPrompt()) return;
            Send(FOptions.Then + "\r");
            Fail(TOutcome::Completed, "PASS: crc32 " + FBoardCrc + " on the board and of the bytes sent; then typed \"" +
                                          FOptions.Then + "\".");
            return;
        case TState::Ended:
            return;
    }
}

void TUbootLoad::Tick(TMs Now) {
    if (FState == TState::Ended) return;
    if (FState == TState::Transfer) {
        FTransfer->Tick(Now);
        PumpTransfer();
        // A transfer can end on the clock alone, with no byte from the board, so the state is
        // looked at here too.
        Step(Now);
        return;
    }
    if (FState == TState::AwaitPrompt) {
        // FSince still holds the time of Start here, so neither a Ctrl-C nor a stopped countdown
        // lengthens this wait.
        if (Now - FSince >= FOptions.PromptWait) {
            Fail(TOutcome::TimedOut, "No U-Boot prompt (\"" + FOptions.Prompt + "\") in " +
                                         std::to_string(FOptions.PromptWait / 1000) +
                                         " s: nothing was sent. Check the port and its speed, and reset the board.");
            return;
        }
        if (Now - FLastPoke >= 2000) {
            FLastPoke = Now;
            Send('\x03');
        }
        return;
    }
    // FSince was set anew when the last command was typed or the state entered, so each answer has
    // AnswerWait to itself.
    if (Now - FSince >= FOptions.AnswerWait)
        Fail(TOutcome::TimedOut, std::string(FState == TState::AwaitReady ? "The board did not start the load"
                                             : FState == TState::AwaitCrc ? "The board did not answer crc32"
                                                                          : "The board's prompt did not come back") +
                                     " in " + std::to_string(FOptions.AnswerWait / 1000) + " s (it said \"" +
                                     Tail(FSeen) + "\").");
}

void TUbootLoad::Stop(TMs Now) {
    if (FState == TState::Transfer) {
        // The inner engine stops first, so that its parting bytes are pumped out and its own
        // message is there to use.
        FTransfer->Stop(Now);
        PumpTransfer();
        Fail(TOutcome::Stopped, FTransfer->Message());
        return;
    }
    Fail(TOutcome::Stopped, "Stopped by the user before the transfer began: nothing was sent.");
}

}  // namespace flashmon::protocols
