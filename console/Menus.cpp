// The menu bar: the File menu's entries here; each other menu is the job of its own object,
// built in the order the bar shows them.
#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "ViewMenu.h"

namespace flashmon {

void TForm1::BuildMenus() {
    FileMenu = MenuBar->addMenu(QStringLiteral("&File"));
    QAction* open = FileMenu->addAction(QStringLiteral("&Open image..."));
    QObject::connect(open, &QAction::triggered, this, [this] { Guarded([this] { FopenClick(nullptr); }); });
    FileMenu->addSeparator();
    QAction* quit = FileMenu->addAction(QStringLiteral("&Quit"));
    QObject::connect(quit, &QAction::triggered, this, [this] { Guarded([this] { QuitClick(nullptr); }); });
}

}  // namespace flashmon
