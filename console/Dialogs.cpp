/*
 * Shows the console's message, file, text and number dialogs through Qt, and tells the rest of the
 * program when a modal one is open. A blocking dialog holds a TModalScope while it runs; the
 * scopes share one depth counter, and only its steps from 0 to 1 and back to 0 reach the listeners
 * and the last-closed hook. The yes/no question is the exception: it returns at once, takes no
 * scope and answers through a callback. Text enters and leaves as local 8-bit strings, and a
 * cancelled dialog gives an empty optional.
 */
#include "Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <utility>
#include <vector>

namespace flashmon {

namespace {
// Scopes nest when one dialog opens another, hence a count and not a flag. No lock guards these
// variables, so they belong to the thread that shows the dialogs.
int gModalDepth = 0;
std::function<void()> gOnLastModalClosed;
// Raised before use, so the first id is 1. Ids are not reused on removal, and an old one cannot
// hit a newer listener.
int gNextListener = 0;
std::vector<std::pair<int, std::function<void(bool)>>> gListeners;

void TellListeners(bool Open) {
    // A copy: a listener may come or go meanwhile.
    const auto listeners = gListeners;
    // The round runs over the copy: a listener removed during it is still called this once, and
    // one added waits for the next change.
    for (const auto& [id, listener] : listeners) listener(Open);
}
}  // namespace

TModalScope::TModalScope() {
    if (++gModalDepth == 1) TellListeners(true);
}

// The depth is already 0 when listeners and hook run, so a hook that checks Depth() sees no dialog
// open. The hook comes last, after the listeners have heard of the closing.
TModalScope::~TModalScope() {
    if (--gModalDepth != 0) return;
    TellListeners(false);
    if (gOnLastModalClosed) gOnLastModalClosed();
}

int TModalScope::AddListener(std::function<void(bool Open)> Listener) {
    gListeners.emplace_back(++gNextListener, std::move(Listener));
    return gNextListener;
}

// An id that is not registered removes nothing.
void TModalScope::RemoveListener(int Id) {
    std::erase_if(gListeners, [Id](const auto& Entry) { return Entry.first == Id; });
}

int TModalScope::Depth() { return gModalDepth; }

// There is one slot: a new hook replaces the old one, and nullptr clears it.
void TModalScope::SetOnLastClosed(std::function<void()> Hook) { gOnLastModalClosed = std::move(Hook); }

std::string ErrorBoxText(const std::string& Message) {
    // Compares character codes: letters and digits lie above '.', so "Port busy" becomes "Port
    // busy.", while text ending in '.', '!' or ')' stays as it is. The cast keeps bytes from 0x80
    // up from counting as negative.
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') return Message + ".";
    return Message;
}

namespace {

std::string Trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Turns "*.a; *.b;" into "*.a *.b": splits at semicolons, trims blanks and drops empty pieces, so
// a trailing semicolon leaves no stray space.
std::string SpaceSeparatedPatterns(const std::string& Patterns) {
    std::string out;
    std::size_t start = 0;
    while (start <= Patterns.size()) {
        const auto end = Patterns.find(';', start);
        const std::string one =
            Trimmed(Patterns.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!one.empty()) {
            if (!out.empty()) out += ' ';
            out += one;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Centres a dialog on the screen once it knows its size.
void CentreOnScreen(QWidget& Dialog) {
    // Before it is shown the dialog has no final size, and the centring below needs width and
    // height.
    Dialog.adjustSize();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->geometry();
    Dialog.move(area.center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
}

}  // namespace

// Reads "name|patterns" pairs and joins them with ";;". For example "Hex
// (*.hex;*.h)|*.hex;*.h|All|*.*" becomes "Hex (*.hex *.h);;All (*.*)": the first name has its list
// rewritten, the second gets one appended.
std::string ToolkitFileFilter(const std::string& Filter) {
    std::string out;
    std::size_t pos = 0;
    while (pos < Filter.size()) {
        const auto bar = Filter.find('|', pos);
        const std::string name = Filter.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        std::string patterns;
        // A last name without a bar has no patterns; it goes out unchanged and ends the loop.
        if (bar == std::string::npos) {
            pos = Filter.size();
        } else {
            const auto next = Filter.find('|', bar + 1);
            patterns = Filter.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
            pos = next == std::string::npos ? Filter.size() : next + 1;
        }
        const std::string spaced = SpaceSeparatedPatterns(patterns);
        std::string entry = name;
        const std::string suffix = "(" + spaced + ")";
        // Captures entry by reference, so the second test below sees the name after the
        // replacement and does not append the patterns twice.
        const auto endsWith = [&entry](const std::string& Tail) {
            return entry.size() >= Tail.size() && entry.compare(entry.size() - Tail.size(), Tail.size(), Tail) == 0;
        };
        // A name that lists its patterns as the design does ("(*.a;*.b)") shows them as the
        // toolkit reads them: it takes the last parentheses for the patterns, split at spaces.
        const std::string designSuffix = "(" + patterns + ")";
        if (!spaced.empty() && designSuffix != suffix && endsWith(designSuffix)) {
            entry.replace(entry.size() - designSuffix.size(), designSuffix.size(), suffix);
        }
        if (!spaced.empty() && !endsWith(suffix)) entry += " " + suffix;
        if (!out.empty()) out += ";;";
        out += entry;
    }
    return out;
}

void TQtConsoleDialogs::MessageBeep() { QApplication::beep(); }

void TQtConsoleDialogs::Information(const std::string& Text) {
    // Declared before the box, so it is destroyed after it: the box is gone by the time the
    // last-closed hook runs.
    const TModalScope modal;
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"),
                    QString::fromLocal8Bit(Text.c_str()), QMessageBox::NoButton, FParent);
    box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    CentreOnScreen(box);
    box.exec();
}

std::optional<std::string> TQtConsoleDialogs::OpenFile(const std::string& Filter,
                                                       const std::string& InitialDir) {
    const TModalScope modal;
    const QString filter = QString::fromLocal8Bit(ToolkitFileFilter(Filter).c_str());
    // The first entry, up to the first ";;", is preselected; the dialog writes the user's choice
    // back here, where it is not used.
    QString selected = filter.section(QStringLiteral(";;"), 0, 0);
    const QString path = QFileDialog::getOpenFileName(FParent, QString(),
                                                      QString::fromLocal8Bit(InitialDir.c_str()),
                                                      filter, &selected);
    if (path.isEmpty()) return std::nullopt;
    return std::string(path.toLocal8Bit().constData());
}

void TQtConsoleDialogs::ErrorBox(const std::string& Caption, const std::string& Text) {
    const TModalScope modal;
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(Caption.c_str()),
                    QString::fromLocal8Bit(Text.c_str()), QMessageBox::Ok, FParent);
    CentreOnScreen(box);
    box.exec();
}

std::optional<std::string> TQtConsoleDialogs::AskText(const std::string& Title, const std::string& Label,
                                                      const std::vector<std::string>& Items,
                                                      const std::string& Current) {
    const TModalScope modal;
    QInputDialog dialog(FParent);
    dialog.setWindowTitle(QString::fromLocal8Bit(Title.c_str()));
    dialog.setLabelText(QString::fromLocal8Bit(Label.c_str()));
    // With items the input is a combo box, otherwise a plain line. It is editable so that Current,
    // or what the user types, need not be among the items.
    if (!Items.empty()) {
        QStringList items;
        for (const std::string& item : Items) items << QString::fromLocal8Bit(item.c_str());
        dialog.setComboBoxItems(items);
        dialog.setComboBoxEditable(true);
    }
    dialog.setTextValue(QString::fromLocal8Bit(Current.c_str()));
    CentreOnScreen(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return std::string(dialog.textValue().toLocal8Bit().constData());
}

void TQtConsoleDialogs::Ask(const std::string& Text, const std::string& Yes, const std::string& No,
                            std::function<void(bool Yes)> Answered) {
    // One question at a time: a second is dropped while the first is open, and its callback is
    // never called.
    if (FQuestion) return;
    // Shown with open(), not exec(): no event loop of its own, so the caller's work (a transfer
    // that lets events run) keeps going while it is open. Window-modal: the window takes no keys
    // or clicks meanwhile.
    auto* box = new QMessageBox(QMessageBox::Question, QCoreApplication::applicationName(),
                                QString::fromLocal8Bit(Text.c_str()), QMessageBox::NoButton, FParent);
    // The box outlives this call and deletes itself on closing, so nothing here may delete it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* yes = box->addButton(QString::fromLocal8Bit(Yes.c_str()), QMessageBox::YesRole);
    QPushButton* no = box->addButton(QString::fromLocal8Bit(No.c_str()), QMessageBox::NoRole);
    // Enter and Escape both mean No; only a click on the yes button itself answers true.
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    FQuestion = box;
    FAnswer = QObject::connect(box, &QMessageBox::finished, box, [this, box, yes, Answered = std::move(Answered)] {
        // Cleared before the callback runs, so that the callback can ask the next question.
        FQuestion = nullptr;
        Answered(box->clickedButton() == yes);
    });
    CentreOnScreen(*box);
    box->open();
}

// Takes the question back without an answer. The disconnect must come before close(), which emits
// finished and would otherwise report a No.
void TQtConsoleDialogs::WithdrawQuestion() {
    if (!FQuestion) return;
    QMessageBox* box = FQuestion;
    FQuestion = nullptr;
    QObject::disconnect(FAnswer);
    box->close();
}

std::optional<std::string> TQtConsoleDialogs::SaveFile(const std::string& Title, const std::string& Filter,
                                                       const std::string& Path) {
    const TModalScope modal;
    const QString filter = QString::fromLocal8Bit(ToolkitFileFilter(Filter).c_str());
    QString selected = filter.section(QStringLiteral(";;"), 0, 0);
    const QString path = QFileDialog::getSaveFileName(FParent, QString::fromLocal8Bit(Title.c_str()),
                                                      QString::fromLocal8Bit(Path.c_str()), filter, &selected);
    if (path.isEmpty()) return std::nullopt;
    return std::string(path.toLocal8Bit().constData());
}

std::optional<int> TQtConsoleDialogs::AskNumber(const std::string& Title, const std::string& Label, int Value,
                                                int Min, int Max) {
    const TModalScope modal;
    bool ok = false;
    const int number = QInputDialog::getInt(FParent, QString::fromLocal8Bit(Title.c_str()),
                                            QString::fromLocal8Bit(Label.c_str()), Value, Min, Max, 1, &ok);
    // The number alone cannot tell a cancel from a real entry, so the flag decides.
    if (!ok) return std::nullopt;
    return number;
}

}  // namespace flashmon
