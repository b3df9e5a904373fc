// The command line: flashmon [--port DEVICE] [--baud RATE] [--framing 8N1] [--flow none] [--log FILE] [--timestamps] [--save] [IMAGE],
// the headless run (--headless with its options), and --list-ports, --help, --version, which
// print and end before any window exists.
#pragma once

#include <QStringList>
#include <string>

#include "LineFormat.h"

namespace flashmon {

struct TCommandLine {
    // Set when the program ends here, with ExitCode, after printing Out and Err.
    bool Exit = false;
    int ExitCode = 0;
    std::string Out;
    std::string Err;

    std::string Port;
    // --baud, --framing, --flow: empty keeps the port's design, or what was remembered.
    TLineChoices Line;
    std::string LogFile;
    bool Timestamps = false;
    bool Save = false;
    std::string Image;

    // The headless run and its own options.
    bool Headless = false;
    bool WaitComplete = false;
    int TimeoutSeconds = 0;
    std::string Progress;  // empty: a bar on a terminal, plain lines elsewhere
    std::string Label;
    bool ResetDtr = false;
    std::string ResetCommand;
    int ResetTimeoutSeconds = 30;

    // --station [FILE]: the production station's window, set out by FILE.
    bool Station = false;
    std::string StationFile;
};

// Arguments as the process got them, the program first. Needs a QCoreApplication (the usage
// line names the program). --list-ports lists here, without opening any port.
TCommandLine ParseCommandLine(const QStringList& Arguments);

// What --save remembers (console/Settings.h keeps it).
struct TRemembered {
    std::string Port;
    std::string LogFile;
    bool Timestamps = false;
    std::string ImageFolder;
};

// With --save: what the command line leaves out is taken from what was remembered (a log
// given on the command line brings its own --timestamps choice).
void ApplyRemembered(TCommandLine& Line, const TRemembered& Remembered);

}  // namespace flashmon
