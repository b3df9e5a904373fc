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
    // component's hand-overs, and wakes the event loop for each hand-over.
    TApplication(int& Argc, char** Argv, TConsoleDialogs& Dialogs);
    ~TApplication() override;

    // The application's title: the caption of its error boxes.
    std::string Title() const;

    // Shows Message in the error box (the full stop rule applied); the program goes on.
    void ShowException(const std::string& Message);

    // Catches what leaves any Qt handler and shows it in the error box.
    bool notify(QObject* Receiver, QEvent* Event) override;

private:
    // Runs the queued hand-overs; an error raised in one is shown in the error box.
    void RunHandOvers();

    TConsoleDialogs& FDialogs;
};

}  // namespace flashmon
