// Program entry: the application object and the main window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Monitoring: os.hex.tmp");
    window.show();
    app.exec();
    return 0;
}
