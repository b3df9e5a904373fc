/*
 * Drops a modem line at once and leaves raising it to a callback handed to After, so the caller is
 * not blocked during the pulse.
 */
#include "ResetPulse.h"

#include <exception>
#include <utility>

namespace flashmon {

const char* ResetLineName(TResetLine Line) { return Line == TResetLine::RTS ? "RTS" : "DTR"; }

void SetResetLine(TComm& Port, TResetLine Line, bool High) {
    if (Line == TResetLine::RTS) {
        Port.SetRTSState(High);
    } else {
        Port.SetDTRState(High);
    }
}

void PulseResetLine(TComm& Port, TResetLine Line, const TAfter& After,
                    std::function<void(const std::string& Why)> RaiseFailed, std::function<void()> Done) {
    // Outside the try: if this throws, nothing has been scheduled and Done does not run.
    SetResetLine(Port, Line, false);
    // Port is captured by reference and must outlive the delay; the callbacks are moved in.
    After(ResetPulseLowMs, [&Port, Line, RaiseFailed = std::move(RaiseFailed), Done = std::move(Done)] {
        try {
            // A port closed meanwhile raises its lines again when it is next opened.
            if (Port.Enabled()) SetResetLine(Port, Line, true);
        } catch (const std::exception& e) {
            if (RaiseFailed) RaiseFailed(e.what());
        }
        if (Done) Done();
    });
}

}  // namespace flashmon
