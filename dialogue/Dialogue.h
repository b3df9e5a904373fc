// The download dialogue with the board's boot loader, free of any widget: received bytes
// assembled into console lines (Dialogue.cpp), the prompts and their one-byte answers
// (Prompts.cpp), and the image transfer (Transfer.cpp). It holds the download's state and
// speaks to a small view; the window TForm1 is one face of it, the headless run another.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Comm.h"
#include "SessionLog.h"
#include "TextFile.h"

namespace flashmon {

// A line that reaches this many bytes without a carriage return is shown and handed on as if
// it had ended, so memory stays bounded when a target sends without ever ending a line, and
// no byte goes unseen.
constexpr std::size_t RxLineLimit = 4096;

// What ends a received line. The board's boot loader ends its lines with CR (the other byte of a
// CR LF pair is dropped); some boards end them with LF alone. Either: CR, LF or the pair CR LF
// ends a line, once.
enum class TLineEnd : std::uint8_t { CR, LF, Either };

// The board's port as designed: Com1 at 57600 8N1, received characters handled by
// Comm1RxChar. Every face opens the same port the same way.
inline constexpr const char* PortDesign =
    "DeviceName = 'Com1'\n"
    "MonitorEvents = [evRxChar]\n"
    "BaudRate = br57600\n"
    "OnRxChar = Comm1RxChar\n";

// What happened in the download, as the dialogue tells its faces. Each face maps the kinds to
// what it does: the window to its status line and message boxes, the headless run to its lines,
// records and exit status. Text is the dialogue's own words for it, as shown today.
struct TDownloadEvent {
    enum TKind : std::uint8_t {
        // A prompt was answered: the download is at Stage now; Text is its status.
        StageChanged,
        // Every byte of the image has left the host ("Transfer Compelete").
        TransferCompleted,
        // A byte of the image could not go out at Step, or the user stopped the transfer
        // (Stopped). What was sent stays sent.
        TransferError,
        // The image file could not be opened (OpenFailed, with the system's OpenError), or it
        // is refused or could not be read; Text says why in the user's terms. A read that
        // failed part-way through the transfer has Sent bytes of the image out already.
        ImageRefused,
        // The board started erasing four times without getting further ("Can not erase!").
        EraseRefused,
        // A line of the board's says its programming is complete (Text: the line). Told for
        // every such line, the download under way or not.
        BoardReportedComplete,
        // A line of the board's reports an address error (Text: the line). Told as above.
        BoardReportedAddressError,
        // The port's device went away. The port tells it to its face (OnDeviceLost), not to the
        // dialogue; a face that ends on it takes it as one more outcome.
        DeviceLost,
    };
    // The stages a prompt starts.
    enum class TStage : std::uint8_t { Loader, Erase, Load, Complete };
    // Where in an image line a byte could not go out.
    enum class TStep : std::uint8_t { None, FirstLoop, SecondLoop, CR };

    TKind Kind;
    std::string Text;
    TStage Stage = TStage::Loader;  // StageChanged
    TStep Step = TStep::None;       // TransferError
    bool Stopped = false;           // TransferError
    bool OpenFailed = false;        // ImageRefused
    int OpenError = 0;              // ImageRefused with OpenFailed: errno of the open
    std::int64_t Sent = 0;          // ImageRefused: the image's bytes written before the read failed
};

// What the dialogue shows or plays. All calls come on the main thread.
class TDownloadView {
public:
    virtual ~TDownloadView() = default;

    // What happened. By default a stage's text goes to ShowStatus and an ending's to Message;
    // the board's reports show as its lines only.
    virtual void Outcome(const TDownloadEvent& Event);
    // The status line, for the default Outcome.
    virtual void ShowStatus(const char* Text) { (void)Text; }
    // A completed console line: it must be visible when this returns, before the line's
    // reactions run (a reaction may keep the main thread busy for a whole transfer).
    virtual void ShowLine(const std::string& Line) = 0;
    // One step of the progress bar (0 to 100, starting over past 100).
    virtual void StepProgress() = 0;
    // The Start button's enabled state.
    virtual void EnableStart(bool Enabled) = 0;
    // An information message, for the user to acknowledge; for the default Outcome.
    virtual void Message(const std::string& Text) { (void)Text; }
    // The default system sound.
    virtual void Beep() = 0;
    // A transfer has completed: the user's keys go back to the console.
    virtual void TransferFinished() {}
    // The image's bytes on the wire: Total when the transfer starts (Sent 0), then after each
    // byte written.
    virtual void TransferProgress(std::int64_t Sent, std::int64_t Total) {
        (void)Sent;
        (void)Total;
    }
    // Asked before each byte of the image: true stops the transfer there.
    virtual bool StopRequested() { return false; }
    // Asked before the first byte of each image line: true stops the transfer there, the lines
    // sent so far whole (a loader then holds no half record).
    virtual bool StopBeforeLine() { return false; }
    // The image is going out (true: it passed its checks, before its first byte) or no longer
    // is (false: before the Outcome that ends the transfer, whatever the ending).
    virtual void TransferUnderWay(bool Running) { (void)Running; }
};

class TDownloadDialogue {
public:
    explicit TDownloadDialogue(TDownloadView& View) : FView(View) {}
    virtual ~TDownloadDialogue() = default;
    TDownloadDialogue(const TDownloadDialogue&) = delete;
    TDownloadDialogue& operator=(const TDownloadDialogue&) = delete;

