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
      FAlive(std::make_shared<bool>(true)),
      FSession(0) {
    FWriteOverlapped.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FReadOverlapped.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FEventChars = new TCommEventChars(this);
    FCriticalSection = new TCriticalSection;
}

TThreadComm::~TThreadComm() {
    *FAlive = false;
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
                FEventThread = thread;
                thread->SetOnSignal(
                    [this](TObject* Sender, DWORD Mask) { HandleCommEvent(Sender, Mask); });
                thread->Start();
            }
        }
    }
    if (code != 0) RaiseCommError(text, code);
}

// How the worker is stopped. Its FOnSignal is cleared first, so a hand-over already on its
// way calls nothing. Then it is asked to stop and its wait is released with an event mask of
// 0 (which completes a pending wait; repeated, in case the worker was just about to start
// one). While we wait for its exit steps we run the hand-overs queued for this thread: the
// worker may be blocked in one, and would otherwise never see the stop request. The device is
// closed only after the worker has purged it and ended.
//
// Close from inside this worker's own hand-over (a handler closing the port or destroying the
// component) cannot wait: the worker is blocked until we return. The port is then closed at
// once for the component (Enabled() false, no handle), and the device is handed to the
// worker, which closes it after its exit steps, when the hand-over has returned.
void TThreadComm::Close() {
    if (!Enabled()) return;
    TCommLockGuard lock(*this);

    std::exception_ptr failure;
    if (TCommEventThread* thread = FEventThread) {
        FEventThread = nullptr;
        ++FSession;
        thread->SetOnSignal(nullptr);
        if (thread->InSignal()) {
            thread->CloseDeviceOnEnd();
            thread->Terminate();
            HandDeviceToEndingWorker();
            return;
        }
        std::shared_ptr<TCommThreadEnd> end = thread->EndSignal();
        thread->Terminate();  // from here on the worker may free itself at any moment
        for (int round = 0; !end->WaitFor(0); ++round) {
            if (round % 16 == 0) FServices.SetCommMask(FHandle, 0);
            try {
                CheckSynchronize(0);
            } catch (...) {
                // Another component's handler failed in a hand-over we ran for it. Finish
                // closing first, then let the host see it.
                if (!failure) failure = std::current_exception();
            }
            end->WaitFor(1);
        }
    }
    DestroyHandle();
    if (failure) std::rethrow_exception(failure);
}

void TThreadComm::HandDeviceToEndingWorker() {
    FEnabled = false;
    FHandle = INVALID_HANDLE_VALUE;
}

}  // namespace flashmon
