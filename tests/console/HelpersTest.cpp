// The small pure pieces of the window: the error box text, the open dialog's filter, the
// caption's file name and the bytes a key delivers.
#include <gtest/gtest.h>

#include "Dialogs.h"
#include "Monu.h"

namespace flashmon::test {
namespace {

// The last character decides, compared by its code with '.' (0x2E). The ')' of the first case is
// 0x29, so nothing is added; the 'm' of "boom" is 0x6D, so a stop is. A stop already there is not
// doubled, and an empty message stays empty.
TEST(ErrorBoxTextTest, AddsAFullStopAfterACharacterThatSortsAfterIt) {
    struct Case {
        const char* Message;
        const char* Shown;
    } cases[] = {
        {"Port already assigned (open) (Error: -1)", "Port already assigned (open) (Error: -1)"},
        {"boom", "boom."},
        {"done.", "done."},
        {"a-", "a-"},   // '-' sorts before '.'
        {"a/", "a/."},  // '/' sorts after '.'
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.Message), c.Shown) << c.Message;
}

// The design string alternates labels and patterns, split by '|'. Qt wants one string, with ";;"
// between filters and spaces between patterns in parentheses. A label that already names its
// patterns is not given them again, while "Images" gets " (*.hex *.srec)" added.
TEST(ToolkitFileFilterTest, TurnsTheDesignFilterIntoTheToolkitForm) {
    struct Case {
        const char* Design;
        const char* Toolkit;
    } cases[] = {
        {"HEX Files(*.hex)|*.hex|All Files(*.*)|*.*", "HEX Files(*.hex);;All Files(*.*)"},
        {"Images|*.hex;*.srec", "Images (*.hex *.srec)"},
        {"Text files (*.txt)|*.txt", "Text files (*.txt)"},
        // Patterns named as the design lists them are shown as the toolkit splits them.
        {"S-record Files(*.srec;*.s19;*.mot)|*.srec;*.s19;*.mot", "S-record Files(*.srec *.s19 *.mot)"},
        {"HEX Files(*.hex)|*.hex|All Files(*.*)|*.*|S-record Files(*.srec;*.s19)|*.srec;*.s19",
         "HEX Files(*.hex);;All Files(*.*);;S-record Files(*.srec *.s19)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToolkitFileFilter(c.Design), c.Toolkit) << c.Design;
}

// The name starts after the last '\\', '/' or ':', whichever system the path comes from. The colon
// matters for "C:board.hex", which has a drive but no slash.
TEST(FileNamePartTest, CaptionNeverShowsAFolder) {
    struct Case {
        const char* Path;
        const char* Name;
    } cases[] = {
        {"os.hex.tmp", "os.hex.tmp"},
        {"C:\\images\\board.hex", "board.hex"},
        {"C:board.hex", "board.hex"},
        {"/home/dev/images/board.hex", "board.hex"},  // the toolkit's dialog gives "/"
        {"C:/images/board.hex", "board.hex"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileNamePart(c.Path), c.Name) << c.Path;
}

// The key decides before its text does. Enter, Backspace and Esc give their byte even with empty
// text, while editing, navigation and function keys give nothing even when text is attached. Ctrl
// turns a letter into its place in the alphabet, so C, the third, gives 0x03; with Alt held as
// well the text goes out unchanged. The non-ASCII case computes its expected bytes, so it follows
// the locale the test runs in.
TEST(KeyBytesTest, EveryCharacterAKeyDeliversGoesOut) {
    struct Case {
        const char* Name;
        int Key;
        Qt::KeyboardModifiers Modifiers;
        QString Text;
        std::string Bytes;
    } cases[] = {
        {"letter", Qt::Key_A, Qt::NoModifier, "a", "a"},
        {"shifted letter", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
        {"Enter", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
        {"keypad Enter without text", Qt::Key_Enter, Qt::KeypadModifier, "", "\r"},
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "", "\b"},
        {"Tab", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
        {"Esc", Qt::Key_Escape, Qt::NoModifier, "", "\x1b"},
        {"Ctrl+C with the letter as text", Qt::Key_C, Qt::ControlModifier, "c", "\x03"},
        {"Ctrl+Z", Qt::Key_Z, Qt::ControlModifier, "\x1a", "\x1a"},
        {"AltGr (Ctrl+Alt) types its character", Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier,
         "@", "@"},
        {"non-ASCII in the system's encoding", Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"),
         QString::fromUtf8("\xc3\xa9").toLocal8Bit().toStdString()},
        {"a key with no character", Qt::Key_Shift, Qt::ShiftModifier, "", ""},
        // X11 attaches DEL to Delete; it types no character all the same.
        {"Delete with X11's text", Qt::Key_Delete, Qt::NoModifier, "\x7f", ""},
        {"keypad Delete", Qt::Key_Delete, Qt::KeypadModifier, "\x7f", ""},
        {"Insert", Qt::Key_Insert, Qt::NoModifier, "", ""},
        {"Left", Qt::Key_Left, Qt::NoModifier, "", ""},
        {"Home", Qt::Key_Home, Qt::NoModifier, "", ""},
        {"End", Qt::Key_End, Qt::NoModifier, "", ""},
        {"PageUp", Qt::Key_PageUp, Qt::NoModifier, "", ""},
        {"PageDown", Qt::Key_PageDown, Qt::NoModifier, "", ""},
        {"F1", Qt::Key_F1, Qt::NoModifier, "", ""},
        {"F12 with a stray text", Qt::Key_F12, Qt::NoModifier, "\x1b", ""},
        {"Ctrl+Delete", Qt::Key_Delete, Qt::ControlModifier, "\x7f", ""},
        {"a key Qt has no name for types its character", Qt::Key_unknown, Qt::NoModifier, "x", "x"},
    };
    // The case's name is printed on failure, since many of the expected bytes are control
    // characters that would not show.
    for (const Case& c : cases) EXPECT_EQ(KeyBytes(c.Key, c.Modifiers, c.Text), c.Bytes) << c.Name;
}

}  // namespace
}  // namespace flashmon::test
