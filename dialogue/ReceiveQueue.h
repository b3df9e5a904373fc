// What the board sends, kept in the program's own queue until the dialogue takes it: each piece
// stamped with the time it came off the port, bounded, and the bytes that found no room counted
// where they were lost. While the dialogue is held (a transfer, a modal dialog, a message
// waiting to be answered) a pump of its own keeps reading the port, so the device's small queue
// never overflows whatever the main thread is doing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Comm.h"

namespace flashmon {

class TReceiveQueue {
public:
    using TStamp = std::chrono::system_clock::time_point;

    // One read's bytes and when they came. Dropped: bytes lost for want of room just before
    // these (Bytes may then be empty: the loss was the last thing that happened).
    struct TPiece {
        std::string Bytes;
        TStamp Came;
        std::uint64_t Dropped = 0;
    };

    explicit TReceiveQueue(std::size_t Limit) : FLimit(Limit) {}
    ~TReceiveQueue();
    TReceiveQueue(const TReceiveQueue&) = delete;
    TReceiveQueue& operator=(const TReceiveQueue&) = delete;

    // Reads up to Count bytes that wait on Port now (all of them when Count is 0), in pieces of
    // at most 4096, and keeps them. Any thread; reads from several threads keep their order.
    // Returns the bytes read; never waits for bytes that are not there.
    std::size_t ReadFrom(TComm& Port, DWORD Count = 0);
    // Keeps Count bytes that came at Came (what a read delivered).
    void Keep(const char* Bytes, std::size_t Count, TStamp Came);
    // The oldest piece, taken out; false when there is none.
    bool Take(TPiece& Piece);
    // Puts a piece back in front (its rest, when the taker had to stop in the middle of it).
    void PutBack(TPiece Piece);
    bool Empty() const;
    // Bytes kept and not taken.
    std::size_t Size() const;

    void SetLimit(std::size_t Limit);
    std::size_t Limit() const;

    // Reads Port on a thread of its own until StopPumping, which returns only once no read of
    // the pump is under way. Starting again while pumping changes nothing. The pump reads every
    // PumpIntervalMs while bytes come; while none do it waits longer, up to PumpQuietMs (a quiet
    // line then costs few wake-ups), and Nudge has it read at once.
    void StartPumping(TComm& Port);
    void StopPumping();
    bool Pumping() const;
    // Any thread: bytes have come (the port said so); the pump reads them now.
    void Nudge();
    static constexpr int PumpIntervalMs = 10;
    // Short enough that the device's input queue (4 KiB, and the system's as much again) cannot
    // fill at the fastest common rates (921600 bit/s: 4.6 KB in 50 ms) before the pump reads.
    static constexpr int PumpQuietMs = 50;

private:
    void PumpLoop(TComm* Port);
    void KeepLocked(const char* Bytes, std::size_t Count, TStamp Came);

    mutable std::mutex FMutex;
    std::deque<TPiece> FPieces;
    std::size_t FHeld = 0;  // bytes in FPieces
    std::size_t FLimit;
    // Reads are serialized by this one, so that what one read took is kept before the next reads.
    std::mutex FReadMutex;

    mutable std::mutex FPumpMutex;
    std::condition_variable FPumpWake;
    bool FPumpStop = false;
    bool FPumpNudged = false;
    std::thread FPump;
};

}  // namespace flashmon
