/*
 * Runs a protocol engine against a serial port by polling: the engine's output is written,
 * progress reported, a stop passed on, then waiting input and the current time are handed to it
 * until it stops running. Receiving a file wraps that loop, collecting the data in a temporary
 * file that takes its final name only after a completed transfer.
 */
#include "Driver.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Comm.h"

namespace flashmon::protocols {

// A port may take only part of the bytes, so the rest is offered again; a count of zero or less
// ends it as a failure.
bool TCommLink::Write(std::string_view Bytes) {
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const std::int32_t n = FPort.Write(Bytes.data() + done, static_cast<DWORD>(Bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Asks for no more than is already queued and trims the string to what came. Nothing waiting and a
// failed read both give an empty string.
std::string TCommLink::Read() {
    const std::int32_t waiting = FPort.InQueCount();
    if (waiting <= 0) return {};
    std::string bytes(static_cast<std::size_t>(waiting), '\0');
    const std::int32_t n = FPort.Read(bytes.data(), static_cast<DWORD>(bytes.size()));
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

bool TCommLink::Drain() { return FPort.WaitUntilSent(); }

namespace {
// A steady clock, so setting the system time cannot upset the engine's timing; only differences
// between values mean anything.
TMs NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

TDriveResult Drive(TEngine& Engine, TLink& Link, const std::atomic<bool>& Stop,
                   const std::function<void(const TEngine&)>& Progress) {
    Engine.Start(NowMs());
    // Below any real count, so the first pass reports progress even at 0 bytes.
    std::int64_t shown = -1;
    bool stopped = false;
    for (;;) {
        // Written before Running is tested, so the last bytes of an engine that has just ended
        // still go out.
        if (Engine.HasOutput() && !Link.Write(Engine.TakeOutput()))
            return {TOutcome::Failed, "The port refused a write after " + std::to_string(Engine.Done()) +
                                          " bytes: the transfer ended. Check that the device is still there."};
        if (Progress && Engine.Done() != shown) {
            shown = Engine.Done();
            Progress(Engine);
        }
        if (!Engine.Running()) break;
        // The engine is told once, and the loop goes on until it ends by itself; what it queues on
        // stopping is written before any more input is read.
        if (Stop && !stopped) {
            stopped = true;
            Engine.Stop(NowMs());
            continue;
        }
        const std::string input = Link.Read();
        if (!input.empty()) Engine.Input(input, NowMs());
        // Runs without input too, since a silent line is noticed only by time passing.
        Engine.Tick(NowMs());
        // Quiet: look again soon. A 1K block at 115200 takes some 90 ms, so 2 ms costs nothing.
        if (input.empty() && !Engine.HasOutput()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What the receiver must still see (the last block's answer, CAN CAN) leaves before the end.
    Link.Drain();
    return {Engine.Outcome(), Engine.Message()};
}

// Saved stays empty unless the file reached its final name.
TDriveResult ReceiveFile(TXmodemKind Kind, const std::string& Destination, TLink& Link, const std::atomic<bool>& Stop,
                         std::string& Saved, const std::function<void(const TEngine&)>& Progress, TXmodemTimes Times) {
    namespace fs = std::filesystem;
    Saved.clear();
    std::error_code error;
    const bool intoFolder = fs::is_directory(Destination, error);
    if (intoFolder && Kind != TXmodemKind::Ymodem)
        return {TOutcome::Failed, Destination + " is a folder: XMODEM sends no file name. Give the file to save to."};
    // A bare file name has an empty parent path, taken below as the current folder.
    const fs::path folder = intoFolder ? fs::path(Destination) : fs::path(Destination).parent_path();
    // Kept in the destination's folder so that the rename stays within one file system.
    const fs::path temporary =
        (folder.empty() ? fs::path(".") : folder) / (".flashmon-receive-" + std::to_string(NowMs()) + ".part");
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
        return {TOutcome::Failed, "Could not create a file in " + (folder.empty() ? std::string(".") : folder.string()) +
                                      ": nothing was received. Check that the folder exists and you may write there."};
    TXmodemReceiver receiver(
        Kind,
        [&out](std::string_view Bytes) {
            out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
            return static_cast<bool>(out);
        },
        Times);
    TDriveResult result = Drive(receiver, Link, Stop, Progress);
    // Closing flushes the last buffered bytes, so a full disk may show only now; fail() is
    // therefore tested afterwards.
    out.close();
    if (result.Outcome == TOutcome::Completed && !out.fail()) {
        const fs::path target = intoFolder ? fs::path(Destination) / receiver.File().Name : fs::path(Destination);
        fs::rename(temporary, target, error);
        if (!error) {
            Saved = target.string();
            return result;
        }
        result = {TOutcome::Failed, "The file was received but could not be saved as " + target.string() + " (" +
                                        error.message() + ")."};
    } else if (result.Outcome == TOutcome::Completed) {
        result = {TOutcome::Failed, "The received bytes could not be written to disk: nothing was kept."};
    }
    // Reached whenever the file was not kept. An error in removing it is ignored, and the result
    // already set stands.
    fs::remove(temporary, error);
    return result;
}

}  // namespace flashmon::protocols
