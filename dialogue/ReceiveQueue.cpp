#include "ReceiveQueue.h"

#include <algorithm>

namespace flashmon {

namespace {
constexpr DWORD kReadPiece = 4096;
}  // namespace

TReceiveQueue::~TReceiveQueue() { StopPumping(); }

std::size_t TReceiveQueue::ReadFrom(TComm& Port, DWORD Count) {
    const std::lock_guard reading(FReadMutex);
    DWORD remaining = Count;
    if (remaining == 0) {
        // What waits now, no more: a line that never pauses must not keep the reader here, and a
        // read of an empty queue would wait for its time-out.
        const std::int32_t waiting = Port.InQueCount();
        if (waiting <= 0) return 0;
        remaining = static_cast<DWORD>(waiting);
    }
    char buffer[kReadPiece];
    std::size_t total = 0;
    while (remaining > 0) {
        const DWORD piece = std::min(remaining, kReadPiece);
        const std::int32_t n = Port.Read(buffer, piece);
        if (n <= 0) break;
        Keep(buffer, static_cast<std::size_t>(n), std::chrono::system_clock::now());
        total += static_cast<std::size_t>(n);
        // A short read means the queue ran dry.
        if (static_cast<DWORD>(n) < piece) break;
        remaining -= static_cast<DWORD>(n);
    }
    return total;
}

void TReceiveQueue::Keep(const char* Bytes, std::size_t Count, TStamp Came) {
    const std::lock_guard lock(FMutex);
    KeepLocked(Bytes, Count, Came);
}

void TReceiveQueue::KeepLocked(const char* Bytes, std::size_t Count, TStamp Came) {
    const std::size_t room = FHeld < FLimit ? FLimit - FHeld : 0;
    const std::size_t kept = std::min(Count, room);
    const std::uint64_t dropped = Count - kept;
    if (kept > 0) {
        // Pieces that follow one another closely are one piece: fewer of them to take, and the
        // stamp of a line is that of its first byte all the same.
        if (!FPieces.empty() && dropped == 0 && FPieces.back().Came == Came) {
            FPieces.back().Bytes.append(Bytes, kept);
        } else {
            FPieces.push_back({std::string(Bytes, kept), Came, 0});
        }
        FHeld += kept;
    }
    if (dropped > 0) {
        // Reported where the loss happened: before whatever is kept after it.
        if (FPieces.empty() || !FPieces.back().Bytes.empty()) FPieces.push_back({std::string(), Came, 0});
        FPieces.back().Dropped += dropped;
    }
}

bool TReceiveQueue::Take(TPiece& Piece) {
    const std::lock_guard lock(FMutex);
    if (FPieces.empty()) return false;
    Piece = std::move(FPieces.front());
    FPieces.pop_front();
    // An empty piece that only marks a loss takes the next bytes' place: the loss comes first.
    if (Piece.Bytes.empty() && !FPieces.empty() && FPieces.front().Dropped == 0) {
        Piece.Bytes = std::move(FPieces.front().Bytes);
        Piece.Came = FPieces.front().Came;
        FPieces.pop_front();
    }
    FHeld -= Piece.Bytes.size();
    return true;
}

void TReceiveQueue::PutBack(TPiece Piece) {
    if (Piece.Bytes.empty() && Piece.Dropped == 0) return;
    const std::lock_guard lock(FMutex);
    FHeld += Piece.Bytes.size();
    FPieces.push_front(std::move(Piece));
}

bool TReceiveQueue::Empty() const {
    const std::lock_guard lock(FMutex);
    return FPieces.empty();
}

std::size_t TReceiveQueue::Size() const {
    const std::lock_guard lock(FMutex);
    return FHeld;
}

void TReceiveQueue::SetLimit(std::size_t Limit) {
    const std::lock_guard lock(FMutex);
    FLimit = Limit;
}

std::size_t TReceiveQueue::Limit() const {
    const std::lock_guard lock(FMutex);
    return FLimit;
}

void TReceiveQueue::StartPumping(TComm& Port) {
    const std::lock_guard lock(FPumpMutex);
    if (FPump.joinable()) return;
    FPumpStop = false;
    FPump = std::thread([this, &Port] { PumpLoop(&Port); });
}

void TReceiveQueue::StopPumping() {
    std::thread pump;
    {
        const std::lock_guard lock(FPumpMutex);
        if (!FPump.joinable()) return;
        FPumpStop = true;
        pump = std::move(FPump);
    }
    FPumpWake.notify_all();
    pump.join();
}

bool TReceiveQueue::Pumping() const {
    const std::lock_guard lock(FPumpMutex);
    return FPump.joinable();
}

void TReceiveQueue::Nudge() {
    {
        const std::lock_guard lock(FPumpMutex);
        if (!FPump.joinable() || FPumpNudged) return;
        FPumpNudged = true;
    }
    FPumpWake.notify_all();
}

void TReceiveQueue::PumpLoop(TComm* Port) {
    std::unique_lock lock(FPumpMutex);
    int waitMs = PumpIntervalMs;
    while (!FPumpStop) {
        FPumpNudged = false;
        lock.unlock();
        const std::size_t read = ReadFrom(*Port);
        lock.lock();
        // A line that talks is read at the short interval; one that has gone quiet less and less
        // often, each wait twice the last.
        waitMs = read > 0 ? PumpIntervalMs : std::min(waitMs * 2, PumpQuietMs);
        FPumpWake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return FPumpStop || FPumpNudged; });
        if (FPumpNudged) waitMs = PumpIntervalMs;
    }
}

}  // namespace flashmon
