// An X client that floods one window with expose events, as a busy desktop does: it maps and
// unmaps a window of its own over the target, and every unmap makes the X server expose what it
// covered. Each cycle waits for the server (XSync), so the flood runs as fast as the server takes
// it and never queues without bound.
//
//   flashmon_expose_flood WINDOW-ID [SECONDS]
//
// Runs until killed (or for SECONDS); on SIGTERM prints the cycles it made and their rate on
// standard output.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: flashmon_expose_flood WINDOW-ID [SECONDS]\n", stderr);
        return 2;
    }
    const Window target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("flashmon_expose_flood: cannot open the display\n", stderr);
        return 1;
    }
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, target, &attributes)) {
        std::fputs("flashmon_expose_flood: no such window\n", stderr);
        return 1;
    }
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, target, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    // The pointer away from the window: the flood is of exposes, not of the crossings a cover
    // mapped under the pointer would add.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0,
                 DisplayWidth(display, DefaultScreen(display)) - 1, DisplayHeight(display, DefaultScreen(display)) - 1);
    // Override-redirect: no window manager comes between, and the server exposes the target at
    // once on every unmap.
    XSetWindowAttributes set{};
    set.override_redirect = True;
    set.background_pixel = BlackPixel(display, DefaultScreen(display));
    const Window cover = XCreateWindow(display, DefaultRootWindow(display), x, y,
                                       static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height), 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    const auto start = std::chrono::steady_clock::now();
    long cycles = 0;
    for (; !gStop; ++cycles) {
        XMapRaised(display, cover);
        XUnmapWindow(display, cover);
        XSync(display, False);
        if (seconds > 0 && (cycles & 63) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
            break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld cycles in %.3f s, %.0f exposes a second\n", cycles, took, took > 0 ? cycles / took : 0.0);
    std::fflush(stdout);
    XDestroyWindow(display, cover);
    XCloseDisplay(display);
    return 0;
}
