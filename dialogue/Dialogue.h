// The download dialogue with the board's boot loader, free of any widget: received bytes
// assembled into console lines (Dialogue.cpp), the prompts and their one-byte answers
// (Prompts.cpp), and the image transfer (Transfer.cpp). It holds the download's state and
// speaks to a small view; the window TForm1 is one face of it, the headless run another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Comm.h"
#include "ReceiveQueue.h"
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
    // The image's bytes on the wire: Total when the transfer starts (Sent 0), then as the
    // transfer goes (a few dozen times a second at most, on the main thread).
    virtual void TransferProgress(std::int64_t Sent, std::int64_t Total) {
        (void)Sent;
        (void)Total;
    }
    // The image is going out (true: it passed its checks, before its first byte) or no longer
    // is (false: before the Outcome that ends the transfer, whatever the ending).
    virtual void TransferUnderWay(bool Running) { (void)Running; }
};

class TDownloadDialogue {
public:
    explicit TDownloadDialogue(TDownloadView& View);
    // A transfer still under way is stopped (before its next byte) and waited for.
    ~TDownloadDialogue();
    TDownloadDialogue(const TDownloadDialogue&) = delete;
    TDownloadDialogue& operator=(const TDownloadDialogue&) = delete;

    // The port the board is on; the session log, if any. Set by the face.
    TComm* Port = nullptr;
    TSessionLog* Log = nullptr;

private:
    bool FDownloading = false;

public:
    // The download. Under way from Start until the board says its programming is complete, a
    // transfer succeeds, or the face stops it; faces read it, and only those change it.
    const bool& Downloading = FDownloading;
    std::int32_t OkayCount = 0;
    std::int32_t EraseCount = 0;
    std::string HexFileName;
    // Makes the stream the image file is read with (tests put in one whose reads fail).
    std::function<std::unique_ptr<TTextFile>()> NewImageStream = [] {
        return std::make_unique<TTextFile>();
    };

    // The Start button: the download is under way, both counts from 0, Start disabled.
    void Start();
    // The face gives the download up without the board's word (its run is ending, or a failure
    // ends it): no prompt is answered from here on, a transfer under way stops before its next
    // byte, and Start is enabled again.
    void Stop();
    // The port's received-characters event: reads the Count bytes waiting on the port (in
    // pieces of at most 4096) into the queue, then handles what the queue holds, in order:
    // each completed line logged, shown, then handed to ProcessLine while downloading. While
    // the dialogue is held the pump reads instead, and the lines wait.
    void Receive(DWORD Count);

    // Everything the board sends goes through the program's own queue, each piece stamped with
    // when it came. While the dialogue is held (a transfer under way, or a face's Hold: a modal
    // dialog, a message waiting to be answered) the queue's pump reads the port continuously and
    // no line is handled; once nothing holds it, TakeBacklog handles the queue in order. Beyond
    // BacklogLimit bytes waiting, what comes is dropped, counted, and reported where it was lost.
    void Hold(bool On);
    bool Held() const;
    // Handles what the queue holds, in order, unless held. Re-entrant calls (from a reaction)
    // do nothing: the outer one goes on.
    void TakeBacklog();
    // Bytes waiting in the queue.
    std::size_t Backlog() const { return FQueue.Size(); }
    // Far more than a board says while the user reads a message; the limit only keeps a board
    // that talks without end from taking all memory. Tests set it lower.
    static constexpr std::size_t DefaultBacklogLimit = std::size_t{16} * 1024 * 1024;
    void SetBacklogLimit(std::size_t Limit) { FQueue.SetLimit(Limit); }
    std::size_t BacklogLimit() const { return FQueue.Limit(); }
    // When the first byte of the line being assembled (or, while a completed line is shown and
    // logged, of that line) came off the port.
    using TStamp = std::chrono::system_clock::time_point;
    TStamp LineStamp() const { return FLineStarted ? FLineStamp : std::chrono::system_clock::now(); }
    // Handling the queue's lines after the dialogue was held: Bytes is what waits. A face may
    // show only the last of many lines (they are all logged and handed on all the same).
    struct TBacklogView {
        virtual ~TBacklogView() = default;
        virtual void BacklogStarts(std::size_t Bytes) = 0;
        virtual void BacklogEnds() = 0;
    };
    TBacklogView* BacklogView = nullptr;

