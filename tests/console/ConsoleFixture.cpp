/*
 * Puts a real window in front of a scripted board. The board holds the master end of a
 * pseudo-terminal, and the window reaches the slave end through device services that count, slow
 * down, fake or refuse calls before passing them on. A reader thread gathers what the window sends
 * under a mutex, and the test takes it from there; bytes for the window are written straight to
 * the master. The fixture builds the pty, the port mapping and the window in that order, and tears
 * them down in reverse.
 */
#include "ConsoleFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QTextBlock>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace flashmon::test {

namespace {
// Each thread has its own pending refusal, so one met on a transfer's thread is not reported to
// the window's thread. Zero means none is pending.
thread_local DWORD tRefusedCode = 0;
device::DeviceServices& Platform() { return device::PlatformDeviceServices(); }
}  // namespace

// ---- RefusingServices -------------------------------------------------------------------

BOOL RefusingServices::Refuse(DWORD Code) {
    tRefusedCode = Code;
    return FALSE;
}
DWORD RefusingServices::GetLastError() {
    // A refusal is reported once and then forgotten; after that the platform's own code shows
    // again.
    if (tRefusedCode != 0) {
        const DWORD code = tRefusedCode;
        tRefusedCode = 0;
        return code;
    }
    return Platform().GetLastError();
}
HANDLE RefusingServices::CreateFileA(LPCSTR f, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c,
                                     DWORD fl, HANDLE t) {
    tRefusedCode = 0;
    ++Opens;
    return Platform().CreateFileA(f, a, s, sa, c, fl, t);
}
DWORD RefusingServices::GetFileType(HANDLE f) { return Platform().GetFileType(f); }
BOOL RefusingServices::CloseHandle(HANDLE o) { return Platform().CloseHandle(o); }
BOOL RefusingServices::SetupComm(HANDLE f, DWORD i, DWORD o) { return Platform().SetupComm(f, i, o); }
BOOL RefusingServices::GetCommState(HANDLE f, DCB* d) { return Platform().GetCommState(f, d); }
BOOL RefusingServices::SetCommState(HANDLE f, DCB* d) {
    if (RefuseSetCommState) return Refuse(87);
    tRefusedCode = 0;
    return Platform().SetCommState(f, d);
}
BOOL RefusingServices::SetCommTimeouts(HANDLE f, COMMTIMEOUTS* t) { return Platform().SetCommTimeouts(f, t); }
BOOL RefusingServices::SetCommMask(HANDLE f, DWORD m) { return Platform().SetCommMask(f, m); }
BOOL RefusingServices::WaitCommEvent(HANDLE f, DWORD* m, OVERLAPPED* o) {
    tRefusedCode = 0;
    return Platform().WaitCommEvent(f, m, o);
}
BOOL RefusingServices::ReadFile(HANDLE f, void* b, DWORD n, DWORD* r, OVERLAPPED* o) {
    tRefusedCode = 0;
    return Platform().ReadFile(f, b, n, r, o);
}
BOOL RefusingServices::WriteFile(HANDLE f, const void* b, DWORD n, DWORD* w, OVERLAPPED* o) {
    // The sign test comes first, so writes are not counted while refusing is off. After
    // RefuseWritesAfter(2) the first two writes see 0 and 1 and pass; the third sees 2 and is
    // refused with nothing written.
    if (FWritesBeforeRefusal >= 0 && FWrites.fetch_add(1) >= FWritesBeforeRefusal) {
        if (w != nullptr) *w = 0;
        return Refuse(FRefusalCode);
    }
    tRefusedCode = 0;
    // At 174 us a byte, 100 bytes hold the calling thread for 17.4 ms. The cast keeps the product
    // from wrapping at 32 bits.
    if (const int pace = MicrosecondsPerByte; pace > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(pace) * n));
    Written += n;
    return Platform().WriteFile(f, b, n, w, o);
}
BOOL RefusingServices::GetOverlappedResult(HANDLE f, OVERLAPPED* o, DWORD* t, BOOL w) {
    tRefusedCode = 0;
    return Platform().GetOverlappedResult(f, o, t, w);
}
BOOL RefusingServices::ClearCommError(HANDLE f, DWORD* e, COMSTAT* s) {
    const BOOL ok = Platform().ClearCommError(f, e, s);
    if (ok && s != nullptr) s->cbOutQue += HeldOutBytes;
    return ok;
}
BOOL RefusingServices::GetCommModemStatus(HANDLE f, DWORD* m) { return Platform().GetCommModemStatus(f, m); }
BOOL RefusingServices::EscapeCommFunction(HANDLE f, DWORD fn) {
    // Called outside the lock, so the callback may itself use Escapes(). The record below comes
    // before the outcome, so functions the device then fails are recorded too.
    if (OnEscape) OnEscape(fn);
    {
        std::lock_guard<std::mutex> lock(FEscapesMutex);
        FEscapes.push_back({fn, std::chrono::steady_clock::now()});
    }
    if (FakeModemLines && (fn == SETDTR || fn == CLRDTR || fn == SETRTS || fn == CLRRTS)) {
        tRefusedCode = 0;
        return TRUE;
    }
    return Platform().EscapeCommFunction(f, fn);
}
std::vector<RefusingServices::TEscape> RefusingServices::Escapes() {
    std::lock_guard<std::mutex> lock(FEscapesMutex);
    return FEscapes;
}
BOOL RefusingServices::PurgeComm(HANDLE f, DWORD fl) {
    ++Purges;
    return Platform().PurgeComm(f, fl);
}
HANDLE RefusingServices::CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCSTR n) {
    return Platform().CreateEventA(sa, m, i, n);
}
BOOL RefusingServices::SetEvent(HANDLE e) { return Platform().SetEvent(e); }
BOOL RefusingServices::ResetEvent(HANDLE e) { return Platform().ResetEvent(e); }
DWORD RefusingServices::WaitForSingleObject(HANDLE o, DWORD ms) {
    tRefusedCode = 0;
    return Platform().WaitForSingleObject(o, ms);
}

