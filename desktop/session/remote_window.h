#pragma once

// A session window for one connection to a remote computer. This plain form shows the
// computer's name and the state of the session and can end it; the main window creates one per
// connection, hands it the connection's core events and learns from it when the host accepted
// the session and when the window closed.

#include "desktop/shell/failure.h"
#include "internal/base/json.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

class QLabel;

namespace desktop {

class CoreBridge;

class RemoteWindow : public QWidget
{
public:
    RemoteWindow(CoreBridge &core, std::string connectionId, std::string device, QString name);
    ~RemoteWindow() override;

    const std::string &ConnectionId() const { return m_connectionId; }
    const std::string &Device() const { return m_device; }
    const QString &Name() const { return m_name; }
    // True once the host accepted the session.
    bool IsAuthenticated() const { return m_authenticated; }
    // True once the session ended (by the host, the core or EndSession).
    bool Ended() const { return m_ended; }
    bool IsActive() const { return isActiveWindow(); }
    bool IsVisible() const { return isVisible(); }
    const QString &Mode() const { return m_mode; }

    // Shows the window in a mode: "desktop", "chat", "files" or "preview".
    void OpenMode(const QString &mode);
    // One core event of this connection.
    void Receive(const base::json::Value &event);
    // Asks the core to end the session; the window stays until closed.
    void EndSession();

    // Hooks the main window sets.
    std::function<void()> Authenticated;
    std::function<void()> Closed;
    // The reconnect loop's way to a new connection of the same device: answers its connection
    // ID. Cleared when the window closes.
    std::function<QCoro::Task<Outcome<std::string>>()> Reconnector;
    // Told the new connection ID after a reconnect.
    std::function<void(const std::string &connectionId)> ConnectionChanged;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setState(const char *polish);

    CoreBridge &m_core;
    std::string m_connectionId;
    std::string m_device;
    QString m_name;
    QString m_mode;
    QLabel *m_state = nullptr;
    bool m_authenticated = false;
    bool m_ended = false;
};

} // namespace desktop
