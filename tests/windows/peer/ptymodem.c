/* Test fixture, loaded with LD_PRELOAD into the Wine processes of the Windows tests.
 *
 * A Linux pseudo-terminal has no modem lines: TIOCMGET, TIOCMBIS, TIOCMBIC and TIOCMSET fail
 * on it, and Wine's serial code then aborts every WaitCommEvent and refuses the escape
 * functions. For pty slaves (character majors 136..143) this answers those four requests
 * from an emulated line state, wired like a loopback plug: DTR drives DSR and DCD, RTS drives
 * CTS, RI stays off. DTR and RTS start raised, as a real port's do after open. Every other
 * request, and every other device, goes to the real ioctl.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

/* Slave N of /dev/pts is major 136 + N / 256, minor N % 256. */
enum { kFirstMajor = 136, kMajors = 8, kMinors = 256 };

/* Output lines per pty, stored as the bits that differ from the raised start state, so the
 * zero-initialised table means "DTR and RTS on". Indexed by pty number. */
static _Atomic int toggled[kMajors * kMinors];

static int pty_slot(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    if (maj < kFirstMajor || maj >= kFirstMajor + kMajors || min >= kMinors) return -1;
    return (int)((maj - kFirstMajor) * kMinors + min);
}

static int line_state(int slot) {
    int out = (TIOCM_DTR | TIOCM_RTS) ^ atomic_load(&toggled[slot]);
    int in = 0;
    if (out & TIOCM_DTR) in |= TIOCM_DSR | TIOCM_CAR;
    if (out & TIOCM_RTS) in |= TIOCM_CTS;
    return out | in;
}

static void set_outputs(int slot, int out) {
    atomic_store(&toggled[slot], (out & (TIOCM_DTR | TIOCM_RTS)) ^ (TIOCM_DTR | TIOCM_RTS));
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    if (request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
        request == TIOCMSET) {
        int slot = pty_slot(fd);
        if (slot >= 0) {
            int* bits = (int*)arg;
            int now = line_state(slot) & (TIOCM_DTR | TIOCM_RTS);
            switch (request) {
                case TIOCMGET: *bits = line_state(slot); break;
                case TIOCMBIS: set_outputs(slot, now | *bits); break;
                case TIOCMBIC: set_outputs(slot, now & ~*bits); break;
                default: set_outputs(slot, *bits); break;
            }
            return 0;
        }
    }
    static _Atomic(ioctl_fn) real;
    ioctl_fn next = atomic_load(&real);
    if (!next) {
        next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
        atomic_store(&real, next);
    }
    return next(fd, request, arg);
}
