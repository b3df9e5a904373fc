/*
 * Sends and receives a file over XMODEM or YMODEM, driven from outside by Start, Input, Tick and
 * Stop. In the sender, Input passes bytes to Answer, which reads them by FState and puts the next
 * block, header or EOT in FCurrent; SendCurrent sends that, again if need be, and counts the
 * tries. In the receiver, Input gathers a block, TakeBlock checks it and gives its bytes to FSink
 * before the ACK, and Reject drops a bad one so that Tick can ask again. Ticks must keep coming on
 * both sides, as silence is dealt with only there.
 */
#include "Xmodem.h"

#include "Checks.h"
#include "Ymodem.h"

namespace flashmon::protocols {

using namespace xmodem;

const char* OutcomeName(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Running: return "running";
        case TOutcome::Completed: return "completed";
        case TOutcome::Stopped: return "stopped";
        case TOutcome::PeerCancelled: return "cancelled";
        case TOutcome::TimedOut: return "timed-out";
        case TOutcome::Failed: return "failed";
        case TOutcome::Mismatch: return "verify-failed";
    }
    return "failed";
}

namespace {
// Enough CANs that a receiver or sender in the middle of a block still sees two in a row.
const std::string kCancel(8, CAN);
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sending

TXmodemSender::TXmodemSender(TXmodemKind Kind, std::string Data, std::string Name, TXmodemTimes Times)
    : FKind(Kind), FData(std::move(Data)), FName(std::move(Name)), FTimes(Times) {
    FTotal = static_cast<std::int64_t>(FData.size());
}

// Sends nothing: the receiver speaks first, and its character also picks the check.
void TXmodemSender::Start(TMs Now) {
    FStarted = Now;
    FSince = Now;
    FState = TState::AwaitStart;
}

// Start byte, number, its complement, Size bytes of data, then the check: 133 bytes for 128 with
// CRC-16, 132 with the sum. Block 1 of 128 bytes begins SOH, 1, 254.
std::string TXmodemSender::Block(std::uint8_t Number, std::string_view Payload, int Size) const {
    std::string block;
    block.reserve(static_cast<std::size_t>(Size) + 5);
    block.push_back(Size == 1024 ? STX : SOH);
    block.push_back(static_cast<char>(Number));
    block.push_back(static_cast<char>(255 - Number));
    std::string data(Payload);
    // XMODEM pads the last block with SUB; a YMODEM header is NUL-padded by its maker.
    data.resize(static_cast<std::size_t>(Size), SUB);
    block += data;
    if (FCrc) {
        // Taken over the padded data, as the receiver checks the whole block; the CRC goes high
        // byte first.
        const std::uint16_t crc = Crc16Xmodem(data);
        block.push_back(static_cast<char>(crc >> 8));
        block.push_back(static_cast<char>(crc & 0xFF));
    } else {
        block.push_back(static_cast<char>(Sum8(data)));
    }
    return block;
}

void TXmodemSender::StartData(TMs Now) {
    FNumber = 1;
    FOffset = 0;
    // An empty file has no block to send, so the EOT goes at once.
    if (FData.empty()) {
        FCurrent.assign(1, EOT);
        FTries = 0;
        FState = TState::AwaitEotAck;
        SendCurrent(Now);
        return;
    }
    SendBlock(Now);
}

void TXmodemSender::SendBlock(TMs Now) {
    const std::size_t left = FData.size() - FOffset;
    // 1K blocks need CRC-16; the tail goes in a 128-byte block when that is enough, as
    // receivers waste less padding then.
    const bool oneK = (FKind == TXmodemKind::OneK || FKind == TXmodemKind::Ymodem) && FCrc && left > 128;
    FBlockSize = oneK ? 1024 : 128;
    // FLength counts file bytes without padding. With 1100 left and 1K allowed, 1024 go out first;
    // the 76 that remain ride in a 128-byte block with 52 SUBs. With 300 left, one 1K block takes
    // them all.
    FLength = std::min<std::size_t>(left, static_cast<std::size_t>(FBlockSize));
    // Block takes the number as one byte, so 0 follows 255.
    FCurrent = Block(FNumber, std::string_view(FData).substr(FOffset, FLength), FBlockSize);
    FTries = 0;
    FState = TState::AwaitBlockAck;
    SendCurrent(Now);
}

// Sends FCurrent for the first time or again; whoever puts something new there sets FTries to 0
// before calling. With Retries at 3, three sends go out and the fourth call gives up.
void TXmodemSender::SendCurrent(TMs Now) {
    if (FTries >= FTimes.Retries) {
        // FOffset still points at the unanswered block, counted here in units of 128 bytes: byte
        // 1024 is block 9.
        const std::string what = FState == TState::AwaitEotAck ? std::string("the end of the file (EOT)")
                                 : FState == TState::AwaitBlockAck
                                     ? "block " + std::to_string((FOffset / 128) + 1) + " (byte " +
                                           std::to_string(FOffset) + ")"
                                     : std::string("the header block");
        Fail(TOutcome::Failed, "The receiver did not acknowledge " + what + " after " +
                                   std::to_string(FTimes.Retries) + " tries: the transfer was cancelled. " +
                                   "Check the line's speed and cable, and that the board is ready to receive.");
        return;
    }
    if (FTries > 0) ++FResends;
    ++FTries;
    Send(FCurrent);
    FSince = Now;
}

void TXmodemSender::Fail(TOutcome Outcome, std::string Message) {
    // A second call changes nothing, so the first outcome and message stand and the CANs go out
    // once.
    if (FState == TState::Ended) return;
    FState = TState::Ended;
    if (Outcome != TOutcome::PeerCancelled) Send(kCancel);
    End(Outcome, std::move(Message));
}

void TXmodemSender::Input(std::string_view Bytes, TMs Now) {
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
        if (FState == TState::Ended) return;
        // Read before Answer changes FState: the skip below is for the byte that got a block under
        // way.
        const bool starting = FState == TState::AwaitStart || FState == TState::AwaitDataStart;
        Answer(Bytes[i], Now);
        // A receiver repeats its start character until the first block comes; those that
        // waited on the line with the one we started on are no answer to that block (taken
        // as NAKs, they would send it twice, and its second ACK would pass for the next's).
        if (starting && FState != TState::AwaitStart && FState != TState::AwaitDataStart)
            while (i + 1 < Bytes.size() && (Bytes[i + 1] == NAK || Bytes[i + 1] == CRC)) ++i;
    }
}

