// Console receive and keyboard pass-through.
#include <QKeyEvent>
#include <algorithm>
#include <cstring>

#include "Monu.h"

namespace flashmon {

namespace {
constexpr DWORD kReceiveBufferSize = 4096;
constexpr std::int32_t kMemoLineLimit = 500;
}  // namespace

void TForm1::Comm1RxChar(TObject*, DWORD Count) {
    char buffer[kReceiveBufferSize];
    // Count can exceed the buffer: take the queue in pieces, never more than the buffer holds.
    DWORD remaining = Count;
    while (remaining > 0) {
        const DWORD piece = std::min(remaining, kReceiveBufferSize);
        const std::int32_t n = Comm1->Read(buffer, piece);
        if (n <= 0) break;
        for (std::int32_t i = 0; i < n; ++i) {
            const char byte = buffer[i];
            if (byte == '\n') continue;
            if (byte == '\r') {
                EndRxLine();
                continue;
            }
            RxLine += byte;
            if (RxLine.size() >= RxLineLimit) EndRxLine();
        }
        // A short read means the queue ran dry; do not wait for bytes that are not there.
        if (static_cast<DWORD>(n) < piece) break;
        remaining -= static_cast<DWORD>(n);
    }
    if (RxMemo->LineCount() > kMemoLineLimit) RxMemo->ClearLines();
}

void TForm1::EndRxLine() {
    // The memo and ProcessLine take the line as zero-terminated text.
    const std::string line(RxLine.c_str());
    if (FSessionLog) FSessionLog->Line(line);  // first: nothing shown is ever missing from it
    RxMemo->AddLine(QString::fromLocal8Bit(line.c_str()));
    RxMemo->repaint();
    if (Downloading) ProcessLine(line.c_str());
    RxLine.clear();
}

void TForm1::RxMemoKeyPress(TObject*, char& Key) {
    // A key typed while the device is missing is not lost without a word.
    if (Comm1->Write(&Key, 1) < 0 && WaitingForDevice()) KeyNotSent();
}

void TForm1::MemoKeyPressed(QKeyEvent* Event) {
    const std::string bytes = KeyBytes(Event->key(), Event->modifiers(), Event->text());
    for (char byte : bytes) {
        char key = byte;
        RxMemoKeyPress(nullptr, key);  // Sender is not used
    }
}

void TForm1::MemoTextCommitted(const QString& Text) {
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
