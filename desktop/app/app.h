#pragma once

// The application object: publishes the texts, creates the one main window and puts the icon
// with its menu into the tray. Closing windows does not end the application; it ends only by
// an explicit shutdown after a quit. Without a tray (no notification area on this desktop) the
// main window stays the way in and out: closing it quits.

#include "desktop/app/packaged_startup_check.h"
#include "desktop/main/main_window.h"
#include "desktop/shell/ui_text.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace desktop {

class SingleInstance;

class App : public QObject
{
public:
    struct Options
    {
        MainWindow::Options window;
        // Whether to put an icon into the tray when the desktop has one.
        bool tray = true;
        // Ends the application with an exit code; QCoreApplication::exit by default.
        std::function<void(int)> shutdown;
        // The packaged start-up check, when on, runs instead of the tray and the instance
        // events.
        PackagedStartupCheck startupCheck;
        // The running primary instance whose events the window follows, or null.
        SingleInstance *instance = nullptr;
        // The program's diagnostics, also the window's unless it names its own; nothing is
        // recorded when null. Must outlive the application object.
        DiagnosticTrace *diagnostics = nullptr;
    };

    explicit App(Options options);
    ~App() override;

    // Publishes the text resources.
    void Initialize();
    // Creates the main window and the tray.
    void OnFrameworkInitializationCompleted();

    // The quit of the tray menu: quits once, then shuts the application down with 0.
    QCoro::Task<void> QuitAsync();
    // A quiet quit on behalf of another build; shuts down with 0 when it carried out the quit.
    QCoro::Task<void> ReplaceAsync();

    const ResourceDictionary &Resources() const { return m_resources; }
    MainWindow *Window() const { return m_window.get(); }
    QMenu *TrayMenu() const { return m_menu.get(); }
    // Null when the desktop has no tray.
    QSystemTrayIcon *TrayIcon() const { return m_tray.get(); }

private:
    void buildTrayMenu();
    void followInstance(SingleInstance *instance);

    Options m_options;
    ResourceDictionary m_resources;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};

} // namespace desktop
