// Unit Comm: the serial port component.
//
// TThreadComm owns one serial device: its settings and their translation into the device's
// control block and time-outs, opening and closing, reading and writing, a worker thread that
// waits for port events and hands them to the main thread as component events, and the modem
// lines. TComm publishes its settings. Errors are raised as ECommError through RaiseCommError.
//
// The public names below are the component's interface; hosts (the download console) use only
// these. Private members may change freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Thread.h"
#include "device/DeviceServices.h"

namespace flashmon {

enum class TBaudRate : std::uint8_t {
    br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400,
    br56000, br57600, br115200, br128000, br256000,
    // Appended, so that the stored ordinals of the older members keep their meaning.
    br230400, br460800, br921600
};
enum class TParity : std::uint8_t { paNone, paOdd, paEven, paMark, paSpace };
enum class TStopBits : std::uint8_t { sb10, sb15, sb20 };
enum class TDataBits : std::uint8_t { da4, da5, da6, da7, da8 };
enum class TFlowControl : std::uint8_t { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault };
enum class TCommOption : std::uint8_t {
    coParityCheck, coDsrSensitivity, coIgnoreXOff, coErrorChar, coNullStrip
};
enum class TCommEventType : std::uint8_t {
    evBreak, evCts, evDsr, evError, evRing, evRlsd, evRxChar, evRxFlag, evTxEmpty
};

// A set of enumeration members: member n is bit n.
template <typename E, typename Bits>
class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> Members) {
        for (E m : Members) FBits = static_cast<Bits>(FBits | Bit(m));
    }
    static constexpr TSet FromBits(Bits B) { TSet s; s.FBits = B; return s; }
    constexpr Bits ToBits() const { return FBits; }
    constexpr bool Contains(E m) const { return (FBits & Bit(m)) != 0; }
    constexpr void Include(E m) { FBits = static_cast<Bits>(FBits | Bit(m)); }
    constexpr void Exclude(E m) { FBits = static_cast<Bits>(FBits & ~Bit(m)); }
    constexpr bool Empty() const { return FBits == 0; }
    friend constexpr bool operator==(TSet a, TSet b) { return a.FBits == b.FBits; }

private:
    static constexpr Bits Bit(E m) { return static_cast<Bits>(Bits{1} << static_cast<int>(m)); }
    Bits FBits = 0;
};

using TCommOptions = TSet<TCommOption, std::uint8_t>;
using TCommEventTypes = TSet<TCommEventType, std::uint16_t>;

// Handlers: called only when assigned. Sender is the component that raises the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCommErrorEvent = std::function<void(TObject* Sender, std::int32_t Errors)>;
using TCommRxCharEvent = std::function<void(TObject* Sender, DWORD Count)>;
using TCommStatEvent = std::function<void(TObject* Sender, DWORD Status, COMSTAT ComStat)>;

class TThreadComm;
class TCommEventThread;

// [[noreturn]] Formats Text (holding one "%d") with Code and throws ECommError.
[[noreturn]] void RaiseCommError(const std::string& Text, std::int32_t Code);

// The five special characters of the control block.
class TCommEventChars : public TPersistent {
public:
    explicit TCommEventChars(TThreadComm* Owner);
    ~TCommEventChars() override;

    // Copies the five characters of another TCommEventChars; applies nothing to the device.
    void Assign(const TPersistent* Source) override;

    // Index 1 XOnChar, 2 XOffChar, 3 ErrorChar, 4 EofChar, 5 EvtChar; any other stores
    // nothing. Always rebuilds and applies the owner's control block (no comparison, no lock).
    void SetEventChar(int Index, char Value);

    char XOnChar() const { return FXOnChar; }
    char XOffChar() const { return FXOffChar; }
    char ErrorChar() const { return FErrorChar; }
    char EofChar() const { return FEofChar; }
    char EvtChar() const { return FEvtChar; }
    void SetXOnChar(char Value) { SetEventChar(1, Value); }
    void SetXOffChar(char Value) { SetEventChar(2, Value); }
    void SetErrorChar(char Value) { SetEventChar(3, Value); }
    void SetEofChar(char Value) { SetEventChar(4, Value); }
    void SetEvtChar(char Value) { SetEventChar(5, Value); }

private:
    TThreadComm* FComm;
    char FXOnChar;
    char FXOffChar;
    char FErrorChar;
    char FEofChar;
    char FEvtChar;
};