void TXmodemSender::Answer(char Byte, TMs Now) {
    if (Byte == CAN) {
        // Two in a row are needed, as a single CAN may be noise; another byte in between sets the
        // count back to 0.
        if (++FCans >= 2)
            Fail(TOutcome::PeerCancelled, "The receiver cancelled the transfer (CAN CAN) after " +
                                              std::to_string(FDone) + " of " + std::to_string(FTotal) + " bytes.");
        return;
    }
    FCans = 0;
    switch (FState) {
        case TState::AwaitStart:
            if (Byte != CRC && Byte != NAK) return;
            // YMODEM needs CRC-16: a receiver that asks for the sum is not one.
            if (FKind == TXmodemKind::Ymodem && Byte != CRC) return;
            // The first character settles the check for the whole transfer. After a NAK the sum is
            // used, and SendBlock then keeps to 128-byte blocks even for OneK.
            FCrc = Byte == CRC;
            if (FKind == TXmodemKind::Ymodem) {
                const std::string header = ymodem::HeaderPayload(FName, FTotal);
                // The payload's own length is the block size, so Block adds no SUB to it.
                FCurrent = Block(0, header, static_cast<int>(header.size()));
                FTries = 0;
                FState = TState::AwaitHeaderAck;
                SendCurrent(Now);
            } else {
                StartData(Now);
            }
            return;
        case TState::AwaitHeaderAck:
            if (Byte == ACK) {
                // The ACK only takes the header; the data waits for a 'C' of its own.
                FState = TState::AwaitDataStart;
                FSince = Now;
            } else if (Byte == NAK) {
                SendCurrent(Now);
            }
            return;
        case TState::AwaitDataStart:
            if (Byte == CRC) StartData(Now);
            return;
        case TState::AwaitBlockAck:
            if (Byte == ACK) {
                // Progress moves only on the ACK, so a block sent three times counts once.
                FDone += static_cast<std::int64_t>(FLength);
                FOffset += FLength;
                ++FNumber;
                if (FOffset >= FData.size()) {
                    FCurrent.assign(1, EOT);
                    FTries = 0;
                    FState = TState::AwaitEotAck;
                    SendCurrent(Now);
                } else {
                    SendBlock(Now);
                }
            } else if (Byte == NAK) {
                SendCurrent(Now);
            }
            return;
        case TState::AwaitEotAck:
            if (Byte == ACK) {
                if (FKind == TXmodemKind::Ymodem) {
                    // In YMODEM the EOT ends the file, not the batch: the receiver asks once more
                    // and gets an empty header.
                    FState = TState::AwaitCloseStart;
                    FSince = Now;
                } else {
                    FState = TState::Ended;
                    End(TOutcome::Completed, {});
                }
            } else if (Byte == NAK) {
                // A YMODEM receiver answers the first EOT with NAK by design.
                if (FKind == TXmodemKind::Ymodem && !FEotNakSeen) {
                    FEotNakSeen = true;
                    // Sent without SendCurrent, so this expected NAK costs no try and is not
                    // counted as a resend; a second one is.
                    Send(FCurrent);
                    FSince = Now;
                } else {
                    SendCurrent(Now);
                }
            }
            return;
        case TState::AwaitCloseStart:
            if (Byte == CRC) {
                // A header with an empty name, all NULs, tells the receiver that no file follows.
                FCurrent = Block(0, std::string(128, '\0'), 128);
                FTries = 0;
                FState = TState::AwaitCloseAck;
                SendCurrent(Now);
            }
            return;
        case TState::AwaitCloseAck:
            if (Byte == ACK) {
                FState = TState::Ended;
                End(TOutcome::Completed, {});
            } else if (Byte == NAK) {
                SendCurrent(Now);
            }
            return;
        case TState::Ended:
            return;
    }
}

