/*
 * Builds a throwaway device map on disk: a unique folder, symlinks in it as COM entries, and an
 * environment variable that leads there. The variable is set last and put back first, so it names
 * the folder only while the folder exists.
 */
#include "TempDeviceMap.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace flashmon::test {

ScopedEnvironment::ScopedEnvironment(const std::string& Name, const std::string& Value) : FName(Name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(Name.c_str())) FOld = old;
    ::setenv(Name.c_str(), Value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (FOld)
        ::setenv(FName.c_str(), FOld->c_str(), 1);
    else
        ::unsetenv(FName.c_str());
}

std::filesystem::path TempDeviceMap::MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "flashmon-map-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

TempDeviceMap::TempDeviceMap(const std::string& Com1Target) : FFolder(MakeFolder()) {
    std::filesystem::create_directories(DosDevices());
    if (!Com1Target.empty()) MapCom(1, Com1Target);
    FConfig.emplace("XDG_CONFIG_HOME", FFolder.string());
}

TempDeviceMap::~TempDeviceMap() {
    FConfig.reset();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

void TempDeviceMap::MapCom(int N, const std::string& Target) const {
    std::error_code none;
    // create_symlink fails on an existing name, so the old entry goes first; Target itself need
    // not exist.
    std::filesystem::remove(Link(N), none);
    std::filesystem::create_symlink(Target, Link(N));
}

}  // namespace flashmon::test
