// The yardstick of app_start: the least a Qt Widgets program does to put a window of the main
// window's size on the screen, with the same first-paint report.

#include "desktop/testing/first_paint.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1100, 760);
    window.setCentralWidget(new QLabel(QStringLiteral("Halcyra Remote"), &window));
    desktop::ReportFirstPaint(&window);
    window.show();
    return app.exec();
}
