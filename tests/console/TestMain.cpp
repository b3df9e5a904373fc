// The console tests run on Qt's offscreen platform inside the program's own application object,
// so the port's hand-overs reach the event loop as they do in the program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Application.h"
#include "ConsoleFixture.h"

namespace flashmon::test {
RecordingDialogs ApplicationDialogs;
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    // The machine's own serial ports stay out of the tests; those that want ports give them.
    flashmon::TPortMenu::PortListing = [] { return std::vector<flashmon::device::PortInfo>{}; };
    flashmon::TApplication application(argc, argv, flashmon::test::ApplicationDialogs);
    application.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
