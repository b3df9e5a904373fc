// The start-up bench's baseline: the least a Qt Widgets program does to show a window, an empty
// one of the console window's size. It reports on FLASHMON_READY_FD as flashmon does: one line
// once the window has first been drawn, written from the event loop after the paint.
//
//   flashmon_bare_window           an empty window
//   flashmon_bare_window --text    the same with one line of text: the fonts' share of a start-up
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <cstring>
#include <QWidget>
#include <cstdlib>
#include <unistd.h>

namespace {

class ReadyReport final : public QObject {
public:
    ReadyReport(QWidget& Window, int Fd) : QObject(&Window), FFd(Fd) { Window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Paint && FFd >= 0) {
            Watched->removeEventFilter(this);
            QMetaObject::invokeMethod(this, [this] { Report(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void Report() {
        [[maybe_unused]] const ssize_t n = ::write(FFd, "ready\n", 6);
        ::close(FFd);
        FFd = -1;
    }
    int FFd;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(650, 497);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) (new QLabel(QStringLiteral("Monitoring"), &window))->move(16, 16);
    if (const char* fd = std::getenv("FLASHMON_READY_FD"); fd != nullptr && *fd != '\0') {
        new ReadyReport(window, std::atoi(fd));
    }
    window.show();
    return application.exec();
}
