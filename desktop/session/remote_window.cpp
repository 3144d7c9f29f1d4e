#include "desktop/session/remote_window.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/icons.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/ui_text.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

std::string textOf(const base::json::Value &object, const char *key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

RemoteWindow::RemoteWindow(
    CoreBridge &core, std::string connectionId, std::string device, QString name)
    : QWidget(nullptr)
    , m_core(core)
    , m_connectionId(std::move(connectionId))
    , m_device(std::move(device))
    , m_name(std::move(name))
{
    setObjectName(QStringLiteral("RemoteWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(AppIcon());
    setWindowTitle(m_name + QStringLiteral(" — Halcyra Remote"));
    resize(640, 420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *title = new QLabel(m_name, this);
    title->setObjectName(QStringLiteral("RemoteName"));
    layout->addWidget(title);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("RemoteState"));
    layout->addWidget(m_state);
    layout->addStretch(1);
    auto *disconnect = Icons::Disconnect(
        [this]() -> QCoro::Task<void> {
            EndSession();
            co_return;
        },
        this);
    disconnect->setObjectName(QStringLiteral("RemoteDisconnect"));
    layout->addWidget(disconnect, 0, Qt::AlignRight);
    setState("Łączenie…");
}

RemoteWindow::~RemoteWindow()
{
    Reconnector = nullptr;
    if (Closed) {
        auto closed = std::move(Closed);
        closed();
    }
}

void RemoteWindow::setState(const char *polish)
{
    m_state->setText(UiText::Get(QString::fromUtf8(polish)));
}

void RemoteWindow::OpenMode(const QString &mode)
{
    m_mode = mode;
    show();
    raise();
    activateWindow();
}

void RemoteWindow::Receive(const base::json::Value &event)
{
    const std::string type = textOf(event, "type");
    const std::string inner = event.is_object() && event.contains("message")
        ? textOf(event["message"], "type")
        : std::string();
    if (inner == "onHostConnected" && !m_authenticated && !m_ended) {
        m_authenticated = true;
        setState("Połączono");
        if (Authenticated)
            Authenticated();
    } else if (type == "session-ended" || inner == "onHostDisconnected") {
        m_ended = true;
        setState("Rozłączono");
    }
}

void RemoteWindow::EndSession()
{
    if (m_ended)
        return;
    m_ended = true;
    setState("Rozłączono");
    auto call = m_core.CallAsync("disconnect", base::json::Value {{"connection", m_connectionId}});
    static_cast<void>(call);
}

void RemoteWindow::closeEvent(QCloseEvent *event)
{
    EndSession();
    QWidget::closeEvent(event);
}

} // namespace desktop
