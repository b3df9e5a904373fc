// Program entry: the application object, the main window Form1 and the message loop.
#include <exception>

#include "Application.h"
#include "Dialogs.h"
#include "Monu.h"

int main(int argc, char** argv) {
    flashmon::TQtConsoleDialogs dialogs;
    flashmon::TApplication application(argc, argv, dialogs);
    try {
        flashmon::Form1 = new flashmon::TForm1(dialogs);
        dialogs.SetParent(flashmon::Form1);
        flashmon::Form1->show();
        flashmon::Form1->RxMemo->setFocus();
        application.exec();
    } catch (const std::exception& e) {
        application.ShowException(e.what());
    }
    delete flashmon::Form1;
    return 0;
}
