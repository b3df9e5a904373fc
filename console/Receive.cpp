// Console receive and keyboard pass-through.
#include <QKeyEvent>

#include "LineMenu.h"
#include "Monu.h"
#include "Transferring.h"

namespace flashmon {

void TForm1::Comm1RxChar(TObject*, DWORD Count) {
    Dialogue().Receive(Count);
    AfterBoardLines();
}

void TForm1::RxMemoKeyPress(TObject*, char& Key) {
    // A key would land in the middle of an image record.
    if (Transfer->Transferring()) {
        Transfer->Refuse(TTransferFace::KeysNotSentText);
        return;
    }
    // A key typed while the device is missing is not lost without a word.
    if (Comm1->Write(&Key, 1) < 0 && WaitingForDevice()) KeyNotSent();
}

void TForm1::MemoKeyPressed(QKeyEvent* Event) {
    // Esc stops a paste rather than going to the board among its bytes.
    if (Event->key() == Qt::Key_Escape && LineMenu->Pasting()) return LineMenu->CancelPaste();
    const std::string bytes = KeyBytes(Event->key(), Event->modifiers(), Event->text());
    if (Transfer->Transferring()) {
        if (!bytes.empty()) Transfer->Refuse(TTransferFace::KeysNotSentText);  // one beep a key
        return;
    }
    for (char byte : bytes) {
        char key = byte;
        RxMemoKeyPress(nullptr, key);  // Sender is not used
    }
}

void TForm1::MemoTextCommitted(const QString& Text) {
    if (Transfer->Transferring()) {
        Transfer->Refuse(TTransferFace::KeysNotSentText);
        return;
    }
    const QByteArray local = Text.toLocal8Bit();
    for (char byte : local) {
        char key = byte;
        RxMemoKeyPress(nullptr, key);  // Sender is not used
    }
}

std::string KeyBytes(int Key, Qt::KeyboardModifiers Modifiers, const QString& Text) {
    switch (Key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return "\r";
        case Qt::Key_Backspace: return "\b";
        case Qt::Key_Tab: return "\t";
        case Qt::Key_Escape: return "\x1b";
        default: break;
    }
    // The rest of Qt's block of keys that are not characters (Delete, the arrows, Insert, Home,
    // End, the page and function keys, ...) type nothing, whatever text the platform attaches:
    // X11 gives Delete the text DEL. A key Qt has no name for may still type a character.
    if (Key >= Qt::Key_Escape && Key < Qt::Key_unknown) return {};
    // Ctrl with a letter gives its control code whatever text the platform attached; Ctrl with
    // Alt is AltGr on some keyboards and types an ordinary character.
    const bool ctrl = Modifiers.testFlag(Qt::ControlModifier) && !Modifiers.testFlag(Qt::AltModifier);
    if (ctrl && Key >= Qt::Key_A && Key <= Qt::Key_Z) {
        return std::string(1, static_cast<char>(Key - Qt::Key_A + 1));
    }
    const QByteArray local = Text.toLocal8Bit();
    return std::string(local.constData(), static_cast<std::size_t>(local.size()));
}

}  // namespace flashmon