void TXmodemSender::Tick(TMs Now) {
    switch (FState) {
        case TState::AwaitStart:
            // Measured from Start; bytes that are not a start character do not lengthen it.
            if (Now - FStarted >= FTimes.StartWait)
                Fail(TOutcome::TimedOut, "The receiver never asked for the file (no 'C' or NAK in " +
                                             std::to_string(FTimes.StartWait / 1000) +
                                             " s): nothing was sent. Start the receive on the board first.");
            return;
        case TState::AwaitDataStart:
            if (Now - FSince >= FTimes.AckWait)
                Fail(TOutcome::TimedOut, "The receiver took the header but never asked for the data: nothing of the "
                                         "file was sent.");
            return;
        case TState::AwaitCloseStart:
        case TState::AwaitCloseAck:
            // Every byte and the end of the file were acknowledged; a receiver that does not
            // close the batch holds the whole file all the same.
            if (Now - FSince >= FTimes.AckWait) {
                FState = TState::Ended;
                End(TOutcome::Completed, {});
            }
            return;
        case TState::AwaitEotAck:
            if (Now - FSince < FTimes.EotWait) return;
            // YMODEM is not let off here: it goes on to the case below and ends as TimedOut.
            if (FTries >= FTimes.Retries && FKind != TXmodemKind::Ymodem && FOffset >= FData.size()) {
                // Every block was acknowledged, so the receiver holds every byte; only the
                // answer to the end is missing (a receiver that flushes its line as it exits
                // loses it). Said, not hidden.
                FState = TState::Ended;
                End(TOutcome::Completed, "The receiver acknowledged every block but not the end of the file (EOT): "
                                         "it may still be waiting for it.");
                return;
            }
            [[fallthrough]];
        case TState::AwaitHeaderAck:
        case TState::AwaitBlockAck:
            if (Now - FSince >= (FState == TState::AwaitEotAck ? FTimes.EotWait : FTimes.AckWait)) {
                // Tested before SendCurrent, so that silence ends as TimedOut; SendCurrent's own
                // limit is for a receiver that keeps answering NAK and ends as Failed.
                if (FTries >= FTimes.Retries) {
                    Fail(TOutcome::TimedOut, "The receiver stopped answering (no answer in " +
                                                 std::to_string(FTimes.AckWait / 1000) + " s, " +
                                                 std::to_string(FTimes.Retries) + " tries) after " +
                                                 std::to_string(FDone) + " of " + std::to_string(FTotal) +
                                                 " bytes: the transfer was cancelled.");
                    return;
                }
                SendCurrent(Now);
            }
            return;
        case TState::Ended:
            return;
    }
}

