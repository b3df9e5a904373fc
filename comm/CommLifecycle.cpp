// Construction and destruction, opening and closing the device, starting and stopping the
// worker.
#include <exception>

#include "Comm.h"
#include "CommEventThread.h"
#include "CommLockGuard.h"

namespace flashmon {

TThreadComm::TThreadComm(TComponent* Owner, device::DeviceServices& Services)
    : TComponent(Owner),
      FServices(Services),
      FHandle(INVALID_HANDLE_VALUE),
      FDCB{},
      FDeviceName("Com2"),
      FCriticalSection(nullptr),
      FReadTimeout(1000),
      FWriteTimeout(1000),
      FReadBufSize(4096),
      FWriteBufSize(2048),
      FSuspendTime(5),
      FMonitorEvents{TCommEventType::evBreak, TCommEventType::evCts, TCommEventType::evDsr,
                     TCommEventType::evError, TCommEventType::evRing, TCommEventType::evRlsd,
                     TCommEventType::evRxChar, TCommEventType::evRxFlag,
                     TCommEventType::evTxEmpty},
      FBaudRate(TBaudRate::br9600),
      FParity(TParity::paNone),
      FStopBits(TStopBits::sb10),
      FDataBits(TDataBits::da8),
      FEnabled(false),
      FWriteOverlapped{},
      FReadOverlapped{},
      FEventThread(nullptr),
      FEventChars(nullptr),
      FOptions{},
      FFlowControl(TFlowControl::fcDefault),
      FOpening(std::make_shared<bool>(true)) {
    FWriteOverlapped.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FReadOverlapped.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FEventChars = new TCommEventChars(this);
    FCriticalSection = new TCriticalSection;
}

TThreadComm::~TThreadComm() {
    EndOpening();
    try {
        Close();
    } catch (...) {
        // A destructor cannot raise; Close has closed the device before anything can raise.
    }
    delete FEventChars;
    delete FCriticalSection;
    FServices.CloseHandle(FWriteOverlapped.hEvent);
    FServices.CloseHandle(FReadOverlapped.hEvent);
}

TComm::TComm(TComponent* Owner, device::DeviceServices& Services)
    : TThreadComm(Owner, Services) {}

TComm::~TComm() = default;

void TThreadComm::CreateHandle() {
    FHandle = FServices.CreateFileA(FDeviceName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                    nullptr);
    if (FHandle == INVALID_HANDLE_VALUE) {
        FEnabled = false;
        return;
    }
    FEnabled = true;
    if (FServices.GetFileType(FHandle) != FILE_TYPE_CHAR) {
        DestroyHandle();
        return;
    }
    FServices.SetCommMask(FHandle, 0x1FF);
}

void TThreadComm::DestroyHandle() {
    FServices.CloseHandle(FHandle);
    FEnabled = false;
    FHandle = INVALID_HANDLE_VALUE;
}

void TThreadComm::Open() {
    std::int32_t code = 0;
    const char* text = "";
    {
        TCommLockGuard lock(*this);
        if (Enabled()) {
            code = -1;
            text = "Port already assigned (open) (Error: %d)";
        } else {
            CreateHandle();
            if (Enabled()) {
                // A refusal here raises out of Open: open without a worker.
                UpdateCommTimeouts();
                UpdateDataControlBlock();
                if (!FServices.SetupComm(FHandle, FReadBufSize, FWriteBufSize)) {
                    code = static_cast<std::int32_t>(FServices.GetLastError());
                    text = "Error initializing Read/Write Buffers (Error: %d)";
                }
                auto* thread =
                    new TCommEventThread(FServices, FHandle, FMonitorEvents, FSuspendTime);
                thread->SetOnSignal(
                    [this](TObject* Sender, DWORD Mask) { HandleCommEvent(Sender, Mask); });
                thread->SetOnDeviceLost([this](TObject* Sender) { HandleDeviceLost(Sender); });
                try {
                    thread->Start();
                    FEventThread = thread;
                } catch (const std::exception&) {
                    // No worker could be made (the system is out of threads or memory): a
                    // port without one would never report an event, so close it again.
                    delete thread;
                    DestroyHandle();
                    code = -1;
                    text = "Error starting the port's event thread; the port is closed, open it "
                           "again once other programs have ended (Error: %d)";
                }
            }
        }
    }
    if (code != 0) RaiseCommError(text, code);
}

void TThreadComm::Close() {
    if (!Enabled()) return;
    TCommLockGuard lock(*this);
    std::exception_ptr failure = StopEventThread();
    DestroyHandle();
    if (failure) std::rethrow_exception(failure);
}

// How the worker is stopped (Close, and so the destructor). In order:
//
//  1. Detach it: clear its FOnSignal (and its device-lost call), so a hand-over already on its
//     way calls nothing, and
//     end the opening, so a dispatch under way raises no further event (HandleCommEvent).
//  2. Ask it to stop. Until then it is there to be asked (even a worker whose body failed
//     waits for this); from then on it may end and free itself at any moment, so only the
//     link it shares with the port is used afterwards.
//  3. Then, by where we are called from:
//     a. Outside its hand-over: wait until it has ended. Meanwhile complete its outstanding
//        wait with an empty event mask (again now and then: it may have been about to start a
//        wait when asked to stop), and run the hand-overs queued for this thread, since it may
//        be blocked in one (which now calls nothing) and would never see the stop request. It
//        then closes its event object, purges the device and ends; the caller closes the
//        device after that.
//     b. Inside its own hand-over (a handler closes the port or destroys the component): it
//        is blocked until the handler returns, so waiting for it would never end. It will not
//        touch the device again, so take the device from it: it skips its purge, we purge in
//        its stead, and the caller closes the device at once. The device is then free before
//        Close returns, and the port can be opened again straight away, even by that handler.
//        The worker ends by itself once the hand-over returns.
//
// Returns a failure raised by another port's handler in a hand-over run in 3a, for the caller
// to raise once the device is closed.
std::exception_ptr TThreadComm::StopEventThread() {
    EndOpening();
    TCommEventThread* thread = FEventThread;
    if (!thread) return nullptr;
    FEventThread = nullptr;
    thread->SetOnSignal(nullptr);
    thread->SetOnDeviceLost(nullptr);
    const std::shared_ptr<TCommThreadLink> link = thread->Link();
    const bool inItsHandOver = thread->InSignal();
    if (inItsHandOver) link->TakeDevice();
    thread->Terminate();
    thread = nullptr;  // it may be gone from here on

    if (inItsHandOver) {
        FServices.PurgeComm(FHandle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        return nullptr;
    }
    std::exception_ptr failure;
    for (int round = 0; !link->WaitEnded(0); ++round) {
        if (round % 16 == 0) FServices.SetCommMask(FHandle, 0);
        try {
            CheckSynchronize(0);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        link->WaitEnded(1);
    }
    return failure;
}

void TThreadComm::EndOpening() {
    *FOpening = false;
    FOpening = std::make_shared<bool>(true);
    FLostQueued = false;
    FLostRaised = false;
}

}  // namespace flashmon
