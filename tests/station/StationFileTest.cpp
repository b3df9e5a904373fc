// The station file: what is taken from it, and each way it is refused with a message that names
// the problem.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "StationFile.h"

using namespace flashmon::station;
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before the next line hashes or parses it. Binary mode keeps the bytes as given, which the hash
// depends on.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class StationFileTest : public ::testing::Test {
protected:
    // Puts a small image in the test's own folder and keeps its hash, which the station files
    // below quote. A SHA-256 is 32 bytes, hence 64 hex digits; another length would make the later
    // cases fail for the wrong reason.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        write(path("app.srec"), "S00600004844521B\nS9030000FC\n");
        sha_ = FileSha256(path("app.srec"));
        ASSERT_EQ(sha_.size(), 64u);
    }
    std::string path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }
    // Each call a file of its own: the settings reader keeps what it read of a file by its name,
    // and a file rewritten within the same second at the same size looks unchanged to it.
    std::optional<TStationFile> read(const std::string& text, std::string& error) {
        // The first file is line.station, which the good-file test relies on for the name "line"
        // and the base "line-results"; later calls give line1.station, line2.station and so on.
        file_ = path(reads_ == 0 ? "line.station" : "line" + std::to_string(reads_) + ".station");
        ++reads_;
        write(file_, text);
        return ReadStationFile(file_, error);
    }
    // Removed with its contents when the fixture is destroyed, so no test sees another's files.
    QTemporaryDir dir_;
    std::string sha_;
    std::string file_;  // the station file read last
    int reads_ = 0;
};

TEST_F(StationFileTest, AGoodFileGivesWhatEachRunIsStartedWith) {
    std::string error;
    // The image is named without a folder and the second port follows a space, to show that the
    // path is completed and the space dropped.
    const auto station = read("[station]\nimage=app.srec\nsha256=" + sha_ +
                                  "\nports=/dev/ttyUSB0, rfc2217://lab:4001\nbaud=115200\nframing=8N1\n"
                                  "wait_complete=true\nreset=command\nreset_command=relay-ctl 1 cycle\ntimeout=20\n"
                                  "identity=\"serial: ([0-9A-F]+), rev \\\\d; ok\"\nlock=true\n",
                              error);
    ASSERT_TRUE(station) << error;
    EXPECT_EQ(station->Name, "line");
    EXPECT_EQ(station->Image, path("app.srec"));  // beside the file, wherever the station starts
    EXPECT_EQ(station->Ports, (std::vector<std::string>{"/dev/ttyUSB0", "rfc2217://lab:4001"}));
    // The format's quoting: a comma or a semicolon kept inside quotes, a backslash written twice.
    EXPECT_EQ(station->IdentityPattern, "serial: ([0-9A-F]+), rev \\d; ok");
    EXPECT_TRUE(station->Locked);
    EXPECT_EQ(station->ResultsBase, path("line-results"));
    // Ports, identity and lock do not appear among the options, and reset=command shows up just as
    // --reset-command with its text. --progress=json is there although the file has no such key:
    // the station reads the runs' records.
    EXPECT_EQ(station->HeadlessOptions(),
              (std::vector<std::string>{"--baud", "115200", "--framing", "8N1", "--wait-complete", "--reset-command",
                                        "relay-ctl 1 cycle", "--timeout", "20", "--progress=json"}));
}

TEST_F(StationFileTest, APortPatternAddsTheDevicesItMatches) {
    fs::create_directory(path("by-id"));
    // usb-B is made before usb-A, and "other" lies outside the pattern, so the order and the
    // filter are both put to the test.
    for (const char* name : {"usb-B", "usb-A", "other"}) write(path("by-id/") + name, "");
    std::string error;
    const auto station = read("[station]\nimage=app.srec\nsha256=" + sha_ + "\nports=/dev/ttyS0\nport_pattern=" +
                                  path("by-id/usb-*") + "\n",
                              error);
    ASSERT_TRUE(station) << error;
    // The listed port comes first, then the matches sorted by name: usb-A before usb-B, whatever
    // order they were made in.
    EXPECT_EQ(station->Ports, (std::vector<std::string>{"/dev/ttyS0", path("by-id/usb-A"), path("by-id/usb-B")}));
}

TEST_F(StationFileTest, ABadFileIsRefusedSayingWhatIsWrong) {
    // head stops short of the hash and the port, so a case can leave out or spoil either one. good
    // is complete, so the line a case appends to it is its one fault.
    const std::string head = "[station]\nimage=app.srec\n";
    const std::string good = head + "sha256=" + sha_ + "\nports=/dev/ttyUSB0\n";
    // As long as a real hash and made of hex digits, so it is refused for not matching the image
    // and not for its form.
    const std::string other(64, 'a');
    struct Case {
        const char* what;
        std::string text;
        // Parts that must all be in the message. "{file}" stands for the station file's own path,
        // which is not known until read() has picked it.
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {"no section", "image=app.srec\n", {"no [station] section"}},
        {"a typo of a key", good + "timout=5\n", {"unknown key 'timout'", "timeout"}},
        {"no image", "[station]\nports=/dev/ttyUSB0\n", {"names no image"}},
        {"an image not there", "[station]\nimage=gone.srec\nsha256=" + sha_ + "\nports=x\n",
         {path("gone.srec"), "does not exist"}},
        {"no hash", head + "ports=x\n", {"needs sha256="}},
        {"a hash cut short", head + "sha256=abc123\nports=x\n", {"got 'abc123'"}},
        {"another image's hash", head + "sha256=" + other + "\nports=x\n",
         {path("app.srec"), sha_, other, "{file}"}},
        {"no port", head + "sha256=" + sha_ + "\n", {"names no port"}},
        {"a pattern matching nothing", head + "sha256=" + sha_ + "\nport_pattern=" + path("none-*") + "\n",
         {"port_pattern=" + path("none-*"), "matches no port now"}},
        {"a rate that is none", good + "baud=fast\n", {"baud=fast"}},
        {"a framing that is none", good + "framing=9N1\n", {"framing=9N1"}},
        {"a flow that is none", good + "flow=both\n", {"flow=both"}},
        {"an unknown reset", good + "reset=pin\n", {"reset=pin", "none, dtr or command"}},
        {"a reset command missing", good + "reset=command\n", {"reset_command="}},
        {"a time-out of 0", good + "timeout=0\n", {"timeout=0"}},
        {"a time-out in words", good + "timeout=soon\n", {"timeout=soon"}},
        {"an identity pattern that is no pattern", good + "identity=\"serial: ([0-9\"\n", {"not a regular expression"}},
        {"a lock neither on nor off", good + "lock=maybe\n", {"lock= is true or false"}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so text left by an earlier refusal cannot satisfy this one.
        std::string error;
        EXPECT_FALSE(read(c.text, error)) << c.what;
        // file_ was set by the read() just above, so it is this case's file that "{file}" is
        // replaced with.
        for (const std::string& part : c.said)
            EXPECT_NE(error.find(part == "{file}" ? file_ : part), std::string::npos) << c.what << ": " << error;
    }
    std::string error;
    // Calls the reader directly, since read() would create the file first.
    EXPECT_FALSE(ReadStationFile(path("absent.station"), error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

}  // namespace
