/*
 * Opens the port, puts a failure into words and keeps trying until a missing device is back.
 * Connect makes one attempt for the caller; Retry starts a chain of one-shot timers, where each
 * callback runs RetryNow and schedules the next one while FRetrying holds. Starting or stopping
 * raises FRound, which cuts off callbacks scheduled earlier.
 */
#include "Connection.h"

#include <exception>
#include <utility>

#include "LineFormat.h"
#include "device/OpenDiagnosis.h"

namespace flashmon {

TPortConnection::TPortConnection(TComm& Port, std::function<void(const std::string&)> Log)
    : FPort(Port), FLog(std::move(Log)) {}

TPortConnection::~TPortConnection() { *FAlive = false; }

TPortConnection::TAttempt TPortConnection::Connect(bool RaiseRefusedSettings) {
    TAttempt attempt;
    try {
        attempt.Reason = OpenSerialPort(FPort, &attempt.Refusal);
    } catch (const std::exception& e) {
        // Leaves with FLast still holding the earlier attempt, and without closing the port here.
        if (RaiseRefusedSettings) throw;
        if (FPort.Enabled()) FPort.Close();
        attempt.Reason = FPort.DeviceName() + " opened, but could not be set up (" + e.what() +
                         "). Check that it is a serial port that takes " + LineSettingsText(FPort) + SettingsAdvice;
    }
    attempt.Connected = FPort.Enabled();
    if (attempt.Connected) {
        FLog("connected to " + FPort.DeviceName());
    } else {
        // The device services tell why their last open on this thread failed.
        if (attempt.Reason.empty()) attempt.Reason = device::ExplainOpenFailure(FPort.DeviceName());
        FLog("could not connect: " + attempt.Reason);
    }
    FLast = attempt;
    return attempt;
}

void TPortConnection::Close() {
    // Comes before the Enabled test: with the port already closed, a pending retry could still
    // open it.
    StopRetrying();
    FLost = false;
    if (!FPort.Enabled()) return;
    FLog("closed " + FPort.DeviceName());
    FPort.Close();
}

void TPortConnection::DeviceLost() {
    FLost = true;
    FLog("disconnected: " + FPort.DeviceName() + " has gone away");
    FPort.Close();
    Retry();
}

void TPortConnection::Retry() {
    FRetrying = true;
    // A second Retry replaces the first chain instead of doubling it: a callback made in round 3
    // finds round 4 and returns.
    ++FRound;
    ScheduleRetry();
}

void TPortConnection::StopRetrying() {
    FRetrying = false;
    ++FRound;
}

void TPortConnection::ScheduleRetry() {
    if (!After) return;
    After(RetryMs, [this, round = FRound, alive = std::weak_ptr<bool>(FAlive)] {
        // The lifetime test must come first, as the other two read members through this.
        if (alive.expired() || round != FRound || !FRetrying) return;
        RetryNow();
        if (FRetrying) ScheduleRetry();
    });
}

void TPortConnection::RetryNow() {
    // The port was opened by another path since the timer was set, so there is nothing left to
    // retry.
    if (FPort.Enabled()) {
        StopRetrying();
        return;
    }
    TAttempt attempt;
    try {
        attempt.Reason = OpenSerialPort(FPort, &attempt.Refusal);
    } catch (const std::exception& e) {
        // The device is there but refused its settings: no use half open. Tried again at the
        // next round, with the component's words meanwhile.
        if (FPort.Enabled()) FPort.Close();
        attempt.Reason = e.what();
    }
    if (!attempt.Reason.empty()) {
        // Only another choice of flow control opens it: no use connecting every half second.
        if (attempt.Refusal == TOpenRefusal::FlowControl) StopRetrying();
        FLast = attempt;
        if (OnRetried) OnRetried(attempt);
        return;
    }
    if (!FPort.Enabled()) return;  // not back yet
    // Ends the chain before OnRetried runs, so the handler finds Retrying() false.
    StopRetrying();
    attempt.Connected = true;
    FLog((FLost ? "reconnected to " : "connected to ") + FPort.DeviceName());
    FLost = false;
    FLast = attempt;
    if (OnRetried) OnRetried(attempt);
}

}  // namespace flashmon
