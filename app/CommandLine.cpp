/*
 * Turns the process's arguments into one TCommandLine, which says either what to run or what to
 * print before ending. One table describes the options. ParseCommandLine hands its rows to Qt's
 * parser and then checks the values in a fixed order, and the first problem found returns through
 * Usage with exit code 2. Choices that end the program (help, version, the port list) are settled
 * before any value is checked. Text fields left empty mean "not given", so an empty value is
 * refused where it would be mistaken for that. ApplyRemembered is a later step of its own, which
 * fills such gaps from remembered choices.
 */
#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <vector>

#include "Headless.h"
#include "device/PortList.h"

namespace flashmon {

namespace {

constexpr const char* kName = "flashmon";

// Converts to the system's own 8-bit encoding; characters which that encoding lacks do not survive
// the trip. An empty QString gives an empty string, which the checks for empty values rely on.
std::string Local(const QString& Text) { return Text.toLocal8Bit().toStdString(); }

// Starts from a fresh TCommandLine, so whatever was parsed before the problem is dropped and the
// caller gets the error alone. The 2 is the status that the --headless exit list gives for a bad
// command line, so keep the two equal.
TCommandLine Usage(const std::string& Problem) {
    TCommandLine line;
    line.Exit = true;
    line.ExitCode = 2;
    line.Err = std::string(kName) + ": " + Problem + "\nTry 'flashmon --help' for the options.\n";
    return line;
}

// Gives an empty text when no port is found; the --list-ports branch tests for exactly that.
std::string ListPortsText() {
    std::string text;
    for (const device::PortInfo& port : device::ListPorts()) text += device::FormatPort(port) + "\n";
    return text;
}

// Our options, in the order --help lists them: name, the name of the value when one is taken,
// whether only a headless run takes it, and the help text.
enum TOptionId { kPort, kBaud, kFraming, kFlow, kLog, kTimestamps, kSave, kListPorts, kHeadless, kWaitComplete, kTimeout, kProgress,
                 // kOptionCount has to stay last: it sizes the table and bounds the loops over
                 // ids.
                 kLabel, kResetDtr, kResetCommand, kResetTimeout, kStation, kOptionCount };

// A row is found by its TOptionId, so a new option needs its id and its row at the same position.
// One row too many does not compile, but one too few does: the last row is then zeroed, with a
// null Name, and the rows after the gap answer to the wrong ids.
struct TOptionRow {
    const char* Name;
    const char* ValueName;  // nullptr: a switch
    // Enforced by one loop in ParseCommandLine, so a new headless option needs only true here to
    // be refused in a windowed run.
    bool HeadlessOnly;
    const char* Description;
};

constexpr TOptionRow kOptions[kOptionCount] = {
    {"port", "DEVICE", false,
     "Open DEVICE instead of Com1: a path (/dev/ttyUSB0, /dev/serial/by-id/...), a Windows name (COM7, "
     "\\\\.\\COM12), or a port behind ser2net (rfc2217://HOST:PORT, socket://HOST:PORT)."},
    {"baud", "RATE", false,
     "Run the line at RATE bits per second instead of 57600: 1200 ... 115200, 230400, 460800, 921600, or any "
     "other rate the device takes."},
    {"framing", "FRAMING", false,
     "The character framing instead of 8N1: data bits 5-8, parity N (none), O (odd), E (even), M (mark) or S "
     "(space), stop bits 1, 1.5 or 2; such as 7E1."},
    {"flow", "FLOW", false, "Flow control: none (the default), rtscts or xonxoff."},
    {"log", "FILE", false,
     "Append every received line to FILE as it arrives, with flashmon's own lines marked [flashmon]."},
    {"timestamps", nullptr, false,
     "Start each line of the log with its local time, to the millisecond."},
    {"save", nullptr, false,
     "Remember the port, the log choice and the image folder, and use what was remembered for what is not "
     "given."},
    {"list-ports", nullptr, false,
     "Print the serial ports, one a line, and end. No port is opened."},
    {"headless", nullptr, false,
     "Download with no window and no display: armed at once, as after Start; board lines on standard "
     "output, status and progress on standard error; the exit status says how it ended."},
    {"wait-complete", nullptr, true,
     "With --headless: after the transfer, wait for the board to say its programming is complete."},
    {"timeout", "SECONDS", true,
     "With --headless: give up when no prompt and no progress come for SECONDS."},
    {"progress", "STYLE", true,
     "With --headless: bar (the default on a terminal), lines (one a 10%, the default elsewhere) or json "
     "(one object a line)."},
    {"label", "NAME", true,
     "With --headless: start every output line with NAME (JSON: a \"label\" member), to tell boards apart."},
    {"reset-dtr", nullptr, true,
     "With --headless: pulse DTR low for 100 ms after opening the port, for boards whose reset is wired to "
     "it."},
    {"reset-command", "CMD", true,
     "With --headless: run CMD (with the system's shell) once the run waits for the boot loader, to reset "
     "the board through a power switch or a relay; its failure before the transfer begins ends the run with "
     "exit status 9. --timeout does not count while it runs."},
    {"reset-timeout", "SECONDS", true,
     "With --reset-command: end the command, with every process it started, when it has not ended after "
     "SECONDS (default 30)."},
    {"station", nullptr, false,
     "Open the production station instead of the console: a row a board, each flashed by a headless run of "
     "its own, as the station file (the IMAGE argument's place; default flashmon.station) sets out."},
};

// A value name is what makes Qt expect a value after the option; without one it is a switch. Names
// and descriptions are read as Latin-1, so text in the table must keep to those characters.
QCommandLineOption Option(const TOptionRow& Row) {
    const QString name = QString::fromLatin1(Row.Name), description = QString::fromLatin1(Row.Description);
    return Row.ValueName ? QCommandLineOption(name, description, QString::fromLatin1(Row.ValueName))
                          : QCommandLineOption(name, description);
}

// The value of an option that takes text, into Value when the option is given. False when it
// is given empty: the caller says what it needs.
bool TakeText(const QCommandLineParser& Parser, const QCommandLineOption& Option, std::string& Value) {
    // An option not given leaves Value as it was and counts as success: with no --port the result
    // is true, with "--port=" it is false. When an option is repeated, Qt's value() gives the last
    // one.
    if (!Parser.isSet(Option)) return true;
    Value = Local(Parser.value(Option));
    return !Value.empty();
}

}  // namespace

// The order of the checks decides which answer wins: help comes before version, then the port
// list, then the station. So "--help --baud x" prints the help, while an unknown option beside
// --help is still refused, as parsing fails first.
TCommandLine ParseCommandLine(const QStringList& Arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The serial console of a target board, and the driver of its boot loader's download.\n"
        "With no option it opens Com1 (through the device map off Windows) at 57600 8N1."));
    // Not addHelpOption(): its --help-all promises the Qt toolkit's options, and flashmon takes
    // none (an option it does not know is refused before any window exists).
