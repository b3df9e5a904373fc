// What the window shows or plays to the user, behind one small interface: the beep, the
// information dialog, the open and save dialogs, the error box and questions for a text or a
// number. The program uses the Qt one; tests
// record the calls instead of blocking on a modal dialog. An implementation that runs a modal
// dialog runs it inside a TModalScope.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace flashmon {

// A modal dialog runs an event loop of its own, and the port's hand-overs must not run in it:
// the user is still answering the dialog, and the bytes that arrive meanwhile are handled once
// it has closed (the window's information box keeps taking them off the device into the
// dialogue's backlog, see TForm1::Message). Every modal dialog of the program runs inside one of these
// scopes; the application holds its hand-overs back while any is open (see TApplication).
// Main thread only.
class TModalScope {
public:
    TModalScope();
    ~TModalScope();
    TModalScope(const TModalScope&) = delete;
    TModalScope& operator=(const TModalScope&) = delete;

    // The number of modal dialogs open now.
    static int Depth();
    // Called each time the last open modal dialog has closed.
    static void SetOnLastClosed(std::function<void()> Hook);
};

class TConsoleDialogs {
public:
    virtual ~TConsoleDialogs() = default;

    // The default system sound (MessageBeep with MB_OK).
    virtual void MessageBeep() = 0;
    // Modal: title "Information", the information icon, Text, one "&Yes" button, centred on
    // the screen. Returns when the user has closed it; the answer is not needed.
    virtual void Information(const std::string& Text) = 0;
    // Modal open dialog. Filter is in the class library's form ("Name|patterns|Name|patterns"),
    // the first entry selected; InitialDir is where it starts. Returns the chosen file's full
    // path, or nothing when the user cancelled.
    virtual std::optional<std::string> OpenFile(const std::string& Filter,
                                                const std::string& InitialDir) = 0;
    // The application's error box: caption the application's title, the error icon, one OK
    // button. Text is shown as given (see ErrorBoxText).
    virtual void ErrorBox(const std::string& Caption, const std::string& Text) = 0;
    // Modal save dialog, titled Title, starting at Path (a folder, or a file name in one), Filter
    // as for OpenFile; an existing file is overwritten only when the user confirms. Returns the
    // chosen file's full path, or nothing when the user cancelled.
    virtual std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                                const std::string& Path) = 0;
    // Modal question for a line of text, Value to start with. Nothing: cancelled.
    virtual std::optional<std::string> AskText(const std::string& Title, const std::string& Label,
                                               const std::string& Value) = 0;
    // Modal question for a whole number from Min to Max, Value to start with. Nothing: cancelled.
    virtual std::optional<int> AskNumber(const std::string& Title, const std::string& Label, int Value,
                                         int Min, int Max) = 0;
};

// The error's text as the error box shows it: a full stop is added when its last character
// sorts after ".".
std::string ErrorBoxText(const std::string& Message);

// "HEX Files(*.hex)|*.hex|All Files(*.*)|*.*" in the toolkit's form:
// "HEX Files(*.hex);;All Files(*.*)". Patterns separated by ";" become space-separated, and a
// name that does not already end in its patterns in brackets gets them appended.
std::string ToolkitFileFilter(const std::string& Filter);

// The dialogs on Qt Widgets. Parent: the window the dialogs belong to (may be null).
class TQtConsoleDialogs : public TConsoleDialogs {
public:
    explicit TQtConsoleDialogs(QWidget* Parent = nullptr) : FParent(Parent) {}
    void SetParent(QWidget* Parent) { FParent = Parent; }

    void MessageBeep() override;
    void Information(const std::string& Text) override;
    std::optional<std::string> OpenFile(const std::string& Filter,
                                        const std::string& InitialDir) override;
    void ErrorBox(const std::string& Caption, const std::string& Text) override;
    std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                        const std::string& Path) override;
    std::optional<std::string> AskText(const std::string& Title, const std::string& Label,
                                       const std::string& Value) override;
    std::optional<int> AskNumber(const std::string& Title, const std::string& Label, int Value, int Min,
                                 int Max) override;

private:
    QPointer<QWidget> FParent;  // may go before the dialogs do
};

}  // namespace flashmon
