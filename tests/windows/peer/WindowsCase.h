// The Linux side of one Windows test case: a fresh pseudo-terminal whose slave Wine sees as
// COM1, and the Windows test program running under Wine with only that case selected. The
// Linux test drives the master side (sends, expects, checks the line settings) while the
// Windows case runs, then collects its result.
//
// Set by tests/windows/run.sh:
//   FLASHMON_WIN_BIN      folder of the cross-built Windows test programs
//   FLASHMON_COM1_LINK    the fixed symlink that Wine's registry maps COM1 to
//   FLASHMON_PTYMODEM     the LD_PRELOAD fixture that gives pty slaves modem lines
//   FLASHMON_WIN_LOGS     folder for each case's output and Wine's own messages (wine.log)
// and Wine's own WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>

#include "LineProtocol.h"

namespace flashmon::wintest {

class WindowsCase {
public:
    // Starts Program (a file in FLASHMON_WIN_BIN) with --gtest_filter=Test.
    WindowsCase(const std::string& Program, const std::string& Test);
    ~WindowsCase();
    WindowsCase(const WindowsCase&) = delete;
    WindowsCase& operator=(const WindowsCase&) = delete;

    void Send(std::string_view Bytes);
    // Up to Size bytes: returns early only when TimeoutMs passes without the rest.
    std::string Receive(std::size_t Size, int TimeoutMs = 15000);
    // True when nothing arrives for QuietMs.
    bool Quiet(int QuietMs);
    // Echoes every byte back until the Windows program has ended.
    void EchoUntilExit(int TimeoutMs = 60000);

    // The board goes away as an unplugged adapter does: both sides of the pty are closed, and
    // Wine's descriptor of the slave sees a hang-up.
    void Unplug();
    // A new board under the same name: a fresh pty, COM1 pointed at it.
    void Replug() { Plug(); }

    // The slave's line settings as the Windows side left them.
    termios LineSettings() const;

    // Waits for the Windows program to end (killing it after TimeoutMs) and returns its exit
    // code; on anything but 0, or when the filter matched no Windows test, its output is
    // copied to this test's output.
    int Finish(int TimeoutMs = 30000);

private:
    void Plug();
    bool Running();
    void Kill();
    std::string Output() const;

    int FMaster = -1;
    int FSlave = -1;  // held open so the line keeps its state between opens on the Windows side
    pid_t FChild = -1;
    int FStatus = 0;
    std::string FOutputPath;
    std::string FName;
};

// Starts the Windows test that Script names and plays the peer's side of its steps
// (LineProtocol.h), then waits for the Windows side's result.
void Play(const std::string& Program, const Script& Script);

}  // namespace flashmon::wintest