void TXmodemSender::Stop(TMs) {
    Fail(TOutcome::Stopped, "Transfer stopped by the user after " + std::to_string(FDone) + " of " +
                                std::to_string(FTotal) + " bytes; the receiver was told (CAN CAN).");
}

// ---------------------------------------------------------------------------------------------
// Receiving

TXmodemReceiver::TXmodemReceiver(TXmodemKind Kind, TSink Sink, TXmodemTimes Times)
    : FKind(Kind), FSink(std::move(Sink)), FTimes(Times) {
    // CRC-16 is asked for first unless the kind is Checksum; YMODEM opens with a header numbered
    // 0, XMODEM with data numbered 1.
    FCrc = Kind != TXmodemKind::Checksum;
    FYmodem = Kind == TXmodemKind::Ymodem;
    FExpected = FYmodem ? 0 : 1;
}

void TXmodemReceiver::Start(TMs Now) {
    FBegan = Now;
    FLastByte = Now;
    AskStart(Now);
}

void TXmodemReceiver::AskStart(TMs Now) {
    // A sender that never answers 'C' may know only the sum: ask for that after a few tries.
    if (!FYmodem && FCrc && FDone == 0 && FAsks >= 4) FCrc = false;
    // Counted after the test: from 0, four 'C's go out and the fifth ask is a NAK. Input sizes its
    // blocks by FCrc, so the switch holds for what comes next.
    ++FAsks;
    FLastAsk = Now;
    Send(FCrc ? CRC : NAK);
}

void TXmodemReceiver::Cancel(TOutcome Outcome, std::string Message) {
    if (!Running()) return;
    if (Outcome != TOutcome::PeerCancelled) Send(kCancel);
    End(Outcome, std::move(Message));
}

void TXmodemReceiver::Input(std::string_view Bytes, TMs Now) {
    for (const char byte : Bytes) {
        if (!Running()) return;
        FLastByte = Now;
        // FBlockWants at 0 means between blocks, where control bytes count; inside a block the
        // values of CAN or EOT are plain data.
        if (FBlockWants == 0) {
            if (byte == CAN) {
                if (++FCans >= 2)
                    Cancel(TOutcome::PeerCancelled, "The sender cancelled the transfer (CAN CAN) after " +
                                                        std::to_string(FDone) + " bytes.");
                continue;
            }
            FCans = 0;
            // Without this an SOH value in the leftovers would begin a false block. CANs are still
            // counted above.
            if (FPurging) continue;  // the rest of a bad block
            if (byte == SOH || byte == STX) {
                FBlock.assign(1, byte);
                // 3 + 128 + 2 = 133 with CRC-16, 132 with the sum; 1029 and 1028 for STX.
                FBlockWants = 3 + (byte == STX ? 1024u : 128u) + (FCrc ? 2u : 1u);
            } else if (byte == EOT) {
                TakeEot(Now);
            }
            // Anything else between blocks is line noise.
            continue;
        }
        FBlock.push_back(byte);
        if (FBlock.size() == FBlockWants) TakeBlock(Now);
    }
}

