// What the console tests share: recorded dialogs, a target on the master side of a real
// pseudo-terminal that Com1 is mapped to, device services that can refuse on demand, and a
// window that shows which lines it hands on.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "Transferring.h"
#include "ViewMenu.h"
#include "Pty.h"
#include "RecordingDialogs.h"
#include "TempDeviceMap.h"

namespace flashmon::test {

// The platform's device services, refusing on demand.
class RefusingServices : public device::DeviceServices {
public:
    // From now on, Count writes succeed and every further one is refused with Code (by default
    // a device failure, which the port takes for a device gone); -1: none refused.
    void RefuseWritesAfter(int Count, DWORD Code = ERROR_GEN_FAILURE) {
        FWrites = 0;
        FRefusalCode = Code;
        FWritesBeforeRefusal = Count;
    }
    bool RefuseSetCommState = false;
    // Bytes the device reports as still waiting to go out, beyond its own count: a line that
    // does not move them.
    std::atomic<DWORD> HeldOutBytes{0};
    // Devices asked for so far (CreateFileA calls).
    std::atomic<int> Opens{0};
    // The escape functions asked for, in order, with when. With FakeModemLines, setting or
    // clearing DTR and RTS succeeds without the device (a pty has no modem lines); OnEscape, if
    // set, is called with each function before it is done.
    struct TEscape {
        DWORD Function;
        std::chrono::steady_clock::time_point At;
    };
    std::vector<TEscape> Escapes();
    bool FakeModemLines = false;
    std::function<void(DWORD Function)> OnEscape;
    std::atomic<int> Purges{0};
    // Each write takes this long a byte, as on a line at its pace (57600 8N1: 174 us); and the
    // bytes handed to writes so far.
    std::atomic<int> MicrosecondsPerByte{0};
    std::atomic<std::size_t> Written{0};

    HANDLE CreateFileA(LPCSTR f, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD fl,
                       HANDLE t) override;
    DWORD GetFileType(HANDLE f) override;
    BOOL CloseHandle(HANDLE o) override;
    BOOL SetupComm(HANDLE f, DWORD i, DWORD o) override;
    BOOL GetCommState(HANDLE f, DCB* d) override;
    BOOL SetCommState(HANDLE f, DCB* d) override;
    BOOL SetCommTimeouts(HANDLE f, COMMTIMEOUTS* t) override;
    BOOL SetCommMask(HANDLE f, DWORD m) override;
    BOOL WaitCommEvent(HANDLE f, DWORD* m, OVERLAPPED* o) override;
    BOOL ReadFile(HANDLE f, void* b, DWORD n, DWORD* r, OVERLAPPED* o) override;
    BOOL WriteFile(HANDLE f, const void* b, DWORD n, DWORD* w, OVERLAPPED* o) override;
    BOOL GetOverlappedResult(HANDLE f, OVERLAPPED* o, DWORD* t, BOOL w) override;
    BOOL ClearCommError(HANDLE f, DWORD* e, COMSTAT* s) override;
    BOOL GetCommModemStatus(HANDLE f, DWORD* m) override;
    BOOL EscapeCommFunction(HANDLE f, DWORD fn) override;
    BOOL PurgeComm(HANDLE f, DWORD fl) override;
    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCSTR n) override;
    BOOL SetEvent(HANDLE e) override;
    BOOL ResetEvent(HANDLE e) override;
    DWORD WaitForSingleObject(HANDLE o, DWORD ms) override;
    DWORD GetLastError() override;

private:
    BOOL Refuse(DWORD Code);
    std::atomic<int> FWrites{0};
    std::atomic<int> FWritesBeforeRefusal{-1};
    std::atomic<DWORD> FRefusalCode{ERROR_GEN_FAILURE};
    std::mutex FEscapesMutex;
    std::vector<TEscape> FEscapes;
};

// The target: the master side of a pseudo-terminal whose slave is mapped as Com1 in a
// temporary XDG_CONFIG_HOME. Everything the window sends is collected in the background.
class PtyTarget {
public:
    PtyTarget();
    ~PtyTarget();

    const std::string& SlavePath() const { return FPty.SlavePath(); }
    // Writes Bytes to the window's side.
    void Send(const std::string& Bytes);
    // Writes what the line takes of Bytes within TimeoutMs, as a board's UART does when nobody
    // reads (the rest is lost), running Waiting (or sleeping) while the line is full. Returns
    // the bytes written.
    std::size_t SendWithin(const std::string& Bytes, int TimeoutMs, const std::function<void()>& Waiting = {});
    // Waits until Count bytes have come, then returns everything received so far, clearing it.
    std::string Take(std::size_t Count, int TimeoutMs = 5000);
    // Waits until nothing has come for QuietMs, then returns everything received, clearing it.
    std::string TakeAll(int QuietMs = 100);
    // Waits for Count bytes and then for quiet, so that extra bytes show too.
    std::string Collect(std::size_t Count) {
        std::string out = Take(Count);
        return out + TakeAll();
    }
    // The board goes away, as an unplugged adapter does: both sides of the pty are closed,
    // and the window's side sees a hang-up.
    void Unplug();
    // The same, done by the reading thread as soon as Count bytes in all have come.
    void UnplugAfter(std::size_t Count) { FUnplugAfter = Count; }

private:
    void ReadLoop();

    Pty FPty{Pty::SlaveSide::OpenRaw};
    std::mutex FMutex;
    std::condition_variable FArrived;
    std::string FReceived;
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FUnplugAfter{0};
    std::size_t FTotal = 0;
    std::thread FReader;
};

// The window, showing which lines reach ProcessLine.
class ProbeForm : public TForm1 {
public:
    template <typename... Args>
    explicit ProbeForm(Args&&... Arguments) : TForm1(std::forward<Args>(Arguments)...) {
        Dialogue().OnProcessLine = [this](const char* Line) {
            Processed.emplace_back(Line);
            if (OnProcessLine) OnProcessLine(Line);
        };
    }
    std::vector<std::string> Processed;
    // Called with each line as it reaches ProcessLine, before the line is handled.
    std::function<void(const char* Line)> OnProcessLine;
};

// Where the application object shows errors that leave a handler.
extern RecordingDialogs ApplicationDialogs;

// A window on Com1 mapped to a fresh pty, shown, with the bytes its handler consumed counted.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the window (again); the old one is destroyed first.
    void MakeForm();
    // Sends Bytes as one burst and waits until the window has consumed them.
    void Receive(const std::string& Bytes);
    // Waits until a transfer under way (on its own thread) has ended and its ending has been
    // shown, running the window's events meanwhile.
    void Settle();
    // The memo's lines (its text split at line breaks, without the empty last row).
    std::vector<std::string> MemoLines() const;
    // A file in the test's own folder.
    std::string WriteFile(const std::string& Name, const std::string& Content) const;

    RecordingDialogs Dialogs;
    RefusingServices Services;
    std::unique_ptr<PtyTarget> Target;
    std::unique_ptr<TempDeviceMap> Map;
    std::unique_ptr<ProbeForm> Form;
    std::uint64_t Consumed = 0;
};

}  // namespace flashmon::test