class TThreadComm : public TComponent {
public:
    // Services: the device services to use; by default the platform's.
    explicit TThreadComm(TComponent* Owner,
                         device::DeviceServices& Services = device::PlatformDeviceServices());
    ~TThreadComm() override;

    // Lifecycle
    void Open();
    void Close();
    bool Enabled() const;
    void CheckOpen();
    void Lock();
    void Unlock();

    // Reading and writing
    std::int32_t Write(const void* Buffer, DWORD Count);
    std::int32_t Read(void* Buffer, DWORD Count);
    std::int32_t InQueCount();
    std::int32_t OutQueCount();
    // Waits until the device's output queue is empty: true once it is. False when the device
    // cannot say, or the queue does not shrink for a one-byte write's time-out (a stalled
    // line), as a write would have failed there.
    bool WaitUntilSent();
    void PurgeIn();
    void PurgeOut();

    // Modem lines and escape functions
    bool GetModemState(std::int32_t Index);
    bool GetComState(std::int32_t Index);
    void EscapeComm(std::int32_t Function);
    void SetDTRState(bool State);
    void SetRTSState(bool State);
    void SetBREAKState(bool State);
    void SetXONState(bool State);

    // Settings (getters and setters)
    const std::string& DeviceName() const { return FDeviceName; }
    void SetDeviceName(const std::string& Value);
    std::int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(std::int32_t Value) { FReadTimeout = Value; }
    std::int32_t WriteTimeout() const { return FWriteTimeout; }
    void SetWriteTimeout(std::int32_t Value) { FWriteTimeout = Value; }
    std::uint16_t ReadBufSize() const { return FReadBufSize; }
    void SetReadBufSize(std::uint16_t Value);
    std::uint16_t WriteBufSize() const { return FWriteBufSize; }
    void SetWriteBufSize(std::uint16_t Value);
    std::uint32_t SuspendTime() const { return FSuspendTime; }
    void SetSuspendTime(std::uint32_t Value);
    TCommEventTypes MonitorEvents() const { return FMonitorEvents; }
    void SetMonitorEvents(TCommEventTypes Value);
    TBaudRate BaudRate() const { return FBaudRate; }
    // Takes the listed rate Value and drops a custom rate.
    void SetBaudRate(TBaudRate Value);
    // A rate beside the listed ones, in bits per second, for any rate the device takes; 0 when
    // the listed BaudRate is in use. Setting 0 goes back to BaudRate.
    std::uint32_t CustomBaudRate() const { return FCustomBaudRate; }
    void SetCustomBaudRate(std::uint32_t Value);
    // The rate in use, in bits per second.
    std::uint32_t LineRate() const;
    // Any rate in bits per second: a listed one becomes BaudRate, any other CustomBaudRate.
    // On an open port a rate the device refuses raises ECommError and leaves both the
    // device and the component at the rate they had.
    void SetLineRate(std::uint32_t Value);
    // The listed rate for Value in bits per second, if there is one.
    static bool ListedBaudRate(std::uint32_t Value, TBaudRate& Rate);
    static std::uint32_t BitsPerSecond(TBaudRate Rate);
    TParity Parity() const { return FParity; }
    void SetParity(TParity Value);
    TStopBits StopBits() const { return FStopBits; }
    void SetStopBits(TStopBits Value);
    TDataBits DataBits() const { return FDataBits; }
    void SetDataBits(TDataBits Value);
    TCommEventChars* EventChars() const { return FEventChars; }
    TCommOptions Options() const { return FOptions; }
    void SetOptions(TCommOptions Value);
    TFlowControl FlowControl() const { return FFlowControl; }
    void SetFlowControl(TFlowControl Value);

    // Events (assign to handle; empty means not handled)
    TNotifyEvent OnBreak;
    TNotifyEvent OnCts;
    TNotifyEvent OnDsr;
    TCommErrorEvent OnError;
    TNotifyEvent OnRing;
    TNotifyEvent OnRlsd;
    TCommRxCharEvent OnRxChar;
    TNotifyEvent OnRxFlag;
    TNotifyEvent OnTxEmpty;
    TCommStatEvent OnComStatEvent;
    // Raised once, on the main thread, when the device has gone away (unplugged, or its far end
    // closed), as the worker's wait or a read or write finds it (device::IsDeviceGoneError);
    // never from inside Read or Write. Nothing more will be received, and reads and writes
    // fail. The port stays open
    // until the host closes it (this handler may do so); opening it again once the device is
    // back gives a working port.
    TNotifyEvent OnDeviceLost;