#ifdef _WIN32
    const QStringList helpNames{QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help")};
#else
    const QStringList helpNames{QStringLiteral("h"), QStringLiteral("help")};
#endif
    const QCommandLineOption help(helpNames, QStringLiteral("Displays help on commandline options."));
    const QCommandLineOption helpAll(QStringLiteral("help-all"),
                                     QStringLiteral("The same as --help: flashmon takes no options of the Qt toolkit."));
    parser.addOption(help);
    parser.addOption(helpAll);
    const QCommandLineOption version = parser.addVersionOption();
    std::vector<QCommandLineOption> options;
    // Pushed in table order, so that options[id] is the option of kOptions[id].
    for (const TOptionRow& row : kOptions) options.push_back(Option(row));
    for (const QCommandLineOption& option : options) parser.addOption(option);
    // These refer into the vector: adding to it after this point could move its elements and leave
    // them dangling.
    const QCommandLineOption &port = options[kPort], &log = options[kLog], &timeout = options[kTimeout],
                             &progress = options[kProgress], &label = options[kLabel];
    // Serves the help text only: Qt does not limit the number of positional arguments, so they are
    // counted below.
    parser.addPositionalArgument(QStringLiteral("IMAGE"),
                                 QStringLiteral("The image file to send (as if chosen with File Open)."),
                                 QStringLiteral("[IMAGE]"));

    // parse(), not process(), which would print and end the program by itself; here the caller
    // gets the text and the exit code to act on.
    if (!parser.parse(Arguments)) return Usage(Local(parser.errorText()));
    TCommandLine line;
    if (parser.isSet(help) || parser.isSet(helpAll)) {
        line.Exit = true;
        line.Out = Local(parser.helpText()) + "\n" + HeadlessExitCodesText();
        return line;
    }
    if (parser.isSet(version)) {
        line.Exit = true;
        line.Out = std::string(kName) + " " + Local(QCoreApplication::applicationVersion()) + "\n";
        return line;
    }
    if (parser.isSet(options[kListPorts])) {
        line.Exit = true;
        line.Out = ListPortsText();
        // Finding no port is no error: the exit code stays 0, and the message goes to Err so that
        // a script reading standard output gets an empty list.
        if (line.Out.empty()) line.Err = std::string(kName) + ": no serial ports found\n";
        return line;
    }
    if (parser.isSet(options[kStation])) {
        // Everything a station does is in its file, so that every board is flashed alike.
        for (int id = 0; id < kOptionCount; ++id) {
            // Refuses switches as well as options with values, --headless and --save among them.
            // With several given, the first in table order is named: "--station --flow none --baud
            // 9600" complains of --baud.
            if (id != kStation && parser.isSet(options[id]))
                return Usage(std::string("--station takes the station file only; set --") + kOptions[id].Name +
                             "'s choice in the station file");
        }
        const QStringList files = parser.positionalArguments();
        if (files.size() > 1) return Usage("--station takes one station file; got " + std::to_string(files.size()));
        line.Station = true;
        line.StationFile = files.isEmpty() ? std::string("flashmon.station") : Local(files.front());
        return line;
    }
    const QStringList images = parser.positionalArguments();
    if (images.size() > 1) return Usage("one IMAGE at most; got " + std::to_string(images.size()));
    if (!images.isEmpty()) {
        line.Image = Local(images.front());
        // An empty argument, such as a quoted shell variable that is not set, would otherwise pass
        // for no IMAGE at all.
        if (line.Image.empty()) return Usage("the IMAGE named is empty");
    }
    if (!TakeText(parser, port, line.Port)) return Usage("--port needs a device, such as /dev/ttyUSB0 or COM7");
    if (parser.isSet(options[kBaud])) {
        const std::string text = Local(parser.value(options[kBaud]));
        // Left unset when --baud is absent, which keeps the port's own rate; a given text that
        // yields no rate is therefore refused rather than ignored. Framing and flow below follow
        // the same rule.
        line.Line.Rate = ParseRate(text);
        if (!line.Line.Rate)
            return Usage("--baud needs a rate in bits per second, a whole number above 0 such as 115200; got '" +
                         text + "'");
    }
    if (parser.isSet(options[kFraming])) {
        const std::string text = Local(parser.value(options[kFraming]));
        line.Line.Framing = ParseFraming(text);
        if (!line.Line.Framing)
            return Usage("--framing is data bits 5-8, parity N, O, E, M or S, and stop bits 1, 1.5 or 2, such as 8N1 or "
                         "7E1; got '" + text + "'");
    }
    if (parser.isSet(options[kFlow])) {
        const std::string text = Local(parser.value(options[kFlow]));
        line.Line.Flow = ParseFlow(text);
        // Only the spelling is settled here. Whether the port can carry out the flow control shows
        // when it is opened, and a headless run then ends with the same status 2.
        if (!line.Line.Flow) return Usage("--flow is none, rtscts or xonxoff; got '" + text + "'");
    }
    if (!TakeText(parser, log, line.LogFile)) return Usage("--log needs a file name");
    line.Timestamps = parser.isSet(options[kTimestamps]);
    line.Save = parser.isSet(options[kSave]);
    line.Headless = parser.isSet(options[kHeadless]);
    // Needs line.Headless, so it has to come after that is set. It runs before the values of these
    // options are checked: "--timeout x" without --headless is told about --headless, not about
    // the number.
    for (int id = 0; id < kOptionCount; ++id) {
        if (kOptions[id].HeadlessOnly && parser.isSet(options[id]) && !line.Headless)
            return Usage(std::string("--") + kOptions[id].Name + " goes with --headless");
    }
    if (line.Headless && line.Save) return Usage("--save is for the window; a headless run remembers nothing");
    line.WaitComplete = parser.isSet(options[kWaitComplete]);
    line.ResetDtr = parser.isSet(options[kResetDtr]);
    if (parser.isSet(timeout)) {
        bool ok = false;
        // toInt sets ok to false for text that is no whole number or does not fit an int, so
        // "1.5", "30s" and "3000000000" are refused. Zero is refused too, because 0 is the field's
        // value for no time limit.
        line.TimeoutSeconds = parser.value(timeout).toInt(&ok);
        if (!ok || line.TimeoutSeconds <= 0)
            return Usage("--timeout needs a whole number of seconds above 0, such as --timeout 30");
    }
    if (parser.isSet(progress)) {
        line.Progress = Local(parser.value(progress));
        // The match is exact, case included. An absent option leaves the field empty, so that the
        // default can depend on the terminal, while "--progress=" is refused here.
        if (line.Progress != "bar" && line.Progress != "lines" && line.Progress != "json")
            return Usage("--progress is bar, lines or json; got '" + line.Progress + "'");
    }
    if (!TakeText(parser, label, line.Label)) return Usage("--label needs a name, such as --label board1");
    if (!TakeText(parser, options[kResetCommand], line.ResetCommand))
        return Usage("--reset-command needs a command, such as --reset-command 'relay-ctl board1 cycle'");
    if (parser.isSet(options[kResetTimeout])) {
        // Relies on --reset-command having been taken just above. Without --reset-timeout the
        // field keeps the 30 seconds it starts with.
        if (line.ResetCommand.empty()) return Usage("--reset-timeout goes with --reset-command");
        bool ok = false;
        line.ResetTimeoutSeconds = parser.value(options[kResetTimeout]).toInt(&ok);
        if (!ok || line.ResetTimeoutSeconds <= 0)
            return Usage("--reset-timeout needs a whole number of seconds above 0, such as --reset-timeout 60");
    }
    return line;
}

// Works field by field, and what the command line gave wins. A remembered port that is itself
// empty changes nothing, and the remembered image folder is not used here.
void ApplyRemembered(TCommandLine& Line, const TRemembered& Remembered) {
    if (Line.Port.empty()) Line.Port = Remembered.Port;
    // The remembered timestamps come only along with the remembered log. With "--log new.txt" and
    // timestamps remembered, new.txt gets none unless --timestamps is given; with no --log, either
    // source turns them on.
    if (Line.LogFile.empty() && !Remembered.LogFile.empty()) {
        Line.LogFile = Remembered.LogFile;
        Line.Timestamps = Line.Timestamps || Remembered.Timestamps;
    }
}

}  // namespace flashmon
