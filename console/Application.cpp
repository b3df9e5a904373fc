#include "Application.h"

#include <QMetaObject>
#include <exception>

#include "Thread.h"

namespace flashmon {

namespace {
constexpr const char* kTitle = "Monitoring Program";
}

TApplication::TApplication(int& Argc, char** Argv, TConsoleDialogs& Dialogs)
    : QApplication(Argc, Argv), FDialogs(Dialogs) {
    // The application's name, not its display name: the toolkit appends a display name to
    // every window caption, and the window's caption must stand as it is.
    setApplicationName(QString::fromLatin1(kTitle));
    SetMainThreadToCurrent();
    SetWakeMainThread([this] { PostRunHandOvers(); });
    TModalScope::SetOnLastClosed([this] {
        if (!FHandOverHeldBack) return;
        FHandOverHeldBack = false;
        // Posted, not run here: the code that showed the dialog finishes first.
        PostRunHandOvers();
    });
}

TApplication::~TApplication() {
    TModalScope::SetOnLastClosed(nullptr);
    SetWakeMainThread(nullptr);
}

void TApplication::PostRunHandOvers() {
    // Any thread: a queued call runs on this object's (the main) thread.
    QMetaObject::invokeMethod(this, [this] { RunHandOvers(); }, Qt::QueuedConnection);
}

std::string TApplication::Title() const { return applicationName().toLocal8Bit().toStdString(); }

void TApplication::ShowException(const std::string& Message) {
    FDialogs.ErrorBox(Title(), ErrorBoxText(Message));
}

void TApplication::RunHandOvers() {
    // A modal dialog's own event loop delivers this call too. The worker stays blocked in its
    // hand-over and the bytes stay in the port's queue until the last dialog has closed.
    // (Closing a port still runs its hand-overs itself, so a close never waits on a dialog.)
    if (TModalScope::Depth() > 0) {
        FHandOverHeldBack = true;
        return;
    }
    try {
        CheckSynchronize();
    } catch (const std::exception& e) {
        // The worker has been released already; the calls still queued have woken us again.
        ShowException(e.what());
    }
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
    try {
        return QApplication::notify(Receiver, Event);
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException("Unknown error");
    }
    return false;
}

}  // namespace flashmon
