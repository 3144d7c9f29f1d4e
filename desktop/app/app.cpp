#include "desktop/app/app.h"

#include "desktop/app/packaged_startup_check.h"
#include "desktop/look/app_icon.h"
#include "desktop/look/appearance.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/single_instance.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#ifdef HALCYRA_TESTING
#include "desktop/testing/window_picture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSaveFile>

#include <cstdio>
#include <memory>
#endif

namespace desktop {

#ifdef HALCYRA_TESTING
namespace {

// Demos take a picture of the window (HALCYRA_TEST_SCREENSHOT names its file) once "Ten komputer"
// shows this computer online with its ID, or without that once HALCYRA_TEST_SCREENSHOT_WAIT
// seconds (20 unless set) have passed; a line on standard error says which. The ID comes a few
// seconds before the host is online: a picture taken then would show "Offline", which reads as a
// fault.
void takeDemoPicture(QObject *owner, QPointer<MainWindow> window, const QString &file)
{
    bool given = false;
    const int seconds = qEnvironmentVariableIntValue("HALCYRA_TEST_SCREENSHOT_WAIT", &given);
    const qint64 limit = qint64(given && seconds > 0 ? seconds : 20) * 1000;
    auto *timer = new QTimer(owner);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, owner, [=] {
        if (!window) {
            timer->deleteLater();
            return;
        }
        const QString id = window->HostId->text();
        const bool shown = !id.isEmpty() && id != QString(QChar(0x2014));
        const bool online = window->HostOnline->text() == QLatin1String("Online");
        // The window settles a moment before any picture.
        if (started->elapsed() < 1500 || (!(shown && online) && started->elapsed() < limit))
            return;
        timer->stop();
        timer->deleteLater();
        // Written whole or not at all: the demo ends the application once the file exists.
        QSaveFile out(file);
        if (!out.open(QIODevice::WriteOnly) || !WindowPicture(*window).save(&out, "PNG")
            || !out.commit())
            std::fprintf(stderr, "HalcyraRemote: cannot save the picture %s\n", qPrintable(file));
        else if (shown && online)
            std::fprintf(stderr, "HalcyraRemote: picture taken with this computer online, ID %s\n",
                qPrintable(id));
        else if (shown)
            std::fprintf(stderr,
                "HalcyraRemote: picture taken after %lld s with this computer's ID %s, not online "
                "(\"%s\")\n",
                static_cast<long long>(limit / 1000), qPrintable(id),
                qPrintable(window->HostOnline->text()));
        else
            std::fprintf(stderr,
                "HalcyraRemote: picture taken after %lld s without this computer's ID\n",
                static_cast<long long>(limit / 1000));
    });
    timer->start(250);
}

} // namespace
#endif

App::App(Options options)
    : m_options(std::move(options))
{
    if (!m_options.shutdown)
        m_options.shutdown = [](int code) { QCoreApplication::exit(code); };
    if (!m_options.window.shutdown)
        m_options.window.shutdown = m_options.shutdown;
    if (!m_options.window.diagnostics)
        m_options.window.diagnostics = m_options.diagnostics;
}

App::~App()
{
    // The icon leaves the tray before the window it shows goes away.
    m_tray.reset();
    m_menu.reset();
    m_window.reset();
}

void App::Initialize()
{
    // Styles first, then the theme's colours they read, then the texts.
    Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
    UiText::Initialize(m_resources);
}

void App::OnFrameworkInitializationCompleted()
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(false);

    m_window = std::make_unique<MainWindow>(m_options.window);
    m_window->setWindowIcon(AppIcon());
    m_window->SetQuitRequest([this] { QuitAsync(); });

    if (m_options.startupCheck.On()) {
        // No tray and no instance events in the check.
        m_options.startupCheck.Attach(m_window.get(), m_options.shutdown);
        buildTrayMenu();
        return;
    }
    if (m_options.instance)
        followInstance(m_options.instance);

    buildTrayMenu();
    // No tray in the packaged start-up check, nor on a desktop without a notification area.
    if (m_options.window.normalStartup && m_options.tray
        && QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = std::make_unique<QSystemTrayIcon>(AppIcon());
        m_tray->setToolTip(QStringLiteral("Halcyra Remote"));
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    m_window->ShowForUser();
            });
        m_tray->show();
        m_window->SetHideOnClose(true);
    }

#ifdef HALCYRA_TESTING
    const QString picture = qEnvironmentVariable("HALCYRA_TEST_SCREENSHOT");
    if (!picture.isEmpty())
        takeDemoPicture(this, m_window.get(), picture);
#endif
}

void App::followInstance(SingleInstance *instance)
{
    // The events come on the instance's listener thread; the window is only touched here.
    QPointer<MainWindow> window(m_window.get());
    instance->OnActivated([window] {
        QMetaObject::invokeMethod(
            window, [window] { window->ShowForUser(); }, Qt::QueuedConnection);
    });
    instance->OnReplacementRequested([this, window] {
        QMetaObject::invokeMethod(
            window, [this] { ReplaceAsync(); }, Qt::QueuedConnection);
    });
    instance->OnReplacementFailed([diagnostics = m_options.diagnostics](const Failure &failure) {
        if (diagnostics)
            diagnostics->Failure("app", "replacement-failed", failure);
    });
    // What arrived before the window existed is delivered once it has opened.
    m_window->OnOpened([instance] { instance->ReceivePending(); });
    if (m_window->isVisible())
        QTimer::singleShot(0, m_window.get(), [instance] { instance->ReceivePending(); });
}

QCoro::Task<void> App::ReplaceAsync()
{
    if (!m_window)
        co_return;
    const bool quit = co_await m_window->QuitAsync(true);
    if (quit) {
        if (m_tray)
            m_tray->hide();
        m_options.shutdown(0);
    }
}

void App::buildTrayMenu()
{
    m_menu = std::make_unique<QMenu>();
    QAction *open = m_menu->addAction(UiText::Get(QStringLiteral("Otwórz")));
    connect(open, &QAction::triggered, this, [this] { m_window->ShowForUser(); });
    QAction *settings = m_menu->addAction(UiText::Get(QStringLiteral("Ustawienia")));
    connect(settings, &QAction::triggered, this, [this] { m_window->ShowSettings(); });
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(UiText::Get(QStringLiteral("Zamknij aplikację")));
    connect(quit, &QAction::triggered, this, [this] { QuitAsync(); });
}

QCoro::Task<void> App::QuitAsync()
{
    if (!m_window)
        co_return;
    const bool quit = co_await m_window->QuitAsync(false);
    if (quit) {
        if (m_tray)
            m_tray->hide();
        m_options.shutdown(0);
    }
}

} // namespace desktop