// ---- PtyTarget ----------------------------------------------------------------------------

PtyTarget::PtyTarget() {
    FReader = std::thread([this] { ReadLoop(); });
}

PtyTarget::~PtyTarget() { Unplug(); }

void PtyTarget::ReadLoop() {
    while (!FStop) {
        pollfd p{FPty.Master(), POLLIN, 0};
        // The 20 ms limit lets the loop notice FStop even when the window sends nothing.
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        char buffer[4096];
        const ssize_t n = read(FPty.Master(), buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(FMutex);
        FReceived.append(buffer, static_cast<std::size_t>(n));
        FTotal += static_cast<std::size_t>(n);
        FArrived.notify_all();
        // FTotal is not cleared by Take, so the count runs from the start. A read may overshoot
        // it: after UnplugAfter(10), a first read of 50 bytes is kept whole before the pty closes.
        if (FUnplugAfter > 0 && FTotal >= FUnplugAfter) {
            FPty.Close();
            return;
        }
    }
}

void PtyTarget::Unplug() {
    // The reader polls the same descriptor, so it is joined before the close. The joinable() test
    // lets the destructor run after a test has already unplugged.
    FStop = true;
    if (FReader.joinable()) FReader.join();
    FPty.Close();
}

void PtyTarget::Send(const std::string& Bytes) {
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = write(FPty.Master(), Bytes.data() + done, Bytes.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write to the pty master failed";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::size_t PtyTarget::SendWithin(const std::string& Bytes, int TimeoutMs, const std::function<void()>& Waiting) {
    const int master = FPty.Master();
    const int flags = fcntl(master, F_GETFL);
    // The mode belongs to the open file, so the reading thread meets it too until the old flags
    // are put back.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = write(master, Bytes.data() + done, Bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // Checked only when the line takes nothing, so a timeout of 0 still writes what fits at
        // once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (Waiting) {
            Waiting();
        } else {
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 5);
        }
    }
    fcntl(master, F_SETFL, flags);
    return done;
}

std::string PtyTarget::Take(std::size_t Count, int TimeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    // On a timeout the result is shorter than Count, and it can also be longer: Take(1) returns
    // all of "abc" if that has come.
    FArrived.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                      [&] { return FReceived.size() >= Count; });
    std::string out;
    out.swap(FReceived);
    return out;
}

std::string PtyTarget::TakeAll(int QuietMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        // Each arrival restarts the wait: with QuietMs at 100, bytes coming 80 ms apart all end up
        // in one string.
        const std::size_t before = FReceived.size();
        FArrived.wait_for(lock, std::chrono::milliseconds(QuietMs));
        if (FReceived.size() == before) break;
    }
    std::string out;
    out.swap(FReceived);
    return out;
}

// ---- ConsoleTest --------------------------------------------------------------------------

void ConsoleTest::SetUp() {
    Target = std::make_unique<PtyTarget>();
    Map = std::make_unique<TempDeviceMap>(Target->SlavePath());
    MakeForm();
}

void ConsoleTest::TearDown() {
    Form.reset();
    Map.reset();
    Target.reset();
}

void ConsoleTest::MakeForm() {
    // Without this, make_unique would build the new window while the old one still existed.
    Form.reset();
    Form = std::make_unique<ProbeForm>(Dialogs, Services);
    Form->show();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    // Count what the handler consumes, so a test knows when a burst has been handled.
    Form->Comm1->OnRxChar = [this](TObject* Sender, DWORD Count) {
        // The count grows after the handler returns, so a test that sees the new number sees the
        // burst's effects as well.
        Form->Comm1RxChar(Sender, Count);
        Consumed += Count;
    };
}

void ConsoleTest::Receive(const std::string& Bytes) {
    // Taken before sending, and relative, because Consumed runs on across windows: at 10, a burst
    // of 7 bytes waits for 17.
    const std::uint64_t target = Consumed + Bytes.size();
    Target->Send(Bytes);
    ASSERT_TRUE(SpinUntil([&] { return Consumed >= target; }))
        << "consumed " << Consumed << " of " << target;
}

void ConsoleTest::Settle() {
    ASSERT_TRUE(SpinUntil([&] { return !Form->Transfer->Transferring(); }, std::chrono::seconds(60)))
        << "the transfer did not end";
}

std::vector<std::string> ConsoleTest::MemoLines() const {
    std::vector<std::string> lines;
    for (QTextBlock b = Form->RxMemo->document()->begin(); b.isValid(); b = b.next())
        lines.push_back(b.text().toStdString());
    // Text that ends in a line break has an empty last block. Only that one is dropped; blank
    // lines before it stay.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string ConsoleTest::WriteFile(const std::string& Name, const std::string& Content) const {
    const auto path = Map->Folder() / Name;
    // Binary mode keeps line ends as given. The stream closes on return, so the caller finds the
    // file complete.
    std::ofstream out(path, std::ios::binary);
    out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
    return path.string();
}

}  // namespace flashmon::test
