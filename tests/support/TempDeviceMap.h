// A temporary folder made XDG_CONFIG_HOME, holding the device map (flashmon/dosdevices). The
// variable gets its previous value (or none) back and the folder goes when the map does.
// POSIX only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace flashmon::test {

// Sets an environment variable for the object's life, then restores what it was.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::string& Name, const std::string& Value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};

class TempDeviceMap {
public:
    // With a Com1Target, com1 leads to it. Throws std::system_error when no folder can be made.
    explicit TempDeviceMap(const std::string& Com1Target = "");
    ~TempDeviceMap();
    TempDeviceMap(const TempDeviceMap&) = delete;
    TempDeviceMap& operator=(const TempDeviceMap&) = delete;

    // The folder that XDG_CONFIG_HOME names.
    const std::filesystem::path& Folder() const { return FFolder; }
    std::filesystem::path DosDevices() const { return FFolder / "flashmon" / "dosdevices"; }
    // The entry for ComN (it may not exist).
    std::filesystem::path Link(int N) const { return DosDevices() / ("com" + std::to_string(N)); }
    // Makes ComN lead to Target, in place of what it led to before.
    void MapCom(int N, const std::string& Target) const;

private:
    static std::filesystem::path MakeFolder();
    std::filesystem::path FFolder;
    std::optional<ScopedEnvironment> FConfig;
};

}  // namespace flashmon::test
