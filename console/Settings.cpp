#include "Settings.h"

#include <QSettings>

namespace flashmon {

namespace {

constexpr const char* kName = "flashmon";
// Port > Remember's group: the port and the line.
constexpr const char* kPort = "line/port";
constexpr const char* kPortEveryStart = "line/portEveryStart";
constexpr const char* kBaud = "line/baud";
constexpr const char* kFraming = "line/framing";
constexpr const char* kFlow = "line/flow";
// --save's, outside any group. Before the port had one key, --save kept it under kOldSavedPort.
constexpr const char* kOldSavedPort = "port";
constexpr const char* kLog = "log";
constexpr const char* kTimestamps = "timestamps";
constexpr const char* kImageFolder = "imageFolder";

QString Key(const char* Name) { return QString::fromLatin1(Name); }
QString Local(const std::string& Text) { return QString::fromLocal8Bit(Text.c_str()); }

}  // namespace

TSettings::TSettings() : FFile(std::make_unique<QSettings>(Key(kName), Key(kName))) {}

TSettings::TSettings(const std::string& Path) : FFile(std::make_unique<QSettings>(Local(Path), QSettings::IniFormat)) {}

TSettings::~TSettings() = default;

std::string TSettings::Text(const char* Name) const {
    return FFile->value(Key(Name)).toString().toLocal8Bit().toStdString();
}

std::string TSettings::PortForEveryStart() const {
    // A file from before the flag: only Remember wrote this key.
    if (!FFile->value(Key(kPortEveryStart), true).toBool()) return {};
    return Text(kPort);
}

std::string TSettings::PortForSave() const {
    if (FFile->contains(Key(kOldSavedPort))) return Text(kOldSavedPort);
    // Remember's port is taken by every start already, --save's or not.
    if (FFile->value(Key(kPortEveryStart), true).toBool()) return {};
    return Text(kPort);
}

void TSettings::SetPort(const std::string& Port, bool EveryStart) {
    FFile->remove(Key(kOldSavedPort));
    // --save given the port every start takes: it stays every start's.
    if (!EveryStart && !Port.empty() && PortForEveryStart() == Port) return;
    FFile->setValue(Key(kPort), Local(Port));
    FFile->setValue(Key(kPortEveryStart), EveryStart);
}

std::string TSettings::LogFile() const { return Text(kLog); }

bool TSettings::Timestamps() const { return FFile->value(Key(kTimestamps), false).toBool(); }

void TSettings::SetLog(const std::string& File, bool Timestamps) {
    FFile->setValue(Key(kLog), Local(File));
    FFile->setValue(Key(kTimestamps), Timestamps);
}

std::string TSettings::ImageFolder() const { return Text(kImageFolder); }

void TSettings::SetImageFolder(const std::string& Folder) { FFile->setValue(Key(kImageFolder), Local(Folder)); }

std::string TSettings::Baud() const { return Text(kBaud); }
std::string TSettings::Framing() const { return Text(kFraming); }
std::string TSettings::Flow() const { return Text(kFlow); }

void TSettings::SetLine(const std::string& Baud, const std::string& Framing, const std::string& Flow) {
    FFile->setValue(Key(kBaud), Local(Baud));
    FFile->setValue(Key(kFraming), Local(Framing));
    FFile->setValue(Key(kFlow), Local(Flow));
}

bool TSettings::Save() {
    FFile->sync();
    return FFile->status() == QSettings::NoError;
}

std::string TSettings::FileName() const { return FFile->fileName().toLocal8Bit().toStdString(); }

}  // namespace flashmon
