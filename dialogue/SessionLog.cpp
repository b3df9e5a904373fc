#include "SessionLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace flashmon {

std::unique_ptr<TSessionLog> TSessionLog::Open(const std::string& Path, bool Timestamps, std::string& Error) {
#ifndef _WIN32
    // Not blocking: a FIFO with no reader would hold the start-up, unsaid, until one came.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ENXIO && ::stat(Path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            Error = "it is a pipe (FIFO) that nothing reads yet; start its reader first";
        } else {
            Error = std::strerror(error);
        }
        return nullptr;
    }
    // Written as a file is: a slow reader holds a line back, it loses none.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "ab");
    if (!file) {
        Error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
#else
    std::FILE* file = std::fopen(Path.c_str(), "ab");
    if (!file) {
        Error = std::strerror(errno);
        return nullptr;
    }
#endif
    return std::unique_ptr<TSessionLog>(new TSessionLog(file, Path, Timestamps));
}

TSessionLog::TSessionLog(std::FILE* File, std::string Path, bool Timestamps)
    : FFile(File), FPath(std::move(Path)), FTimestamps(Timestamps) {}

TSessionLog::~TSessionLog() { std::fclose(FFile); }

void TSessionLog::Line(std::string_view Text, TStamp Came) { Write({}, Text, Came); }

void TSessionLog::Event(std::string_view Text) { Write(EventMark, Text, std::chrono::system_clock::now()); }

void TSessionLog::Write(std::string_view Mark, std::string_view Text, TStamp At) {
    FBuffer.clear();
    if (FTimestamps) {
        FBuffer += LocalTimestamp(At);
        FBuffer += ' ';
    }
    FBuffer += Mark;
    FBuffer += Text;
    FBuffer += '\n';
    // One write and a flush a line: in the kernel's hands before the next line is taken.
    const bool written = std::fwrite(FBuffer.data(), 1, FBuffer.size(), FFile) == FBuffer.size() &&
                         std::fflush(FFile) == 0;
    if (!written && !FFailed) {
        // Said once; the console goes on, and the lines stay on screen.
        FFailed = true;
        std::fprintf(stderr, "flashmon: writing the log %s failed: %s; later lines may be missing from it\n",
                     FPath.c_str(), std::strerror(errno));
    }
    if (written) FFailed = false;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point At) {
    using namespace std::chrono;
    const system_clock::time_point now = At;
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

}  // namespace flashmon
