// The headless run called more than once in one process (as the soak does): each call gives
// back every descriptor it opened.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Headless.h"

namespace {

int OpenDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the listing's own
}

TEST(HeadlessReuse, EachRunClosesWhatItOpened) {
    const std::string dir = ::testing::TempDir() + "flashmon-headless-reuse";
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/image.srec";
    std::FILE* f = std::fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("S1050000AB12\n", f);
    std::fclose(f);

    flashmon::THeadlessOptions options;
    options.Image = image;
    options.Port = dir + "/no-such-port";  // the run gets as far as opening the port
    char name[] = "flashmon";
    char* argv[] = {name, nullptr};
    // The first run may leave what lives for the process (Qt's own); later runs add nothing.
    ASSERT_EQ(flashmon::RunHeadless(1, argv, options), flashmon::hxPortNotOpened);
    const int before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(flashmon::RunHeadless(1, argv, options), flashmon::hxPortNotOpened);
    EXPECT_EQ(OpenDescriptors(), before);
    std::filesystem::remove_all(dir);
}

}  // namespace
