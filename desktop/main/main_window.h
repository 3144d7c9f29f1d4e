#pragma once

// A plain main window that stands in until the real one exists: it owns the one CoreBridge,
// starts the core, shows whether the core answered, and quits on request. It keeps the
// interface the application object relies on (ShowForUser, ShowSettings, QuitAsync).

#include "desktop/shell/core_bridge.h"

#include <QMainWindow>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;

namespace desktop {

class MainWindow : public QMainWindow
{
public:
    struct Options
    {
        // False in the packaged start-up check: no core.
        bool normalStartup = true;
        std::string server;
        bool background = false;
        CoreBridge::Options bridge;
    };

    // The core's view of this computer as hosting (the fields the window shows).
    struct HostRecord
    {
        std::string id;
        std::string name;
        bool online = false;
        bool manage = false;
    };

    explicit MainWindow(Options options);
    ~MainWindow() override;

    // Show, restore and bring to the front; recorded as "window"/"show-request".
    void ShowForUser();
    // Shows the hosting state of this computer.
    void ApplyHost(const HostRecord &host);
    // Runs every time the window opens (is shown after being hidden).
    void OnOpened(std::function<void()> opened) { m_opened.push_back(std::move(opened)); }
    // The settings page does not exist yet; shows the window.
    void ShowSettings();
    // Ends the core and hides the window. True when this call carried out the quit, false when
    // a quit was already under way. quiet: on behalf of another build.
    QCoro::Task<bool> QuitAsync(bool quiet);

    // Whether closing the window may only hide it (a tray icon can bring it back).
    void SetHideOnClose(bool hide) { m_hideOnClose = hide; }
    // Called when closing the window should end the application.
    void SetQuitRequest(std::function<void()> request) { m_quitRequest = std::move(request); }

    CoreBridge &Bridge() { return *m_bridge; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void OnCoreEvent(const base::json::Value &frame);
    void setStatus(const char *polish);

    std::unique_ptr<CoreBridge> m_bridge;
    QLabel *m_status = nullptr;
    QLabel *m_host = nullptr;
    std::vector<std::function<void()>> m_opened;
    bool m_quitting = false;
    bool m_hideOnClose = false;
    std::function<void()> m_quitRequest;
};

} // namespace desktop
