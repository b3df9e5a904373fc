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
    SetWakeMainThread([this] {
        // Any thread: a queued call runs on this object's (the main) thread.
        QMetaObject::invokeMethod(this, [this] { RunHandOvers(); }, Qt::QueuedConnection);
    });
}

TApplication::~TApplication() { SetWakeMainThread(nullptr); }

std::string TApplication::Title() const { return applicationName().toLocal8Bit().toStdString(); }

void TApplication::ShowException(const std::string& Message) {
    FDialogs.ErrorBox(Title(), ErrorBoxText(Message));
}

void TApplication::RunHandOvers() {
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
