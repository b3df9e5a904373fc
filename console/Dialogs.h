// What the window shows or plays to the user, behind one small interface: the beep, the
// information dialog, the open and save dialogs, the error box and questions for a text or a
// number. The program uses the Qt one; tests
// record the calls instead of blocking on a modal dialog. An implementation that runs a modal
// dialog runs it inside a TModalScope.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flashmon {

// A modal dialog runs an event loop of its own, and the port's hand-overs must not run in it:
// the user is still answering the dialog, and the bytes that arrive meanwhile are handled once
// it has closed (the dialogue's own pump keeps taking them off the device meanwhile, see
// TDownloadDialogue::Hold). Every modal dialog of the program runs inside one of these
// scopes, and so does every other stretch in which the main thread lets events run from inside a
// hand-over (the window's image transfer); the application holds its hand-overs back while any is
// open (see TApplication).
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
    // Each listener is told when the first modal dialog opens (true) and when the last one has
    // closed (false). Returns the id RemoveListener takes.
    static int AddListener(std::function<void(bool Open)> Listener);
    static void RemoveListener(int Id);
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
    // Modal: asks for a line of text under Title with the prompt Label, Current filled in.
    // With Items, offers them to pick from, and the user may still type another. Returns the
    // text taken as typed (spaces included), or nothing when the user cancelled.
    virtual std::optional<std::string> AskText(const std::string& Title, const std::string& Label,
                                               const std::vector<std::string>& Items,
                                               const std::string& Current) = 0;
    // A question that does not hold the caller: shows Text with two buttons, Yes and No (their
    // captions, No the default and the Escape answer), and returns at once, so that work under
    // way goes on while the user reads it; the window takes no other input meanwhile. Answered
    // runs later, on the main thread, with true for Yes, unless the question is withdrawn first.
    // While one is open, another Ask does nothing.
    virtual void Ask(const std::string& Text, const std::string& Yes, const std::string& No,
                     std::function<void(bool Yes)> Answered) = 0;
    // Closes the open question, if any, without an answer.
    virtual void WithdrawQuestion() = 0;
    // Modal save dialog, titled Title, starting at Path (a folder, or a file name in one), Filter
    // as for OpenFile; an existing file is overwritten only when the user confirms. Returns the
    // chosen file's full path, or nothing when the user cancelled.
    virtual std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                                const std::string& Path) = 0;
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
    std::optional<std::string> AskText(const std::string& Title, const std::string& Label,
                                       const std::vector<std::string>& Items, const std::string& Current) override;
    void Ask(const std::string& Text, const std::string& Yes, const std::string& No,
             std::function<void(bool Yes)> Answered) override;
    void WithdrawQuestion() override;
    std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                        const std::string& Path) override;
    std::optional<int> AskNumber(const std::string& Title, const std::string& Label, int Value, int Min,
                                 int Max) override;

private:
    QPointer<QWidget> FParent;  // may go before the dialogs do
    QPointer<QMessageBox> FQuestion;
    QMetaObject::Connection FAnswer;
};

}  // namespace flashmon
