// The station file: what a production station flashes and how, in the settings format the
// program keeps its own choices in (INI), read once and checked before any board starts.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace flashmon::station {

enum class TResetMethod { None, Dtr, Command };

struct TStationFile {
    std::string Path;           // the station file itself, absolute
    std::string Name;           // the station's name in the results log
    std::string Image;          // absolute
    std::string ImageSha256;    // lower-case hex, as checked
    std::vector<std::string> Ports;  // the ports given, then those the pattern matched
    std::string PortPattern;    // a glob (/dev/serial/by-id/usb-*), empty when none
    // The loader's options, passed to each headless run as they are.
    std::string Baud, Framing, Flow;
    bool WaitComplete = false;
    TResetMethod Reset = TResetMethod::None;
    std::string ResetCommand;
    int TimeoutSeconds = 30;
    std::string IdentityPattern;  // a regular expression; its first group, or all it matched
    bool Locked = false;
    std::string ResultsBase;    // the results log: ResultsBase + ".csv" and ".jsonl"
    std::string BoardLogFolder;  // each attempt's own log goes here

    // The headless options every board's run takes, port, label, log and image left out.
    std::vector<std::string> HeadlessOptions() const;
};

// Reads and checks the file. On a problem, nothing: Error says what is wrong and what to do.
std::optional<TStationFile> ReadStationFile(const std::string& Path, std::string& Error);

// The SHA-256 of a file, lower-case hex; empty when it cannot be read.
std::string FileSha256(const std::string& Path);

// Ports the glob pattern matches now, sorted.
std::vector<std::string> MatchPorts(const std::string& Pattern);

}  // namespace flashmon::station
