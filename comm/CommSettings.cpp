// Setting changes, the special characters, and their translation into the device's control
// block and time-outs.
#include "Comm.h"

#include <iterator>
#include "CommLockGuard.h"

namespace flashmon {

namespace {

constexpr DWORD kLineRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                19200, 38400, 56000, 57600, 115200, 128000, 256000,
                                230400, 460800, 921600};
constexpr BYTE kParityCodes[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
constexpr BYTE kStopBitCodes[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
constexpr BYTE kByteSizes[] = {4, 5, 6, 7, 8};

// Flow control other than fcDefault decides all six flow flags; fcDefault leaves the device's.
void ApplyFlowControl(DCB& Dcb, TFlowControl Flow) {
    if (Flow == TFlowControl::fcDefault) return;
    Dcb.fOutxCtsFlow = Flow == TFlowControl::fcCTS;
    Dcb.fRtsControl = Flow == TFlowControl::fcCTS ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    Dcb.fOutxDsrFlow = Flow == TFlowControl::fcDTR;
    Dcb.fDtrControl = Flow == TFlowControl::fcDTR ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    Dcb.fOutX = Flow == TFlowControl::fcSoftware;
    Dcb.fInX = Flow == TFlowControl::fcSoftware;
}

}  // namespace

// ---- TCommEventChars -------------------------------------------------------------------

TCommEventChars::TCommEventChars(TThreadComm* Owner)
    : FComm(Owner), FXOnChar(17), FXOffChar(19), FErrorChar(0), FEofChar(0), FEvtChar(0) {}

TCommEventChars::~TCommEventChars() = default;

void TCommEventChars::Assign(const TPersistent* Source) {
    if (auto* chars = dynamic_cast<const TCommEventChars*>(Source)) {
        FXOnChar = chars->FXOnChar;
        FXOffChar = chars->FXOffChar;
        FErrorChar = chars->FErrorChar;
        FEofChar = chars->FEofChar;
        FEvtChar = chars->FEvtChar;
        return;
    }
    TPersistent::Assign(Source);
}

void TCommEventChars::SetEventChar(int Index, char Value) {
    switch (Index) {
        case 1: FXOnChar = Value; break;
        case 2: FXOffChar = Value; break;
        case 3: FErrorChar = Value; break;
        case 4: FEofChar = Value; break;
        case 5: FEvtChar = Value; break;
        default: break;
    }
    // Every assignment re-applies, equal value or not, and without the component's lock.
    if (FComm) FComm->UpdateDataControlBlock();
}

// ---- Setters -----------------------------------------------------------------------------
// DeviceName, the buffer sizes, SuspendTime and MonitorEvents reach the device only at Open,
// so while open a new value is dropped. The line settings are re-applied at once.

void TThreadComm::SetDeviceName(const std::string& Value) {
    if (Enabled()) return;
    if (Value != FDeviceName) FDeviceName = Value;
}

void TThreadComm::SetReadBufSize(std::uint16_t Value) {
    if (Enabled()) return;
    if (Value != FReadBufSize) FReadBufSize = Value;
}

void TThreadComm::SetWriteBufSize(std::uint16_t Value) {
    if (Enabled()) return;
    if (Value != FWriteBufSize) FWriteBufSize = Value;
}

void TThreadComm::SetSuspendTime(std::uint32_t Value) {
    if (Enabled()) return;
    if (Value != FSuspendTime) FSuspendTime = Value;
}

void TThreadComm::SetMonitorEvents(TCommEventTypes Value) {
    if (Enabled()) return;
    if (!(Value == FMonitorEvents)) FMonitorEvents = Value;
}

void TThreadComm::SetBaudRate(TBaudRate Value) {
    if (FCustomBaudRate == 0) {
        ChangeLineSetting(FBaudRate, Value);
        return;
    }
    FCustomBaudRate = 0;
    FBaudRate = Value;
    UpdateDataControlBlockLock();
}

bool TThreadComm::ListedBaudRate(std::uint32_t Value, TBaudRate& Rate) {
    for (std::size_t i = 0; i < std::size(kLineRates); ++i) {
        if (kLineRates[i] == Value) {
            Rate = static_cast<TBaudRate>(i);
            return true;
        }
    }
    return false;
}

std::uint32_t TThreadComm::BitsPerSecond(TBaudRate Rate) { return kLineRates[static_cast<int>(Rate)]; }

std::uint32_t TThreadComm::LineRate() const {
    return FCustomBaudRate != 0 ? FCustomBaudRate : BitsPerSecond(FBaudRate);
}

void TThreadComm::SetCustomBaudRate(std::uint32_t Value) {
    if (Value == FCustomBaudRate) return;
    const std::uint32_t before = FCustomBaudRate;
    FCustomBaudRate = Value;
    try {
        UpdateDataControlBlockLock();
    } catch (...) {
        // The device has kept its rate (it restores a setting it does not take): so does the
        // component, so that what it says is what the line runs.
        FCustomBaudRate = before;
        throw;
    }
}

void TThreadComm::SetLineRate(std::uint32_t Value) {
    // 0 would read as "back to the listed rate": no line runs at 0 bits per second.
    if (Value == 0) RaiseCommError("No line rate of 0 (Error: %d)", static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
    TBaudRate listed{};
    if (!ListedBaudRate(Value, listed)) {
        SetCustomBaudRate(Value);
        return;
    }
    if (listed == FBaudRate && FCustomBaudRate == 0) return;
    const TBaudRate beforeRate = FBaudRate;
    const std::uint32_t beforeCustom = FCustomBaudRate;
    FBaudRate = listed;
    FCustomBaudRate = 0;
    try {
        UpdateDataControlBlockLock();
    } catch (...) {
        FBaudRate = beforeRate;
        FCustomBaudRate = beforeCustom;
        throw;
    }
}

void TThreadComm::SetParity(TParity Value) { ChangeLineSetting(FParity, Value); }

void TThreadComm::SetStopBits(TStopBits Value) { ChangeLineSetting(FStopBits, Value); }

void TThreadComm::SetDataBits(TDataBits Value) { ChangeLineSetting(FDataBits, Value); }

void TThreadComm::SetOptions(TCommOptions Value) { ChangeLineSetting(FOptions, Value); }

void TThreadComm::SetFlowControl(TFlowControl Value) { ChangeLineSetting(FFlowControl, Value); }

// ---- Control block and time-outs -------------------------------------------------------

void TThreadComm::UpdateDataControlBlock() {
    if (!Enabled()) return;

    // Both results ignored: on failure the block is built on what FDCB held before.
    FServices.SetupComm(FHandle, FReadBufSize, FWriteBufSize);
    FServices.GetCommState(FHandle, &FDCB);

    FDCB.BaudRate = LineRate();
    FDCB.Parity = kParityCodes[static_cast<int>(FParity)];
    FDCB.StopBits = kStopBitCodes[static_cast<int>(FStopBits)];
    FDCB.ByteSize = kByteSizes[static_cast<int>(FDataBits)];

    FDCB.XonChar = FEventChars->XOnChar();
    FDCB.XoffChar = FEventChars->XOffChar();
    FDCB.ErrorChar = FEventChars->ErrorChar();
    FDCB.EofChar = FEventChars->EofChar();
    FDCB.EvtChar = FEventChars->EvtChar();

    FDCB.XonLim = 1024;
    FDCB.XoffLim = 1024;

    FDCB.fParity = FOptions.Contains(TCommOption::coParityCheck);
    FDCB.fDsrSensitivity = FOptions.Contains(TCommOption::coDsrSensitivity);
    FDCB.fTXContinueOnXoff = FOptions.Contains(TCommOption::coIgnoreXOff);
    FDCB.fErrorChar = FOptions.Contains(TCommOption::coErrorChar);
    FDCB.fNull = FOptions.Contains(TCommOption::coNullStrip);

    ApplyFlowControl(FDCB, FFlowControl);

    if (!FServices.SetCommState(FHandle, &FDCB))
        RaiseCommError("Error updating DataControlBlock (Error: %d)",
                       static_cast<std::int32_t>(FServices.GetLastError()));
}

void TThreadComm::UpdateDataControlBlockLock() {
    TCommLockGuard lock(*this);
    UpdateDataControlBlock();
}

DWORD TThreadComm::WriteMsPerByte() const {
    // 19200 over the rate's ordinal. br110 has ordinal 0 and takes the br300 value, far above
    // the 100 ms a byte needs at 110 bits per second.
    // A custom rate takes the value of the highest listed rate not above it.
    int ordinal = static_cast<int>(FBaudRate);
    if (FCustomBaudRate != 0) {
        ordinal = 0;
        for (std::size_t i = 0; i < std::size(kLineRates); ++i) {
            if (kLineRates[i] <= FCustomBaudRate && kLineRates[i] >= kLineRates[ordinal])
                ordinal = static_cast<int>(i);
        }
    }
    return static_cast<DWORD>(19200 / (ordinal > 0 ? ordinal : 1));
}

void TThreadComm::UpdateCommTimeouts() {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutMultiplier = WriteMsPerByte();
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!FServices.SetCommTimeouts(FHandle, &timeouts))
        RaiseCommError("Error updating CommTimeouts (Error: %d)",
                       static_cast<std::int32_t>(FServices.GetLastError()));
}

}  // namespace flashmon
