// Runs a protocol engine over a line: writes what it says, hands it what comes and the time,
// until it ends. The line is a small interface so the port (TComm) and a test's descriptor
// serve alike; the caller's thread is the transfer's (a job's, never the window's).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "Engine.h"
#include "Xmodem.h"

namespace flashmon {
class TThreadComm;
}

namespace flashmon::protocols {

class TLink {
public:
    virtual ~TLink() = default;
    // All of Bytes, or false when the line refused them.
    virtual bool Write(std::string_view Bytes) = 0;
    // What has come, without waiting (empty: nothing).
    virtual std::string Read() = 0;
    // Waits until written bytes have left; false when they would not.
    virtual bool Drain() { return true; }
};

class TCommLink : public TLink {
public:
    explicit TCommLink(TThreadComm& Port) : FPort(Port) {}
    bool Write(std::string_view Bytes) override;
    std::string Read() override;
    bool Drain() override;

private:
    TThreadComm& FPort;
};

struct TDriveResult {
    TOutcome Outcome = TOutcome::Failed;
    std::string Message;
};

// Stop (any thread) stops the transfer as the protocol says; Progress is called on the
// driving thread whenever the engine's count moved (and at the end).
TDriveResult Drive(TEngine& Engine, TLink& Link, const std::atomic<bool>& Stop,
                   const std::function<void(const TEngine&)>& Progress = {});

// Receives one file with XMODEM or YMODEM into Destination: written to a temporary file
// beside it and renamed only once the transfer completed, so no partial file ever carries the
// name. With YMODEM, a Destination that is a folder takes the sender's name for the file.
// Saved is the path written (empty unless completed).
TDriveResult ReceiveFile(TXmodemKind Kind, const std::string& Destination, TLink& Link, const std::atomic<bool>& Stop,
                         std::string& Saved, const std::function<void(const TEngine&)>& Progress = {},
                         TXmodemTimes Times = {});

}  // namespace flashmon::protocols