    // The transfer runs on a thread of its own: nothing the main thread does can hold it. A face
    // with an event loop sets OnTransferWake: it is called from the transfer's thread (a few
    // dozen times a second, and at its end) and must only arrange for TransferTick to run on
    // the main thread soon. Without it, SendHexFile waits for the transfer in place.
    std::function<void()> OnTransferWake;
    // On the main thread: shows the transfer's progress and, once it has ended, its ending;
    // then goes on with the line that asked for the image and with the queue.
    void TransferTick();
    // The image is going out, or its ending has not been shown yet.
    bool Transferring() const { return FJob != nullptr; }
    // The transfer has ended and its ending waits to be shown (by TransferTick).
    bool TransferDone() const;
    // Stop the transfer before its next image line (the lines sent whole), or before its next
    // byte (the run is ending). Any thread. After a stop the download is armed afresh: the next
    // reset of the board runs the whole dialogue again, and a complaint about the cut image is
    // shown, not answered.
    void StopTransfer();
    void AbortTransfer();
    // Waits until a transfer under way has ended, its ending shown; on the main thread.
    void WaitForTransfer();
    // The face is going: a transfer under way stops before its next byte and is waited for,
    // the pump stops; nothing more is shown. The port may then be closed or destroyed.
    void Shutdown();
    // Where received lines end; the face sets it.
    TLineEnd LineEnd = TLineEnd::CR;
    // The boot prompts' reactions to one completed line.
    void ProcessLine(const char* Line);
    // Told of each line as it reaches ProcessLine, before it is handled (tests watch here).
    std::function<void(const char* Line)> OnProcessLine;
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
            if (ends) {
                StampLine();
                EndRxLine();
            }
            return;
        }
        FAfterCR = false;
        StampLine();
        FRxLine += Byte;
        if (FRxLine.size() >= RxLineLimit) EndRxLine();
    }
    void StampLine() {
        if (FLineStarted) return;
        FLineStamp = FPieceStamp;
        FLineStarted = true;
    }
    void EndRxLine();
    // The download's own endings (the board's word, a transfer that succeeded) and Stop's.
    void EndDownload();
    // The boot prompts' tests from number First on (1 to 7); a transfer started by test 5 or 6
    // under way leaves the rest of the line for its ending.
    void RunTests(const std::string& Line, int First);
    void UpdatePump();
    struct TJob;
    void RunJob(TJob& Job);
    void ShowJobProgress();
    void EndTransfer();
    // Tells the faces what a completed line of the board's reports, whatever the download does.
    void ReportBoardLine(const std::string& Line);
    // The download is at Stage: Text goes to the status line.
    void Reached(TDownloadEvent::TStage Stage, const char* Text);
    void ReportDropped(std::uint64_t Bytes);
    // Why File cannot be sent (empty: it can), with the wire bytes it takes when it can.
    std::string CheckImage(TTextFile& File, std::int64_t& WireBytes);
    void RefuseImage(const std::string& Message, std::int64_t Sent = 0);
    static std::int64_t ImageSize(TTextFile& File);
    void TransferEnded(const TDownloadEvent& Event);
    static TDownloadEvent OpenFailure(int Error);

    TDownloadView& FView;
    std::string FRxLine;
    // The last byte taken was a CR: with either line end, an LF now ends nothing.
    bool FAfterCR = false;
    // When the piece being handled came, and the first byte of the line being assembled.
    TStamp FPieceStamp{};
    TStamp FLineStamp{};
    bool FLineStarted = false;

    TReceiveQueue FQueue{DefaultBacklogLimit};
    int FHolds = 0;
    bool FDraining = false;

    std::unique_ptr<TJob> FJob;
    bool FEnding = false;  // the transfer's ending is being shown
    // The rest of the line whose test started the transfer: taken up after its ending.
    std::optional<std::pair<std::string, int>> FResume;
    // Stopped by the user: until the loader's prompt comes again, its complaints are not answered.
    bool FAwaitLoader = false;
};

}  // namespace flashmon
