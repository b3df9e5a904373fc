// The user's remembered choices, in the one settings file (organisation and application
// "flashmon"): what --save keeps (the port, the log, the image folder) and what Port > Remember
// keeps (the port, the line's settings, the View menu's choices). The one place the file is
// opened and its keys are named.
#pragma once

#include <memory>
#include <string>

class QSettings;

namespace flashmon {

class TSettings {
public:
    // The user's own file.
    TSettings();
    // Another file (tests): an INI file at Path.
    explicit TSettings(const std::string& Path);
    ~TSettings();
    TSettings(const TSettings&) = delete;
    TSettings& operator=(const TSettings&) = delete;

    // The port is kept under one key, with who wrote it: Port > Remember's is taken at every
    // start; --save's only by a start with --save. A file from before keeps --save's port under
    // an older key, read all the same.
    std::string PortForEveryStart() const;
    std::string PortForSave() const;
    void SetPort(const std::string& Port, bool EveryStart);

    // --save's log choice and the folder of the last image.
    std::string LogFile() const;
    bool Timestamps() const;
    void SetLog(const std::string& File, bool Timestamps);
    std::string ImageFolder() const;
    void SetImageFolder(const std::string& Folder);

    // Port > Remember's line settings, as written ("" when there are none).
    std::string Baud() const;
    std::string Framing() const;
    std::string Flow() const;
    void SetLine(const std::string& Baud, const std::string& Framing, const std::string& Flow);

    // The file itself, for the View menu's own group.
    QSettings& File() { return *FFile; }
    // Writes what was set; false when the file could not be written.
    bool Save();
    std::string FileName() const;

private:
    std::string Text(const char* Key) const;
    std::unique_ptr<QSettings> FFile;
};

}  // namespace flashmon