    // The port the board is on; the session log, if any. Set by the face.
    TComm* Port = nullptr;
    TSessionLog* Log = nullptr;

    // The download.
    std::int32_t OkayCount = 0;
    std::int32_t EraseCount = 0;
    bool Downloading = false;
    std::string HexFileName;
    // Makes the stream the image file is read with (tests put in one whose reads fail).
    std::function<std::unique_ptr<TTextFile>()> NewImageStream = [] {
        return std::make_unique<TTextFile>();
    };

    // Start: the download is under way, both counts from 0.
    void Arm();
    // Takes the Count bytes waiting on the port, in pieces of at most 4096, and handles each
    // completed line: logged, shown, then handed to ProcessLine while downloading. What the
    // backlog holds is taken first, and the backlog is empty when it returns.
    void Receive(DWORD Count);

    // While a reaction keeps the main thread (a transfer, a message waiting to be answered), the
    // worker stays in its hand-over and the device's small queue overflows. Pump moves what the
    // port holds now into the backlog, without assembling lines, so that Receive (or
    // TakeBacklog) handles it later exactly as if it had been read then. Beyond BacklogLimit
    // bytes waiting, what comes is dropped, counted, and reported where it was lost. Cheap when
    // the port holds nothing (one queue count).
    void Pump();
    // Handles what the backlog holds, in order. Does nothing while Receive runs: it takes the
    // backlog itself, after the bytes it already holds.
    void TakeBacklog();
    // Far more than a board says while the user reads a message; the limit only keeps a board
    // that talks without end from taking all memory. Tests set it lower.
    static constexpr std::size_t DefaultBacklogLimit = std::size_t{16} * 1024 * 1024;
    std::size_t BacklogLimit = DefaultBacklogLimit;
    // Where received lines end; the face sets it.
    TLineEnd LineEnd = TLineEnd::CR;
    // The boot prompts' reactions to one completed line.
    virtual void ProcessLine(const char* Line);
    // Sends the image file named by HexFileName.
    void SendHexFile();
    // Why the image named by HexFileName cannot be sent, in the words the transfer would use
    // ("FILE open Error", or the refusal); empty when it can be.
    std::string ImageProblem();
    // The same as the ImageRefused event the transfer would end with; none when it can be sent.
    std::optional<TDownloadEvent> ImageRefusal();

    // The console line being assembled: every byte received since the last line end, except
    // the CRs and LFs that end no line. A new dialogue starts with none.
    std::string& RxLine() { return FRxLine; }
    const std::string& RxLine() const { return FRxLine; }

    std::int32_t FileSizeOf(TTextFile& File);
    static std::int32_t HexPairToByte(char High, char Low);
    static std::int32_t HexDigitValue(char Digit);

    // One of flashmon's own marked lines in the session log, if there is one.
    void LogEvent(const std::string& Text);

    // The texts of the transfer's endings.
    static constexpr const char* TransferCompleteText = "Transfer Compelete";
    static constexpr const char* TransferStoppedText = "Transfer stopped";
    static constexpr const char* OpenErrorText = "FILE open Error";

private:
    // One received byte into the line being assembled.
    void TakeByte(char Byte) {
        if (Byte == '\r' || Byte == '\n') {
            const bool ends = LineEnd == TLineEnd::Either ? !(Byte == '\n' && FAfterCR)
                                                          : Byte == (LineEnd == TLineEnd::CR ? '\r' : '\n');
            FAfterCR = Byte == '\r';
            if (ends) EndRxLine();
            return;
        }
        FAfterCR = false;
        FRxLine += Byte;
        if (FRxLine.size() >= RxLineLimit) EndRxLine();
    }
    void EndRxLine();
    // Tells the faces what a completed line of the board's reports, whatever the download does.
    void ReportBoardLine(const std::string& Line);
    // The download is at Stage: Text goes to the status line.
    void Reached(TDownloadEvent::TStage Stage, const char* Text);
    void DrainBacklog();
    void KeepInBacklog(const char* Bytes, std::size_t Count);
    void ReportDropped(std::uint64_t Bytes);
    // Why File cannot be sent (empty: it can), with the wire bytes it takes when it can.
    std::string CheckImage(TTextFile& File, std::int64_t& WireBytes);
    void RefuseImage(const std::string& Message, std::int64_t Sent = 0);
    static std::int64_t ImageSize(TTextFile& File);
    void TransferEnded(const TDownloadEvent& Event);
    static TDownloadEvent OpenFailure(int Error);
    void CountProgressUnit(std::int32_t& Counter, std::int32_t StepValue);

    TDownloadView& FView;
    std::string FRxLine;
    // The last byte taken was a CR: with either line end, an LF now ends nothing.
    bool FAfterCR = false;

    // Bytes pumped and not yet handled: FBacklog from FBacklogHead on. The positions below count
    // every byte ever kept (FBacklogIn) and handled (FBacklogOut) from it.
    std::string FBacklog;
    std::size_t FBacklogHead = 0;
    std::uint64_t FBacklogIn = 0;
    std::uint64_t FBacklogOut = 0;
    // Where bytes were dropped for want of room, and how many: reported when handling reaches it.
    struct TGap {
        std::uint64_t At;
        std::uint64_t Bytes;
    };
    std::deque<TGap> FGaps;
    // Receive is running: the bytes it holds in hand come before the backlog's.
    int FReceiving = 0;
};

}  // namespace flashmon
