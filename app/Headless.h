// The headless run: the download dialogue driven from a terminal or a script, with no window
// and no display. Board lines go to standard output; status, messages and progress to
// standard error; the exit status says how the download ended.
#pragma once

#include <string>

#include "LineFormat.h"

namespace flashmon {

// The exit status of a headless run.
enum THeadlessExit : int {
    hxCompleted = 0,     // "Transfer Compelete" (and with --wait-complete, programming complete)
    hxUsage = 2,         // a bad command line, or an option the port cannot carry out
    hxPortNotOpened = 3,
    hxImageRefused = 4,  // the image cannot be opened, or is refused before a byte goes out
    hxTransferError = 5, // a write of the transfer failed ("Transfer Error(<stage>)")
    hxEraseGivenUp = 6,  // "Can not erase!"
    hxDeviceGone = 7,    // the port's device went away
    hxTimeOut = 8,       // no prompt or no progress for --timeout seconds
    hxResetFailed = 9,   // the --reset-command could not start or did not succeed, before the transfer began
    hxImagePartlySent = 10,  // the image could not be read part-way through the transfer
    hxInterrupted = 130, // SIGINT or SIGTERM
};

// How progress is shown on standard error.
enum class TProgressStyle { Auto, Bar, Lines, Json };

struct THeadlessOptions {
    std::string Port;                  // empty: Com1, as the window
    TLineChoices Line;                 // empty fields: 57600 8N1, as the window
    std::string Image = "os.hex.tmp";  // as the window's default
    std::string LogFile;
    bool Timestamps = false;
    std::string Label;
    TProgressStyle Progress = TProgressStyle::Auto;
    bool WaitComplete = false;
    int TimeoutSeconds = 0;  // 0: wait as long as it takes
    bool ResetDtr = false;
    std::string ResetCommand;  // run with the shell once armed; empty: none
    int ResetTimeoutSeconds = 30;  // the reset command's own bound
};

// The exit codes as --help and the README list them.
const char* HeadlessExitCodesText();

// Runs the download; makes its own QCoreApplication (no GUI) and returns the exit status.
int RunHeadless(int Argc, char** Argv, const THeadlessOptions& Options);

}  // namespace flashmon
