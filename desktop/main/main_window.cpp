#include "desktop/main/main_window.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/app_styles.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace desktop {

MainWindow::MainWindow(Options options)
    : m_bridge(std::make_unique<CoreBridge>(options.bridge))
{
    setWindowTitle(QStringLiteral("Halcyra Remote"));
    setWindowIcon(AppIcon());
    resize(560, 320);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *logo = new QLabel(central);
    logo->setPixmap(AppIcon().pixmap(48, 48));
    auto *title = new QLabel(QStringLiteral("Halcyra Remote"), central);
    AppStyles::SetClasses(title, {QStringLiteral("title")});
    header->addWidget(logo);
    header->addWidget(title, 1);
    layout->addLayout(header);

    auto *computer = new QLabel(UiText::Get(QStringLiteral("Ten komputer")), central);
    QFont sectionFont = computer->font();
    sectionFont.setBold(true);
    computer->setFont(sectionFont);
    layout->addWidget(computer);

    // The origin is shown as it stands: it is an address, not a text to translate.
    auto *server = new QLabel(QString::fromStdString(options.server), central);
    server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(server);

    m_status = new QLabel(central);
    layout->addWidget(m_status);
    m_host = new QLabel(central);
    m_host->setObjectName(QStringLiteral("HostSummary"));
    m_host->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_host);
    layout->addStretch(1);

    auto *quit = new QPushButton(UiText::Get(QStringLiteral("Zamknij aplikację")), central);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (m_quitRequest)
            m_quitRequest();
    });
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(quit);
    layout->addLayout(buttons);
    setCentralWidget(central);

    if (!options.normalStartup) {
        setStatus("Brak połączenia");
        show();
        return;
    }
    DiagnosticTrace::Record("app", "started", "");
    // Frames arrive on the bridge's reader thread; only post from there.
    m_bridge->Event([this](const base::json::Value &frame) {
        QMetaObject::invokeMethod(
            this, [this, frame] { OnCoreEvent(frame); }, Qt::QueuedConnection);
    });
    setStatus("Łączenie…");
    if (auto started = m_bridge->Start(options.server); !started) {
        DiagnosticTrace::Failure("window", "startup-failed", started.error());
        setStatus("Brak połączenia");
    }
    if (!options.background)
        show();
}

MainWindow::~MainWindow()
{
    // Ends the reader thread before anything it posts to goes away.
    m_bridge.reset();
}

void MainWindow::setStatus(const char *polish)
{
    m_status->setText(UiText::Get(QString::fromUtf8(polish)));
}

void MainWindow::OnCoreEvent(const base::json::Value &frame)
{
    auto type = frame.find("type");
    if (type != frame.end() && type->is_string() && type->get<std::string>() == "ready")
        setStatus("Połączono");
}

void MainWindow::ApplyHost(const HostRecord &host)
{
    // The name and the identifier as the core gives them; no text to translate.
    m_host->setText(QString::fromStdString(host.name) + QStringLiteral(" · ")
        + QString::fromStdString(host.id));
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    const auto opened = m_opened;
    for (const auto &handler : opened)
        handler();
}

void MainWindow::ShowForUser()
{
    DiagnosticTrace::Record("window", "show-request", "");
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::ShowSettings()
{
    ShowForUser();
}

QCoro::Task<bool> MainWindow::QuitAsync(bool quiet)
{
    static_cast<void>(quiet); // no hosting to leave running yet
    if (m_quitting)
        co_return false;
    m_quitting = true;
    hide();
    co_await m_bridge->DisposeAsync();
    co_return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_hideOnClose) {
        // The tray icon brings the window back; the application keeps running.
        hide();
        event->ignore();
        return;
    }
    event->ignore();
    if (m_quitRequest)
        m_quitRequest();
}

} // namespace desktop
