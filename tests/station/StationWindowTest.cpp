// The station's window: what a lock keeps from the operator, and what an unlocked station lets
// the operator change for the next attempts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "StationWindow.h"

using namespace flashmon::station;

namespace {

TStationFile file(bool locked) {
    TStationFile f;
    f.Name = "line";
    f.Image = "/images/app.srec";
    f.Ports = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    f.TimeoutSeconds = 30;
    f.Locked = locked;
    return f;
}

TEST(StationWindowTest, ALockedStationKeepsItsSettingsFromTheOperator) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        TStation station(file(locked), QStringLiteral("/nonexistent/flashmon"));
        TStationWindow window(station);
        window.show();
        EXPECT_EQ(window.Table()->rowCount(), 2);
        QLineEdit* timeout = window.TimeoutEdit();
        EXPECT_EQ(timeout->isEnabled(), !locked);
        // What the operator types reaches the runs started after it, unless the station is locked.
        timeout->setEnabled(true);  // as if the lock were got round in the window
        timeout->setFocus();
        timeout->selectAll();
        QTest::keyClicks(timeout, QStringLiteral("7"));
        QTest::keyClick(timeout, Qt::Key_Return);
        EXPECT_EQ(station.File().TimeoutSeconds, locked ? 30 : 7);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
