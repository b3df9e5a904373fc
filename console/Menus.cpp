// The menu bar: its menus, and the File menu's entries. Each other menu is built in the file
// that holds what it does.
#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "Monu.h"

namespace flashmon {

void TForm1::BuildMenus() {
    FileMenu = MenuBar->addMenu(QStringLiteral("&File"));
    PortMenu = MenuBar->addMenu(QStringLiteral("&Port"));
    ViewMenu = MenuBar->addMenu(QStringLiteral("&View"));
    LineMenu = MenuBar->addMenu(QStringLiteral("&Line"));

    QAction* open = FileMenu->addAction(QStringLiteral("&Open image..."));
    QObject::connect(open, &QAction::triggered, this, [this] { Guarded([this] { FopenClick(nullptr); }); });
    FileMenu->addSeparator();
    QAction* quit = FileMenu->addAction(QStringLiteral("&Quit"));
    QObject::connect(quit, &QAction::triggered, this, [this] { Guarded([this] { QuitClick(nullptr); }); });

    BuildPortMenu();
    BuildViewMenu();
    BuildLineMenu();
}

}  // namespace flashmon
