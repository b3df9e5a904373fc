/*
 * Turns a station file into a checked TStationFile, and that struct into the command-line options
 * of a headless run. ReadStationFile goes through the [station] keys in a fixed order and gives up
 * at the first problem with one message in Error, so a caller gets either a whole, checked station
 * or nothing. On the way it hashes the image through FileSha256 and widens the port list through
 * MatchPorts. HeadlessOptions reads the struct afresh at each call, so a time-out changed after
 * loading shows in the next list it builds.
 */
#include "StationFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>

#include "LineFormat.h"

namespace flashmon::station {

namespace {

// Text crosses between Qt and std::string in the locale's 8-bit encoding, so paths and messages
// keep the form that the system and the terminal use. Q is the way back; both directions must use
// the same encoding or a path with accents would not survive the round trip.
std::string Local(const QString& Text) { return Text.toLocal8Bit().toStdString(); }
QString Q(const std::string& Text) { return QString::fromLocal8Bit(Text.c_str()); }

// Every key a station file may hold, in its [station] group. A key not here is a typo that
// would otherwise be ignored in silence.
const QStringList kKeys = {
    QStringLiteral("name"),      QStringLiteral("image"),          QStringLiteral("sha256"),
    QStringLiteral("ports"),     QStringLiteral("port_pattern"),   QStringLiteral("baud"),
    QStringLiteral("framing"),   QStringLiteral("flow"),           QStringLiteral("wait_complete"),
    QStringLiteral("reset"),     QStringLiteral("reset_command"),  QStringLiteral("timeout"),
    QStringLiteral("identity"),  QStringLiteral("lock"),           QStringLiteral("results"),
    QStringLiteral("board_logs"),
};

// A value as written: the INI reader splits unquoted commas into a list, joined back here.
QString Text(const QSettings& Settings, const QString& Key) {
    // An unquoted identity=a,b arrives as the list a and b and leaves here as "a,b". A key that is
    // left out gives an empty string, which the callers take as "not set".
    const QVariant value = Settings.value(Key);
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
    return value.toString().trimmed();
}

// Three outcomes: off, on, or no value for a word that is neither, which the caller reports. An
// empty text is off, so a switch left out of the file needs no separate test.
std::optional<bool> Switch(const QString& Text) {
    const QString t = Text.toLower();
    if (t.isEmpty() || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0")) return false;
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1")) return true;
    return std::nullopt;
}

// A path in the file is taken from the file's own folder, wherever the station was started.
std::string Beside(const QDir& Folder, const QString& Path) { return Local(QDir::cleanPath(Folder.absoluteFilePath(Path))); }

}  // namespace

// The empty result for a failure cannot be mistaken for a digest: even an empty file hashes to 64
// hex digits.
std::string FileSha256(const std::string& Path) {
    QFile file(Q(Path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Given the open file itself, the hash reads it to the end piece by piece, so a large image
    // need not fit in memory. A false result means the reading failed part-way, and a digest of
    // half a file must not be returned.
    if (!hash.addData(&file)) return {};
    return hash.result().toHex().toStdString();
}

// Only the last part of the path is a pattern; the folder before it is taken literally. For
// /dev/serial/by-id/usb-* the folder is /dev/serial/by-id and the name filter is usb-*. A folder
// that does not exist gives an empty list, the same as no match.
std::vector<std::string> MatchPorts(const std::string& Pattern) {
    const QFileInfo info(Q(Pattern));
    const QDir folder = info.dir();
    std::vector<std::string> ports;
    // QDir::System is what lets device nodes through: they are not regular files, and without the
    // flag the listing leaves them out.
    for (const QString& name : folder.entryList({info.fileName()}, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                                QDir::Name))
        ports.push_back(Local(folder.filePath(name)));
    return ports;
}

// An option whose text is empty is left off altogether, so the run falls back on its own default.
// With baud 115200, reset by DTR and the default time-out, the list is --baud 115200 --reset-dtr
// --timeout 30 --progress=json.
std::vector<std::string> TStationFile::HeadlessOptions() const {
    std::vector<std::string> options;
    if (!Baud.empty()) options.insert(options.end(), {"--baud", Baud});
    if (!Framing.empty()) options.insert(options.end(), {"--framing", Framing});
    if (!Flow.empty()) options.insert(options.end(), {"--flow", Flow});
    if (WaitComplete) options.push_back("--wait-complete");
    if (Reset == TResetMethod::Dtr) options.push_back("--reset-dtr");
    if (Reset == TResetMethod::Command) options.insert(options.end(), {"--reset-command", ResetCommand});
    // The time-out and the JSON progress are passed on every run, whatever the file holds.
    options.insert(options.end(), {"--timeout", std::to_string(TimeoutSeconds), "--progress=json"});
    return options;
}

std::optional<TStationFile> ReadStationFile(const std::string& Path, std::string& Error) {
    const QFileInfo fileInfo(Q(Path));
    const std::string where = "the station file " + Path;
    if (!fileInfo.isFile()) {
        Error = where + " does not exist. Name a station file, such as line1.station.";
        return std::nullopt;
    }
    // Opened once by hand so that a permission problem is told with the system's own reason; a bad
    // status from QSettings further down can then be told as a fault of format.
    QFile probe(fileInfo.absoluteFilePath());
    if (!probe.open(QIODevice::ReadOnly)) {
        Error = where + " cannot be read: " + Local(probe.errorString()) + ". Check its permissions.";
        return std::nullopt;
    }
    probe.close();
    QSettings settings(fileInfo.absoluteFilePath(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        Error = where + " is not in the settings format (lines key=value under [station]). Correct it and start again.";
        return std::nullopt;
    }
    const QStringList groups = settings.childGroups();
    if (!groups.contains(QStringLiteral("station"))) {
        Error = where + " has no [station] section. Start it with a line [station], then key=value lines.";
        return std::nullopt;
    }
    settings.beginGroup(QStringLiteral("station"));
    // Runs before any value is read, so a misspelt key is reported as such and not as a missing
    // setting. Keys of other sections are not looked at.
    for (const QString& key : settings.allKeys()) {
        if (!kKeys.contains(key)) {
            Error = where + ": unknown key '" + Local(key) + "'. The keys are " + Local(kKeys.join(QStringLiteral(", "))) + ".";
            return std::nullopt;
        }
    }
    const QDir folder = fileInfo.absoluteDir();
    TStationFile station;
    station.Path = Local(fileInfo.absoluteFilePath());
    station.Name = Local(Text(settings, QStringLiteral("name")));
    // The name falls back to the file name without its last suffix: line1.station gives line1, and
    // line1.left.station gives line1.left.
    if (station.Name.empty()) station.Name = Local(fileInfo.completeBaseName());

    const QString image = Text(settings, QStringLiteral("image"));
    if (image.isEmpty()) {
        Error = where + " names no image: add image=FILE (a path from the station file's folder).";
        return std::nullopt;
    }
    // A relative path is joined to the station file's folder, while an absolute one stays as it
    // is.
    station.Image = Beside(folder, image);
    if (!QFileInfo(Q(station.Image)).isFile()) {
        Error = where + ": the image " + station.Image + " does not exist. Put it there or correct image=.";
        return std::nullopt;
    }
    // Lower-cased because FileSha256 gives lower case and the two are compared as plain strings; a
    // digest pasted in capitals is accepted.
    const std::string named = Local(Text(settings, QStringLiteral("sha256")).toLower());
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(Q(named)).hasMatch()) {
        Error = where + " needs sha256= with the image's SHA-256 (64 hex digits, as sha256sum prints it)" +
                (named.empty() ? std::string() : "; got '" + named + "'") + ".";
        return std::nullopt;
    }
    const std::string actual = FileSha256(station.Image);
    if (actual.empty()) {
        Error = where + ": the image " + station.Image + " cannot be read. Check its permissions.";
        return std::nullopt;
    }
    if (actual != named) {
        Error = "the image " + station.Image + " has SHA-256 " + actual + ", but " + where + " names " + named +
                ": it is not the image this station was set up for. Put the right image there, or correct sha256=.";
        return std::nullopt;
    }
    station.ImageSha256 = actual;

    // The list is joined with spaces and split again on commas and white space, so both separators
    // work, even mixed: "A, B C" gives the three ports A, B and C. Empty parts are dropped.
    for (const QString& port : settings.value(QStringLiteral("ports")).toStringList().join(QLatin1Char(' '))
                                   .split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts))
        station.Ports.push_back(Local(port));
    station.PortPattern = Local(Text(settings, QStringLiteral("port_pattern")));
    if (station.Ports.empty() && station.PortPattern.empty()) {
        Error = where + " names no port: add ports=DEVICE,DEVICE... or port_pattern=/dev/serial/by-id/usb-*.";
        return std::nullopt;
    }
    if (!station.PortPattern.empty()) {
        for (std::string& port : MatchPorts(station.PortPattern)) {
            // A port both listed and matched is kept once, in its listed place, so one board does
            // not get two rows. The comparison is by text: two different paths to the same device
            // count as two ports.
            if (std::find(station.Ports.begin(), station.Ports.end(), port) == station.Ports.end())
                station.Ports.push_back(std::move(port));
        }
        // A pattern without a match is an error only when no port was listed either; listed ports
        // are enough to go on with.
        if (station.Ports.empty()) {
            Error = where + ": port_pattern=" + station.PortPattern +
                    " matches no port now. Plug the boards in, or correct the pattern, and start again.";
            return std::nullopt;
        }
    }

    // Baud, framing and flow are parsed only to check them. The text itself is kept, since it is
    // what HeadlessOptions hands to the run.
    station.Baud = Local(Text(settings, QStringLiteral("baud")));
    if (!station.Baud.empty() && !ParseRate(station.Baud)) {
        Error = where + ": baud=" + station.Baud + " is not a rate; give bits per second, such as 115200.";
        return std::nullopt;
    }
    station.Framing = Local(Text(settings, QStringLiteral("framing")));
    if (!station.Framing.empty() && !ParseFraming(station.Framing)) {
        Error = where + ": framing=" + station.Framing + " is not a framing; give data bits, parity and stop bits, such as 8N1.";
        return std::nullopt;
    }
    station.Flow = Local(Text(settings, QStringLiteral("flow")));
    if (!station.Flow.empty() && !ParseFlow(station.Flow)) {
        Error = where + ": flow=" + station.Flow + " is not a flow control; give none, rtscts or xonxoff.";
        return std::nullopt;
    }
    const std::optional<bool> wait = Switch(Text(settings, QStringLiteral("wait_complete")));
    const std::optional<bool> lock = Switch(Text(settings, QStringLiteral("lock")));
    if (!wait || !lock) {
        // When both switches are bad, wait_complete is the one named.
        Error = where + ": " + (wait ? "lock" : "wait_complete") + "= is true or false.";
        return std::nullopt;
    }
    station.WaitComplete = *wait;
    station.Locked = *lock;

    const QString reset = Text(settings, QStringLiteral("reset")).toLower();
    // Unlike the method's name, the command keeps its case. It is read whatever the method, but is
    // demanded and passed on only with reset=command.
    station.ResetCommand = Local(Text(settings, QStringLiteral("reset_command")));
    if (reset.isEmpty() || reset == QLatin1String("none")) {
        station.Reset = TResetMethod::None;
    } else if (reset == QLatin1String("dtr")) {
        station.Reset = TResetMethod::Dtr;
    } else if (reset == QLatin1String("command")) {
        station.Reset = TResetMethod::Command;
    } else {
        Error = where + ": reset=" + Local(reset) + " is not a reset method; give none, dtr or command.";
        return std::nullopt;
    }
    if (station.Reset == TResetMethod::Command && station.ResetCommand.empty()) {
        Error = where + ": reset=command needs reset_command=CMD, the command that resets a board.";
        return std::nullopt;
    }

    const QString timeout = Text(settings, QStringLiteral("timeout"));
    // Without the key the struct's default of 30 seconds stands.
    if (!timeout.isEmpty()) {
        bool ok = false;
        station.TimeoutSeconds = timeout.toInt(&ok);
        if (!ok || station.TimeoutSeconds <= 0) {
            Error = where + ": timeout=" + Local(timeout) + " is not a time-out; give whole seconds above 0, such as 30.";
            return std::nullopt;
        }
    }
    station.IdentityPattern = Local(Text(settings, QStringLiteral("identity")));
    if (!station.IdentityPattern.empty()) {
        // Compiled here only to find a mistake before boards are started; the station keeps the
        // pattern as text.
        const QRegularExpression pattern(Q(station.IdentityPattern));
        if (!pattern.isValid()) {
            Error = where + ": identity=" + station.IdentityPattern + " is not a regular expression (" +
                    Local(pattern.errorString()) + "). Correct it, such as identity=\"serial: ([0-9A-F]+)\".";
            return std::nullopt;
        }
    }
    const QString results = Text(settings, QStringLiteral("results"));
    // For line1.station the defaults are line1-results and board-logs, both in the station file's
    // folder. The results name carries no suffix, as .csv and .jsonl are added to it.
    station.ResultsBase = Beside(folder, results.isEmpty() ? fileInfo.completeBaseName() + QStringLiteral("-results") : results);
    const QString logs = Text(settings, QStringLiteral("board_logs"));
    station.BoardLogFolder = Beside(folder, logs.isEmpty() ? QStringLiteral("board-logs") : logs);
    return station;
}

}  // namespace flashmon::station
