// The application object: its title, the error box for errors that leave a handler, and the
// hand-over of the port component's calls to the Qt event loop.
#pragma once

#include <QApplication>
#include <string>

#include "Dialogs.h"

namespace flashmon {

class TApplication : public QApplication {
public:
    // Sets the title "Monitoring Program", makes the current thread the one that runs the port
    // component's hand-overs, and wakes the event loop for each hand-over. A hand-over that
    // comes while a modal dialog is open waits until the last one has closed.
    TApplication(int& Argc, char** Argv, TConsoleDialogs& Dialogs);
    ~TApplication() override;

    // The application's title: the caption of its error boxes.
    std::string Title() const;

    // Shows Message in the error box (the full stop rule applied); the program goes on.
    void ShowException(const std::string& Message);

    // Catches what leaves any Qt handler and shows it in the error box.
    bool notify(QObject* Receiver, QEvent* Event) override;

    // True while a hand-over waits for a modal dialog to close.
    bool HandOverHeldBack() const { return FHandOverHeldBack; }

private:
    // Runs the queued hand-overs, unless a modal dialog is open; an error raised in one is shown
    // in the error box.
    void RunHandOvers();
    void PostRunHandOvers();

    TConsoleDialogs& FDialogs;
    bool FHandOverHeldBack = false;
};

}  // namespace flashmon