void TXmodemReceiver::TakeEot(TMs Now) {
    if (FYmodem) {
        // An EOT before the header or after the file's end gets no answer.
        if (!FHeaderDone || FClosing) return;
        if (!FEotOnce) {
            // The first EOT is answered NAK, so a stray EOT-like byte cannot end the file.
            FEotOnce = true;
            Send(NAK);
            return;
        }
        Send(ACK);
        if (FLeft > 0) {
            Cancel(TOutcome::Failed, "The sender ended the file " + std::to_string(FLeft) +
                                         " bytes short of the size it announced: what came is not kept.");
            return;
        }
        // Back to waiting for a block 0, the next header; FBegan starts the wait anew and FAsking
        // lets Tick repeat the 'C'.
        FClosing = true;
        FExpected = 0;
        FAsking = true;
        FAsks = 0;
        FBegan = Now;
        AskStart(Now);
        return;
    }
    Send(ACK);
    End(TOutcome::Completed, {});
}

// Drops the block and leaves the NAK to Tick. FErrors is cleared by a good block, so the limit is
// on errors in a row.
void TXmodemReceiver::Reject(TMs Now, const char* Why) {
    (void)Now;
    FBlock.clear();
    FBlockWants = 0;
    FLastWhy = Why;
    if (++FErrors >= FTimes.Retries) {
        Cancel(TOutcome::Failed, std::string("Block ") + std::to_string(FExpected) + " came bad " +
                                     std::to_string(FTimes.Retries) + " times in a row (" + Why +
                                     "): the transfer was cancelled. Check the line's speed and cable.");
        return;
    }
    // The rest of a bad block may still be coming: the NAK goes once the line is quiet.
    FPurging = true;
}

void TXmodemReceiver::TakeBlock(TMs Now) {
    const auto number = static_cast<std::uint8_t>(FBlock[1]);
    const auto complement = static_cast<std::uint8_t>(FBlock[2]);
    const std::size_t size = FBlock[0] == STX ? 1024 : 128;
    const std::string_view payload = std::string_view(FBlock).substr(3, size);
    // Number and complement must add up to 255, as 5 and 250 do; the CRC or sum does not cover
    // them.
    if (static_cast<std::uint8_t>(number + complement) != 255) return Reject(Now, "a broken block number");
    bool good = false;
    if (FCrc) {
        const std::uint16_t crc = Crc16Xmodem(payload);
        good = static_cast<std::uint8_t>(FBlock[3 + size]) == (crc >> 8) &&
               static_cast<std::uint8_t>(FBlock[4 + size]) == (crc & 0xFF);
    } else {
        good = static_cast<std::uint8_t>(FBlock[3 + size]) == Sum8(payload);
    }
    if (!good) return Reject(Now, FCrc ? "a CRC error" : "a checksum error");
    // The bytes move to a local string, leaving FBlock empty for the next one; payload pointed
    // into FBlock, so data is cut anew from the local string.
    const std::string block = std::exchange(FBlock, {});
    FBlockWants = 0;
    FErrors = 0;
    FPurging = false;
    const std::string_view data = std::string_view(block).substr(3, size);

    // Once the data has begun, a 0 is a number wrapped after 255 and goes on below, as does a
    // repeated header.
    if (FYmodem && number == 0 && (!FHeaderDone || FClosing)) {
        const auto header = ymodem::ParseHeader(data);
        if (!header) {
            Cancel(TOutcome::Failed, "The sender's header block is not a file's name and size: the transfer was "
                                     "cancelled.");
            return;
        }
        Send(ACK);
        if (FClosing) {
            if (!header->Name.empty()) {
                // One file at a time: the first is whole; the rest of the batch is refused.
                Send(kCancel);
                End(TOutcome::Completed, "The sender had more files (the next: " + header->Name +
                                             "); only the first was received.");
                return;
            }
            End(TOutcome::Completed, {});
            return;
        }
        if (header->Name.empty()) {
            Cancel(TOutcome::Failed, "The sender had no file to send.");
            return;
        }
        FFile.Name = header->Name;
        FFile.Size = header->Size;
        FLeft = header->Size;
        FTotal = header->Size;
        FHeaderDone = true;
        FExpected = 1;
        FAsks = 0;
        FBegan = Now;
        // The ACK alone does not start the data: the sender waits for this 'C'.
        AskStart(Now);
        return;
    }
    if (number == FExpected) {
        // From the first data block on, silence is answered with NAK in Tick, not with the start
        // character.
        FAsking = false;
        std::string_view keep = data;
        if (FYmodem && FLeft >= 0) {
            // Cuts the padding by the announced size: with 1000 left, a 1024-byte block gives 1000
            // and FLeft is 0. XMODEM announces no size, so its padding reaches FSink.
            keep = keep.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(FLeft, static_cast<std::int64_t>(keep.size()))));
            FLeft -= static_cast<std::int64_t>(keep.size());
        }
        // Written before the ACK, since the sender will not repeat a block once it is
        // acknowledged.
        if (!keep.empty() && FSink && !FSink(keep)) {
            Cancel(TOutcome::Failed, "The received bytes could not be written: the transfer was cancelled. Check "
                                     "the disk and the folder, then try again.");
            return;
        }
        FDone += static_cast<std::int64_t>(keep.size());
        ++FExpected;
        Send(ACK);
        return;
    }
    // The cast makes 255 of 0 - 1, so a repeat is known across the wrap too.
    if (number == static_cast<std::uint8_t>(FExpected - 1)) {
        // Our ACK was lost and the sender tried again: acknowledge, keep nothing twice.
        ++FResends;
        Send(ACK);
        if (FYmodem && number == 0) AskStart(Now);
        return;
    }
    Cancel(TOutcome::Failed, "Block " + std::to_string(number) + " came where block " + std::to_string(FExpected) +
                                 " was expected: the sender is out of step, and the transfer was cancelled.");
}