    // Control block and time-outs
    void UpdateDataControlBlock();
    void UpdateDataControlBlockLock();
    void UpdateCommTimeouts();
    // The write time-out per byte, in milliseconds, at the current rate.
    DWORD WriteMsPerByte() const;

    // The dispatcher, run on the main thread for each completed wait.
    void HandleCommEvent(TObject* Sender, DWORD Mask);
    // Run on the main thread when the worker finds the device gone: raises OnDeviceLost.
    void HandleDeviceLost(TObject* Sender);

    // The control block last read from and written to the device.
    const DCB& DataControlBlock() const { return FDCB; }

protected:
    // The line setters: a changed value is stored and applied to an open device at once.
    template <typename T>
    void ChangeLineSetting(T& Field, T Value) {
        if (Value == Field) return;
        Field = Value;
        UpdateDataControlBlockLock();
    }

    virtual void CreateHandle();
    void DestroyHandle();

    device::DeviceServices& FServices;
    HANDLE FHandle;
    DCB FDCB;
    std::string FDeviceName;
    TCriticalSection* FCriticalSection;
    std::int32_t FReadTimeout;
    std::int32_t FWriteTimeout;
    std::uint16_t FReadBufSize;
    std::uint16_t FWriteBufSize;
    std::uint32_t FSuspendTime;
    TCommEventTypes FMonitorEvents;
    TBaudRate FBaudRate;
    std::uint32_t FCustomBaudRate = 0;
    TParity FParity;
    TStopBits FStopBits;
    TDataBits FDataBits;
    bool FEnabled;
    OVERLAPPED FWriteOverlapped;
    OVERLAPPED FReadOverlapped;
    TCommEventThread* FEventThread;
    TCommEventChars* FEventChars;
    TCommOptions FOptions;
    TFlowControl FFlowControl;

private:
    // Stops the worker before the device is closed; the whole protocol is told there.
    std::exception_ptr StopEventThread();
    // Ends the current opening (see FOpening).
    void EndOpening();
    // A read or write found the device gone: OnDeviceLost is queued for the main thread.
    void DeviceGone(DWORD Code);
    // The count of a read or write the device did not finish at once: awaited when it has
    // started (Wait: blocking, else polled), 0 when it was refused (ClearOnRefusal: the
    // device's error state cleared then). Either way a device gone is reported.
    std::int32_t EndTransfer(OVERLAPPED& Overlapped, BOOL Wait, bool ClearOnRefusal);
    // Raises OnDeviceLost unless this opening has raised it already.
    void RaiseDeviceLost();
    // This opening's report of a device gone: queued (a read or write on any thread may find
    // it), raised.
    std::atomic<bool> FLostQueued{false};
    bool FLostRaised = false;

    // True while the current opening lasts; Close and the destructor set it false and start
    // a new one, so a dispatch whose handler closed the port or destroyed the component
    // raises nothing more and touches nothing of the component.
    std::shared_ptr<bool> FOpening;
};

// Publishes the settings of TThreadComm.
class TComm : public TThreadComm {
public:
    explicit TComm(TComponent* Owner,
                   device::DeviceServices& Services = device::PlatformDeviceServices());
    ~TComm() override;
};

// ---- Stored settings -------------------------------------------------------------------
//
// A component's settings as a form's design holds them: one "Name = value" line for each
// published property whose value differs from its declared default (EventChars' own five
// characters as "EventChars.XOnChar = 17" and so on), events as "OnRxChar = MethodName".

// Binds the handler named MethodName to the event property EventName of Comm; returns false
// when the host has no such method.
using THandlerBinder =
    std::function<bool(TComm& Comm, std::string_view EventName, std::string_view MethodName)>;

std::string StoreComponentSettings(const TComm& Comm,
                                   const std::function<std::string(std::string_view EventName)>&
                                       HandlerName = nullptr);
// Applies stored settings through the setters; raises Exception on a malformed line or an
// unknown property, value or method.
void LoadComponentSettings(TComm& Comm, std::string_view Text,
                           const THandlerBinder& Binder = nullptr);

// ---- Component palette ------------------------------------------------------------------

struct TRegisteredComponent {
    std::string Page;
    std::string ClassName;
};
const std::vector<TRegisteredComponent>& RegisteredComponents();
void RegisterComponents(const std::string& Page, const std::string& ClassName);
// Puts TComm on the palette page "Samples".
void Register();

}  // namespace flashmon
