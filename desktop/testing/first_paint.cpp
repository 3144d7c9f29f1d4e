#include "desktop/testing/first_paint.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <ctime>

namespace desktop {

#ifdef HALCYRA_TESTING
namespace {

// Watches every widget of one window; the first paint of any of them is the window's first
// picture. Deletes itself after reporting.
class FirstPaintProbe final : public QObject
{
public:
    FirstPaintProbe(QWidget *window, QString file)
        : QObject(window)
        , m_window(window)
        , m_file(std::move(file))
    { }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || m_reported)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window() != m_window)
            return false;
        m_reported = true;
        // After this painting round has been flushed to the screen.
        QTimer::singleShot(0, this, [this] { report(); });
        return false;
    }

private:
    void report()
    {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 ns = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
        QFile out(m_file);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(QByteArray::number(ns) + '\n');
        deleteLater();
    }

    QPointer<QWidget> m_window;
    QString m_file;
    bool m_reported = false;
};

} // namespace

void ReportFirstPaint(QWidget *window)
{
    const QString file = qEnvironmentVariable("HALCYRA_TEST_FIRST_PAINT");
    if (file.isEmpty() || !window)
        return;
    auto *probe = new FirstPaintProbe(window, file);
    QCoreApplication::instance()->installEventFilter(probe);
}
#else
void ReportFirstPaint(QWidget *) { }
#endif

} // namespace desktop
