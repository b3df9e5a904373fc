// Connecting the board's port for a face (the window, the headless run) and connecting it again
// once its device is back: the open, a half-open port closed again, the words for a refusal, the
// session log's events, and the retries, given a timer by the face as the reset pulse is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Comm.h"
#include "PortOpen.h"
#include "ResetPulse.h"

namespace flashmon {

class TPortConnection {
public:
    // The status line's words for the two ends of a connect.
    static constexpr const char* ConnectedText = "Connected, Press reset key";
    static constexpr const char* NotConnectedText = "Error: could not connect";
    // While the device is missing (gone, or never there), its name is opened again this often.
    static constexpr int RetryMs = 500;

    // What one open came to.
    struct TAttempt {
        bool Connected = false;
        // Words came instead of an open port: the device is no serial line, or cannot carry the
        // flow control chosen.
        TOpenRefusal Refusal = TOpenRefusal::None;
        // Why the port is not open, in words a user can act on; empty when it is.
        std::string Reason;
    };

    // Log: where the session log's events go (the dialogue's LogEvent).
    TPortConnection(TComm& Port, std::function<void(const std::string&)> Log);
    ~TPortConnection();
    TPortConnection(const TPortConnection&) = delete;
    TPortConnection& operator=(const TPortConnection&) = delete;

    // Ends the words for a port that opened but refused its settings: how this face chooses
    // others.
    std::string SettingsAdvice;
    // Runs Then after Ms milliseconds on the face's thread: the retries' timer.
    TAfter After;
    // Told of each retry that came to something: the port open again, or words why it is not
    // (a device that is not there yet is no news).
    std::function<void(const TAttempt&)> OnRetried;

    // Opens the port by its name and logs the connection or why there is none. A setting the
    // device refuses is worded (closed again: of no use half open), or raised as Open raises it
    // with RaiseRefusedSettings, before anything is logged.
    TAttempt Connect(bool RaiseRefusedSettings = false);
    // The last Connect's or retry's outcome.
    const TAttempt& Last() const { return FLast; }
    // Closes the port by choice (another is wanted), with a log line; no retries.
    void Close();
    // The device has gone away: logs it, closes the port (from inside the port's hand-over, so
    // a device back at once under the same name opens at once) and retries.
    void DeviceLost();
    // From the device going away until it is back (not for a device missing at the start).
    bool DeviceWasLost() const { return FLost; }

    // Opens the port again every RetryMs until it opens, or until a refusal that only another
    // choice of flow control can lift.
    void Retry();
    void StopRetrying();
    bool Retrying() const { return FRetrying; }

private:
    void ScheduleRetry();
    void RetryNow();

    TComm& FPort;
    std::function<void(const std::string&)> FLog;
    TAttempt FLast;
    bool FLost = false;
    bool FRetrying = false;
    // A retry scheduled before the last start or stop is not run; nor one after the end.
    std::uint64_t FRound = 0;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace flashmon
