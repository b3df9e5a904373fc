// The text-mode stream the image file is read with.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TextFile.h"

namespace flashmon::test {
namespace {

class TextFileTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(FPath); }
    std::string Write(const std::string& Content) {
        std::ofstream(FPath, std::ios::binary) << Content;
        return FPath.string();
    }
    // Every line the stream gives with a 200-byte buffer, up to the end-of-file indicator.
    static std::vector<std::string> Lines(TTextFile& File) {
        std::vector<std::string> lines;
        while (!File.Eof()) {
            char buffer[200] = {};
            if (File.GetLine(buffer, sizeof buffer) != nullptr) lines.emplace_back(buffer);
            else lines.emplace_back("<none>");
        }
        return lines;
    }
    std::filesystem::path FPath = std::filesystem::temp_directory_path() /
                                  ("flashmon-textfile-" + std::to_string(::getpid()));
};

TEST_F(TextFileTest, ReadsLinesByTheTextModeRules) {
    const std::string longLine(250, 'x');
    struct Case {
        const char* Name;
        std::string Content;
        std::vector<std::string> Lines;
    } cases[] = {
        {"CR LF becomes LF", "AB01\r\nCD\r\n", {"AB01\n", "CD\n", "<none>"}},
        {"every CR dropped", "A\rB\r\r\nC", {"AB\n", "C"}},
        {"last line without LF ends the data", "AB\nCD", {"AB\n", "CD"}},
        {"Ctrl-Z ends the data", "AB\nC\x1a" "D\nEF\n", {"AB\n", "C"}},
        {"Ctrl-Z at a line start", "AB\n\x1aXY\n", {"AB\n", "<none>"}},
        {"empty file", "", {"<none>"}},
        {"zero byte kept in the line", std::string("A\0B\n", 4), {"A", "<none>"}},
        {"long line in pieces of 199", longLine + "\n",
         {std::string(199, 'x'), std::string(51, 'x') + "\n", "<none>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTextFile file;
        ASSERT_TRUE(file.Open(Write(c.Content)));
        EXPECT_EQ(Lines(file), c.Lines);
    }
}

TEST_F(TextFileTest, PositionsCountRawBytes) {
    TTextFile file;
    ASSERT_TRUE(file.Open(Write("AB\r\nCD\x1a\r\n\r\n")));
    char buffer[200] = {};
    ASSERT_NE(file.GetLine(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(file.Tell(), 4);  // the CR counts
    ASSERT_TRUE(file.Seek(0, SEEK_END));
    EXPECT_EQ(file.Tell(), 11);  // CRs and what follows the Ctrl-Z count
    ASSERT_TRUE(file.Seek(4, SEEK_SET));
    EXPECT_FALSE(file.Eof());
    ASSERT_NE(file.GetLine(buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "CD");
    EXPECT_TRUE(file.Eof());
    EXPECT_FALSE(file.Failed());
}

// Refused, with errno telling why for whoever reports it: an errno left over from an earlier
// call (such as a terminal check's ENOTTY) would name the wrong fault.
TEST_F(TextFileTest, MissingFileOrOneThatIsNotRegularDoesNotOpen) {
    const std::string regular = Write("S0030000FC\n");
    struct Case {
        const char* Name;
        std::string Path;
        int Errno;
    };
    const std::vector<Case> cases{
        {"missing", (FPath.parent_path() / ("flashmon-textfile-missing-" + std::to_string(::getpid()))).string(),
         ENOENT},
        {"empty name", "", ENOENT},
        {"below a file", regular + "/missing", ENOTDIR},
        // A folder reads as nothing and /dev/zero never ends: neither is an image file.
        {"folder", std::filesystem::temp_directory_path().string(), EISDIR},
        {"device", "/dev/zero", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTextFile file;
        errno = ENOTTY;
        EXPECT_FALSE(file.Open(c.Path));
        EXPECT_EQ(errno, c.Errno) << std::strerror(errno);
        char buffer[8] = {};
        EXPECT_EQ(file.GetLine(buffer, sizeof buffer), nullptr);
        EXPECT_EQ(file.Tell(), -1);
    }
}

// A read that fails ends the data like the end of the file: what was read is the last line.
class FailingFile : public TTextFile {
public:
    explicit FailingFile(int Good) : FGood(Good) {}

protected:
    int ReadRawByte() override {
        if (FGood-- <= 0) return ReadFailed;
        return TTextFile::ReadRawByte();
    }

private:
    int FGood;
};

TEST_F(TextFileTest, FailedReadSetsTheEndIndicator) {
    FailingFile file(6);
    ASSERT_TRUE(file.Open(Write("AB01\nCD02\nEF03\n")));
    char buffer[200] = {};
    ASSERT_NE(file.GetLine(buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "AB01\n");
    EXPECT_FALSE(file.Eof());
    EXPECT_FALSE(file.Failed());
    std::fill(std::begin(buffer), std::end(buffer), 0);
    ASSERT_NE(file.GetLine(buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "C");
    EXPECT_TRUE(file.Eof());
    EXPECT_TRUE(file.Failed());  // told apart from the end of the data
}

// The plain stream takes its lines from the blocks it reads ahead; a stream that hooks the
// byte reads goes one byte at a time. Both must give the same lines, end indicators and
// positions, wherever a line, a carriage return or a Ctrl-Z falls against the blocks.
class ByteByByteFile : public TTextFile {
protected:
    int ReadRawByte() override { return TTextFile::ReadRawByte(); }
};

TEST_F(TextFileTest, BlockReadsGiveWhatByteReadsGive) {
    std::string content;
    unsigned seed = 12345;
    const char alphabet[] = "0123456789ABCDEF0123456789ABCDEF\r\n\n";
    while (content.size() < 200000) {
        seed = seed * 1103515245 + 12345;
        content += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    content += std::string(450, '7');  // a line longer than any buffer, across reads
    content[65535] = '\r';  // the first block ends in a CR, the next begins with its LF
    content[65536] = '\n';
    content[131071] = '\r';  // a CR with no LF after it, at a block's end
    content[131072] = 'A';
    struct Case {
        const char* Name;
        std::string Content;
        std::int64_t End;  // the raw position once the data has ended
    } cases[] = {
        {"no Ctrl-Z", content, static_cast<std::int64_t>(content.size())},
        {"Ctrl-Z in the third block", content.substr(0, 140000) + "\x1a" + content.substr(140000), 140001},
    };
    for (const Case& c : cases) {
        for (const int size : {200, 7, 2}) {
            SCOPED_TRACE(std::string(c.Name) + ", buffer of " + std::to_string(size));
            const std::string path = Write(c.Content);
            TTextFile blocks;
            ByteByByteFile bytes;
            ASSERT_TRUE(blocks.Open(path));
            ASSERT_TRUE(bytes.Open(path));
            for (int line = 0; !bytes.Eof(); ++line) {
                ASSERT_LT(line, 250000);
                std::vector<char> expected(static_cast<std::size_t>(size), '\0');
                std::vector<char> got(static_cast<std::size_t>(size), '\0');
                const bool expectedRead = bytes.GetLine(expected.data(), size) != nullptr;
                ASSERT_EQ(blocks.GetLine(got.data(), size) != nullptr, expectedRead) << "line " << line;
                ASSERT_EQ(got, expected) << "line " << line;
                ASSERT_EQ(blocks.LastCount(), bytes.LastCount()) << "line " << line;
                ASSERT_EQ(blocks.Eof(), bytes.Eof()) << "line " << line;
                ASSERT_EQ(blocks.Tell(), bytes.Tell()) << "line " << line;
            }
            EXPECT_TRUE(blocks.Eof());
            EXPECT_FALSE(blocks.Failed());
            EXPECT_EQ(blocks.Tell(), c.End);
            // A seek from where the reader is, with a block read ahead, counts from there.
            ASSERT_TRUE(blocks.Seek(100, SEEK_SET));
            char buffer[4] = {};
            ASSERT_NE(blocks.GetLine(buffer, sizeof buffer), nullptr);
            const std::int64_t here = blocks.Tell();
            ASSERT_TRUE(blocks.Seek(-5, SEEK_CUR));
            EXPECT_EQ(blocks.Tell(), here - 5);
            ASSERT_TRUE(bytes.Seek(here - 5, SEEK_SET));
            char expected[200] = {}, got[200] = {};
            bytes.GetLine(expected, sizeof expected);
            blocks.GetLine(got, sizeof got);
            EXPECT_STREQ(got, expected);
        }
    }
}

}  // namespace
}  // namespace flashmon::test
