// Reading and writing through the open device, the queue counts and the purges.
#include "Comm.h"
#include "CommLockGuard.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace flashmon {

namespace {

void ClearErrors(device::DeviceServices& Services, HANDLE Handle) {
    DWORD errors = 0;
    COMSTAT stat{};
    Services.ClearCommError(Handle, &errors, &stat);
}

// Between two polls of a started transfer, the record's event is waited on for at most this
// long. The system resets the event when the transfer starts and sets it when it ends, so a
// stalled line (a write may wait 1.7 s a byte at 57600) sleeps instead of burning a core; the
// bound only keeps a device that never sets the event polled.
constexpr DWORD kPollWaitMs = 10;

// A transfer the device has started: asks for its completion (polling when Wait is false,
// blocking when true) and sums the counts that every answer reports, the bytes moved before a
// failure included. A failure clears the device's error state; its code goes to Failure.
std::int32_t AwaitTransfer(device::DeviceServices& Services, HANDLE Handle,
                           OVERLAPPED* Overlapped, BOOL Wait, DWORD& Failure) {
    std::int32_t result = 0;
    for (;;) {
        DWORD n = 0;
        const BOOL done = Services.GetOverlappedResult(Handle, Overlapped, &n, Wait);
        result += static_cast<std::int32_t>(n);
        if (done) return result;
        Failure = Services.GetLastError();
        if (Failure == ERROR_IO_INCOMPLETE) {
            if (Overlapped->hEvent) Services.WaitForSingleObject(Overlapped->hEvent, kPollWaitMs);
            continue;
        }
        ClearErrors(Services, Handle);
        return result;
    }
}

}  // namespace

std::int32_t TThreadComm::Write(const void* Buffer, DWORD Count) {
    if (!Enabled()) return -1;
    TCommLockGuard lock(*this);

    DWORD n = 0;
    if (FServices.WriteFile(FHandle, Buffer, Count, &n, &FWriteOverlapped))
        return static_cast<std::int32_t>(n);
    return EndTransfer(FWriteOverlapped, FALSE, true);
}

std::int32_t TThreadComm::Read(void* Buffer, DWORD Count) {
    if (!Enabled()) return -1;
    TCommLockGuard lock(*this);

    ClearErrors(FServices, FHandle);
    if (Count == 0) {
        ClearErrors(FServices, FHandle);
        return 0;
    }
    DWORD n = 0;
    if (FServices.ReadFile(FHandle, Buffer, Count, &n, &FReadOverlapped))
        return static_cast<std::int32_t>(n);
    return EndTransfer(FReadOverlapped, TRUE, false);  // the errors were cleared before the read
}

std::int32_t TThreadComm::EndTransfer(OVERLAPPED& Overlapped, BOOL Wait, bool ClearOnRefusal) {
    DWORD failure = FServices.GetLastError();
    std::int32_t count = 0;
    if (failure == ERROR_IO_PENDING) {
        failure = ERROR_SUCCESS;
        count = AwaitTransfer(FServices, FHandle, &Overlapped, Wait, failure);
    } else if (ClearOnRefusal) {
        ClearErrors(FServices, FHandle);
    }
    DeviceGone(failure);
    return count;
}

// When the device cannot report its queues, they count as empty: 0, never a stale or
// made-up number (-1 stays reserved for a closed port).
std::int32_t TThreadComm::InQueCount() {
    if (!Enabled()) return -1;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!FServices.ClearCommError(FHandle, &errors, &stat)) return 0;
    return static_cast<std::int32_t>(stat.cbInQue);
}

std::int32_t TThreadComm::OutQueCount() {
    if (!Enabled()) return -1;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!FServices.ClearCommError(FHandle, &errors, &stat)) return 0;
    return static_cast<std::int32_t>(stat.cbOutQue);
}

bool TThreadComm::WaitUntilSent() {
    if (!Enabled()) return false;
    using Clock = std::chrono::steady_clock;
    // The bound starts again whenever the queue shrinks: a line that moves is waited for,
    // however much it holds; one that stands still fails as its next byte's write would.
    const auto allowance = std::chrono::milliseconds(WriteMsPerByte());
    auto deadline = Clock::now() + allowance;
    DWORD least = 0xFFFFFFFFu;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!FServices.ClearCommError(FHandle, &errors, &stat)) return false;
        // Held output (XOFF or CTS) has not left either, though the queue may not count it.
        const bool held = stat.fXoffHold || stat.fCtsHold;
        const auto now = Clock::now();
        if (stat.cbOutQue == 0 && !held) return true;
        if (stat.cbOutQue < least) {
            least = stat.cbOutQue;
            deadline = now + allowance;
        } else if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

void TThreadComm::PurgeIn() {
    if (Enabled()) FServices.PurgeComm(FHandle, PURGE_RXABORT | PURGE_RXCLEAR);
}

void TThreadComm::PurgeOut() {
    if (Enabled()) FServices.PurgeComm(FHandle, PURGE_TXABORT | PURGE_TXCLEAR);
}

}  // namespace flashmon
