// Preloaded into flashmon (LD_PRELOAD) by the headless tests: one file's reads fail part-way,
// as on a failing disk. FLASHMON_FAIL_READ=PATH:PASS:OFFSET makes the PASS-th reading of PATH
// from its start (1: the first) fail at its first read at or past byte OFFSET: the descriptor
// is made unreadable under the stream, so the C library's own read fails and sets the
// stream's error indicator, as an I/O error does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Target {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    long pass = 0;
    long offset = 0;
};

Target Parse() {
    Target t;
    const char* asked = std::getenv("FLASHMON_FAIL_READ");
    if (asked == nullptr) return t;
    const std::string s(asked);
    const auto second = s.rfind(':');
    const auto first = second == std::string::npos ? second : s.rfind(':', second - 1);
    if (first == std::string::npos) return t;
    struct stat st {};
    if (::stat(s.substr(0, first).c_str(), &st) != 0) return t;
    t.device = st.st_dev;
    t.inode = st.st_ino;
    t.pass = std::atol(s.substr(first + 1, second - first - 1).c_str());
    t.offset = std::atol(s.substr(second + 1).c_str());
    t.valid = true;
    return t;
}

bool Is(const Target& t, std::FILE* stream) {
    struct stat st {};
    return t.valid && ::fstat(::fileno(stream), &st) == 0 && st.st_dev == t.device && st.st_ino == t.inode;
}

}  // namespace

extern "C" std::size_t fread(void* buffer, std::size_t size, std::size_t count, std::FILE* stream) {
    using Real = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fread"));
    static const Target target = Parse();
    static long passes = 0;
    if (Is(target, stream)) {
        const long at = std::ftell(stream);
        if (at == 0) ++passes;
        if (passes == target.pass && at >= target.offset) {
            const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(unreadable, ::fileno(stream));
            ::close(unreadable);
        }
    }
    return real(buffer, size, count, stream);
}