void TXmodemReceiver::Tick(TMs Now) {
    if (!Running()) return;
    // Each byte moves FLastByte, even a discarded one, so the NAK waits until the line has been
    // quiet for CharWait.
    if (FPurging && Now - FLastByte >= FTimes.CharWait) {
        FPurging = false;
        // A sender that sent a block waits for its answer: NAK, never the start character again
        // (a 'C' is no answer to a block, and a sender that took it for one would send twice).
        Send(NAK);
        FLastAsk = Now;
        return;
    }
    if (FBlockWants > 0) {
        if (Now - FLastByte >= FTimes.CharWait) {
            Reject(Now, "a block cut short");
            // Reject may have cancelled. If not, the line is already quiet, so the NAK need not
            // wait for the purge.
            if (Running()) {
                FPurging = false;
                Send(NAK);
                FLastAsk = Now;
            }
        }
        return;
    }
    if (FAsking) {
        // FBegan restarts for the header, the data and the close, so each has StartWait to itself.
        if (Now - FBegan >= FTimes.StartWait) {
            Cancel(TOutcome::TimedOut, FDone == 0 && !FHeaderDone
                                           ? "The sender never started (nothing in " +
                                                 std::to_string(FTimes.StartWait / 1000) +
                                                 " s): nothing was received. Start the send on the board."
                                           : "The sender went quiet: the transfer was cancelled.");
            return;
        }
        if (Now - FLastAsk >= FTimes.StartEvery) AskStart(Now);
        return;
    }
    if (Now - FLastByte >= FTimes.AckWait) {
        // Spaces the NAKs by AckWait; silences and bad blocks share FErrors, and a good block
        // clears it.
        FLastByte = Now;
        if (++FErrors >= FTimes.Retries) {
            Cancel(TOutcome::TimedOut, "The sender went quiet after " + std::to_string(FDone) +
                                           " bytes: the transfer was cancelled.");
            return;
        }
        Send(NAK);
    }
}

void TXmodemReceiver::Stop(TMs) {
    Cancel(TOutcome::Stopped, "Transfer stopped by the user after " + std::to_string(FDone) +
                                  " bytes; the sender was told (CAN CAN). Nothing was kept.");
}

}  // namespace flashmon::protocols
