// Program entry: the command line, then the application object, the main window Form1 and
// the message loop.
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QWidget>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "Application.h"
#include "CommandLine.h"
#include "Dialogs.h"
#include "Headless.h"
#include "Monu.h"
#include "SessionLog.h"
#include "StationWindow.h"
#include "Settings.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// What --save remembered.
flashmon::TRemembered Remembered(const flashmon::TSettings& Settings) {
    return {Settings.PortForSave(), Settings.LogFile(), Settings.Timestamps(), Settings.ImageFolder()};
}

// --save: the port and log choice in use, the log by its full path (a later start may be in
// another folder).
void RememberPortAndLog(flashmon::TSettings& Settings, const flashmon::TCommandLine& Line) {
    if (!Line.Port.empty()) Settings.SetPort(Line.Port, false);
    if (!Line.LogFile.empty()) {
        Settings.SetLog(QFileInfo(QString::fromLocal8Bit(Line.LogFile.c_str())).absoluteFilePath().toLocal8Bit().toStdString(),
                        Line.Timestamps);
    }
    Settings.Save();
}

void Print(std::FILE* Stream, const std::string& Text) {
    if (Text.empty()) return;
    std::fputs(Text.c_str(), Stream);
    std::fflush(Stream);
}

#ifndef _WIN32
// FLASHMON_READY_FD=N, for the start-up bench: once the window has first been drawn on the
// screen, one line goes to descriptor N ("ready open" or "ready closed", the port's state) and
// the descriptor is closed. The line is written after the paint, from the event loop, so the
// drawing has been handed to the display by then.
class TReadyReport final : public QObject {
public:
    TReadyReport(QWidget& Window, int Fd, std::function<bool()> PortOpen)
        : QObject(&Window), FFd(Fd), FPortOpen(std::move(PortOpen)) {
        Window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Paint && FFd >= 0) {
            Watched->removeEventFilter(this);
            QMetaObject::invokeMethod(this, [this] { Report(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void Report() {
        const char* text = FPortOpen() ? "ready open\n" : "ready closed\n";
        [[maybe_unused]] const ssize_t n = ::write(FFd, text, std::strlen(text));
        ::close(FFd);
        FFd = -1;
    }
    int FFd;
    std::function<bool()> FPortOpen;
};

void ReportReadyWhenShown(QWidget& Window, std::function<bool()> PortOpen) {
    const char* fd = std::getenv("FLASHMON_READY_FD");
    if (fd == nullptr || *fd == '\0') return;
    new TReadyReport(Window, std::atoi(fd), std::move(PortOpen));
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // A windowed program has no console of its own: print to the one it was started from,
    // but what the caller redirected to a file or a pipe stays there.
    const auto redirected = [](DWORD Handle) {
        const DWORD type = ::GetFileType(::GetStdHandle(Handle));
        return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    };
    const bool outRedirected = redirected(STD_OUTPUT_HANDLE);
    const bool errRedirected = redirected(STD_ERROR_HANDLE);
    if (!(outRedirected && errRedirected) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!outRedirected) std::freopen("CONOUT$", "w", stdout);
        if (!errRedirected) std::freopen("CONOUT$", "w", stderr);
    }
#endif
    // Decided before any window exists: --help, --version and --list-ports need no display.
    flashmon::TCommandLine line;
    {
        QCoreApplication core(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("flashmon"));
        QCoreApplication::setApplicationVersion(QStringLiteral(FLASHMON_VERSION));
        line = flashmon::ParseCommandLine(QCoreApplication::arguments());
    }
    Print(stdout, line.Out);
    Print(stderr, line.Err);
    if (line.Exit) return line.ExitCode;

    if (line.Station) return flashmon::station::RunStationWindow(argc, argv, line.StationFile);
    if (line.Headless) {
        // No QApplication, no widget: the run needs no display.
        flashmon::THeadlessOptions options;
        options.Port = line.Port;
        options.Line = line.Line;
        if (!line.Image.empty()) options.Image = line.Image;
        options.LogFile = line.LogFile;
        options.Timestamps = line.Timestamps;
        options.Label = line.Label;
        options.WaitComplete = line.WaitComplete;
        options.TimeoutSeconds = line.TimeoutSeconds;
        options.ResetDtr = line.ResetDtr;
        options.ResetCommand = line.ResetCommand;
        options.ResetTimeoutSeconds = line.ResetTimeoutSeconds;
        if (line.Progress == "bar") options.Progress = flashmon::TProgressStyle::Bar;
        if (line.Progress == "lines") options.Progress = flashmon::TProgressStyle::Lines;
        if (line.Progress == "json") options.Progress = flashmon::TProgressStyle::Json;
        return flashmon::RunHeadless(argc, argv, options);
    }
#ifndef _WIN32
    // A log FIFO whose reader goes away, or a closed standard output, must not end the window
    // (and a transfer under way) with SIGPIPE: the failed write is said once and the console
    // goes on.
    ::signal(SIGPIPE, SIG_IGN);
#endif
    // The one settings file: --save's choices, Port > Remember's and the View menu's.
    const auto settings = std::make_shared<flashmon::TSettings>();
    if (line.Save) {
        flashmon::ApplyRemembered(line, Remembered(*settings));
    }
    if (line.Timestamps && line.LogFile.empty()) {
        Print(stderr, "flashmon: --timestamps needs --log FILE\nTry 'flashmon --help' for the options.\n");
        return 2;
    }
    flashmon::TStartOptions options;
    options.Port = line.Port;
    options.Line = line.Line;
    options.Image = line.Image;
    if (!line.LogFile.empty()) {
        std::string error;
        options.Log = flashmon::TSessionLog::Open(line.LogFile, line.Timestamps, error);
        if (!options.Log) {
            Print(stderr, "flashmon: cannot open the log " + line.LogFile + ": " + error +
                              "\nName a file in a folder you can write to.\n");
            return 2;
        }
    }
    if (!line.Image.empty() && !QFileInfo(QString::fromLocal8Bit(line.Image.c_str())).isFile()) {
        Print(stderr, "flashmon: the image " + line.Image +
                          " does not exist (yet); a transfer before it does says \"FILE open Error\"\n");
    }
    if (line.Save) {
        options.InitialDir = settings->ImageFolder();
        RememberPortAndLog(*settings, line);
        options.OnImageChosen = [settings](const std::string& Path) {
            settings->SetImageFolder(QFileInfo(QString::fromLocal8Bit(Path.c_str())).absolutePath().toLocal8Bit().toStdString());
            settings->Save();
        };
    }

    flashmon::TQtConsoleDialogs dialogs;
    flashmon::TApplication application(argc, argv, dialogs);
    // Port > Remember's choices, taken under the command line's.
    options.Settings = settings;
    try {
        flashmon::Form1 = new flashmon::TForm1(dialogs, std::move(options));
        dialogs.SetParent(flashmon::Form1);
#ifndef _WIN32
        ReportReadyWhenShown(*flashmon::Form1, [] { return flashmon::Form1->Comm1->Enabled(); });
#endif
        flashmon::Form1->show();
        flashmon::Form1->RxMemo->setFocus();
        application.exec();
    } catch (const std::exception& e) {
        application.ShowException(e.what());
    }
    delete flashmon::Form1;
    return 0;
}
