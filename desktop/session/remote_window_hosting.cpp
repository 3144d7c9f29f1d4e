// Hosting of the session view: its SessionShell window, the modes, the end of a session on
// screen, the responsive and collapsible toolbar, full screen, scaling and the rail.

#include "desktop/session/remote_window.h"

#include "desktop/look/icons.h"
#include "desktop/session/session_chat_panel.h"
#include "desktop/session/session_geometry.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace desktop {

namespace {

// Rewrites the space-separated class property so that name appears at most once, at the end when
// on. For example, "a selected b" with on false becomes "a b". Unpolish and polish make the style
// sheet match the new value.
void setClass(QWidget *widget, const QString &name, bool on)
{
    QStringList classes
        = widget->property("class").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    classes.removeAll(name);
    if (on)
        classes.push_back(name);
    widget->setProperty("class", classes.join(QLatin1Char(' ')));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

// Makes the shell on first use, with this view as its content. Later calls return the held shell,
// including one handed over by PresentInSameWindow.
SessionShell *RemoteWindow::HostWindow()
{
    if (!m_host) {
        auto *shell = new SessionShell;
        m_host = shell;
        shell->SetContent(this);
        shell->setWindowTitle(m_title);
    }
    return m_host;
}

QWidget *RemoteWindow::HostWidget()
{
    return HostWindow();
}

bool RemoteWindow::IsVisible() const
{
    // A shell can hold another view after PresentInSameWindow, so visibility counts only while
    // this view is its content.
    return m_host && m_host->isVisible() && m_host->Content() == this;
}

bool RemoteWindow::IsActive() const
{
    // When set, ActiveOverride decides alone and no window check is made.
    if (ActiveOverride)
        return ActiveOverride();
    return m_host && m_host->isActiveWindow() && m_host->Content() == this;
}

void RemoteWindow::Show()
{
    SessionShell *host = HostWindow();
    if (!host->isVisible())
        host->show();
    UpdateRail();
}

void RemoteWindow::Hide()
{
    if (m_host && m_host->Content() == this)
        m_host->hide();
}

// A view shown in its shell closes through the shell. A view with no shell, or not shown in it,
// runs RaiseClosed itself.
void RemoteWindow::Close()
{
    if (m_host && m_host->Content() == this) {
        m_host->close();
        return;
    }
    RaiseClosed();
}

// Runs once, guarded by m_closed. It stops reconnecting, the session and the frames, forgets the
// section, closes the panels, drops pixels and cursor, and starts the disconnect without awaiting
// it. It then calls Closed and schedules its own deletion.
void RemoteWindow::RaiseClosed()
{
    if (m_closed)
        return;
    m_connected = false;
    m_closed = true;
    CancelReconnect();
    m_session.cancel();
    m_frames.reset();
    if (m_latestSection)
        NativeFrames::Forget(*m_latestSection);
    if (m_chatPanel)
        m_chatPanel->hide();
    if (FileWindow)
        FileWindow->close();
    releaseFrame();
    clearCursor();
    auto disconnect = DisconnectAsync();
    static_cast<void>(disconnect);
    if (Closed) {
        // Closed is moved out before the call, so it is left empty and cannot run twice.
        auto closed = std::move(Closed);
        closed();
    }
    // The shell is only forgotten here, not deleted.
    m_host = nullptr;
    deleteLater();
}

bool RemoteWindow::HostClosing()
{
    // Returning false keeps the shell open. While a live session has its file window shown,
    // closing just hides the view and marks it not presented.
    if (!m_ended && !m_endedByUser && FileWindow && FileWindow->isVisible()) {
        m_presented = false;
        Hide();
        return false;
    }
    return true;
}

void RemoteWindow::HostDeactivated()
{
    // Input release is started without waiting, before Deactivated is told.
    auto release = ReleaseInput();
    static_cast<void>(release);
    if (Deactivated)
        Deactivated();
}

void RemoteWindow::PresentInSameWindow(RemoteWindow *other)
{
    if (!other)
        return;
    RemoteWindow *current = this;
    // Follows each shell's content to the view actually shown. It stops at a closed view, at a
    // shell with no content, or at a view that shows itself.
    while (!current->m_closed) {
        RemoteWindow *shown = current->m_host ? current->m_host->Content() : nullptr;
        if (!shown || shown == current)
            break;
        current = shown;
    }
    // A closed view cannot host, so other's session is ended instead.
    if (current->m_closed) {
        other->EndSession();
        return;
    }
    if (other == current) {
        other->OpenMode(QStringLiteral("desktop"));
        return;
    }
    // The width is stored before the swap so the incoming view opens its rail at the same width.
    if (current->m_rail->isVisible() && current->m_rail->width() > 0)
        current->m_railWidth = current->m_rail->width();
    SessionShell *host = current->HostWindow();
    auto release = current->ReleaseInput();
    static_cast<void>(release);
    current->m_presented = false;
    host->SetContent(nullptr);
    // If other had its own shell showing it, that shell is emptied, closed and deleted later,
    // leaving a single shell.
    if (other->m_host && other->m_host != host && other->m_host->Content() == other) {
        SessionShell *own = other->m_host;
        own->SetContent(nullptr);
        own->close();
        own->deleteLater();
    }
    other->m_host = host;
    host->SetContent(other);
    host->setWindowTitle(other->m_title);
    // The incoming view takes over the full-screen state and the rail's width, open state and tab.
    other->m_fullScreen = host->FullScreen();
    other->m_railWidth = current->m_railWidth;
    other->m_railOpen = current->m_railOpen;
    other->m_railChatTab = current->m_railChatTab;
    other->UpdateRail();
    other->OpenMode(QStringLiteral("desktop"));
    host->Foreground();
}

void RemoteWindow::OpenMode(const QString &mode)
{
    static const QStringList kModes {QStringLiteral("desktop"), QStringLiteral("chat"),
        QStringLiteral("files"), QStringLiteral("preview")};
    // Closed views and unknown modes do nothing.
    if (m_closed || !kModes.contains(mode))
        return;
    // Desktop mode while another view fills the shell swaps this view in through that view.
    if (mode == QLatin1String("desktop") && m_host && m_host->Content()
        && m_host->Content() != this) {
        m_host->Content()->PresentInSameWindow(this);
        return;
    }
    m_mode = mode;
    if (mode == QLatin1String("desktop")) {
        m_presented = true;
        Show();
        m_host->Foreground();
        if (m_connected)
            ApplyQualityAsync();
        return;
    }
    if (mode == QLatin1String("chat")) {
        m_presented = true;
        Show();
        m_railOpen = true;
        m_railChatTab = true;
        UpdateRail();
        if (m_connected && m_chatPanel)
            m_chatPanel->FocusMessageBox();
        return;
    }
    // Files or preview on a hidden view marks it not presented. Both then need a connection.
    if (!IsVisible())
        m_presented = false;
    if (!m_connected)
        return;
    if (mode == QLatin1String("preview")) {
        // Preview asks for one frame without presenting the view.
        m_presented = false;
        PulsePreview();
        return;
    }
    FilesClick();
}

void RemoteWindow::PulsePreview()
{
    // The pulse makes wantsFrames true until frameRead clears it after the next painted frame.
    if (m_connected && !m_presented && !m_ended) {
        m_previewPulse = true;
        m_frames->Wake();
    }
}

void RemoteWindow::End(const QString &status)
{
    // Runs once. Unlike RaiseClosed, it keeps the view and its shell, and shows status in the
    // ended viewport.
    if (m_ended)
        return;
    auto release = ReleaseInput();
    static_cast<void>(release);
    m_ended = true;
    m_connected = false;
    if (m_latestSection)
        NativeFrames::Forget(*m_latestSection);
    m_latestSection.reset();
    releaseFrame();
    clearCursor();
    showToolbarCard(false);
    m_androidNavigation->hide();
    // The ended property, with unpolish and polish, lets the style sheet restyle the viewport.
    m_viewport->setProperty("ended", true);
    m_viewport->style()->unpolish(m_viewport);
    m_viewport->style()->polish(m_viewport);
    m_viewport->update();
    setStatus(status);
    if (m_chatPanel)
        m_chatPanel->SetConnected(false);
    if (FileWindow)
        FileWindow->close();
    UpdateRail();
}

void RemoteWindow::EndSession()
{
    // Once ended by the user, CloseIfUnused and HostClosing no longer hold the view open.
    m_endedByUser = true;
    if (m_chatPanel)
        m_chatPanel->hide();
    if (FileWindow)
        FileWindow->close();
    Close();
}

void RemoteWindow::CloseIfUnused()
{
    // Ends the session only when nothing uses it: not presented, not in preview, no chat panel, no
    // file window, and not already ended by the user.
    if (!m_presented && m_mode != QLatin1String("preview") && !m_chatPanel && !FileWindow
        && !m_endedByUser)
        EndSession();
}

void RemoteWindow::DisconnectClick()
{
    QPointer<RemoteWindow> self(this);
    // The call and connection id are copied first because EndSession may delete the view.
    CoreCall call = m_services.call;
    const std::string connection = m_connectionId;
    EndSession();
    // The view may be gone once closed; the disconnect goes out all the same.
    auto run = [](CoreCall call, std::string connection) -> QCoro::Task<void> {
        auto replyTask = call("disconnect", Value {{"connection", connection}});
        auto reply = co_await std::move(replyTask);
        static_cast<void>(reply);
    }(call, connection);
    static_cast<void>(run);
}

void RemoteWindow::ChatClick()
{
    // The rail opens on the chat tab before Show builds it.
    m_presented = true;
    m_railOpen = true;
    m_railChatTab = true;
    // Show builds the rail: once only, as each build asks the host for a page of the talk.
    Show();
    if (m_chatPanel)
        m_chatPanel->FocusMessageBox();
}

void RemoteWindow::FilesClick()
{
    // CreateFilePanel may yield no window, so the window is shown only when one exists.
    CreateFilePanel();
    if (FileWindow) {
        FileWindow->show();
        FileWindow->raise();
        FileWindow->activateWindow();
    }
}

void RemoteWindow::ToggleRailClick()
{
    m_railOpen = !m_railOpen;
    UpdateRail();
}

void RemoteWindow::CollapseToolbarClick()
{
    // Toggles the toolbar, saves the choice, and recomputes the overflow because the space the
    // toolbar takes changes.
    m_toolbar->setVisible(!m_toolbar->isVisibleTo(m_toolbarBorder));
    updateCollapseIcon();
    DesktopPreferences::Current().ToolbarOpen = m_toolbar->isVisibleTo(m_toolbarBorder);
    DesktopPreferences::Save();
    RefreshSessionOverflow();
}

void RemoteWindow::updateCollapseIcon()
{
    // Icon, tooltip, size, logo, margins and frame all follow whether the toolbar is open.
    const bool open = m_toolbar->isVisibleTo(m_toolbarBorder);
    m_collapse->setIcon(
        Icons::Icon(open ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"), false));
    m_collapse->setIconSize(QSize(20, 20));
    m_collapse->setToolTip(open ? t("Zwiń pasek") : t("Rozwiń pasek"));
    m_collapse->setFixedSize(open ? QSize(32, 32) : QSize(48, 28));
    m_logo->setVisible(open);
    m_toolbarBorder->setContentsMargins(open ? QMargins(6, 5, 6, 5) : QMargins());
    showToolbarCard(!m_toolbarBorder->isHidden());
    m_toolbarBorder->setFrameShape(open ? QFrame::StyledPanel : QFrame::NoFrame);
    // The sheet draws the card, and the toggle's corners, by these.
    for (QWidget *styled :
        {static_cast<QWidget *>(m_collapse), static_cast<QWidget *>(m_toolbarBorder)}) {
        styled->setProperty("collapsed", !open);
        styled->style()->unpolish(styled);
        styled->style()->polish(styled);
    }
}

void RemoteWindow::showToolbarCard(bool shown)
{
    // The card's row margins follow both the card's visibility and whether the toolbar is open.
    m_toolbarBorder->setVisible(shown);
    // The card's margins go with it: no strip is left above the Viewport once it is hidden.
    const bool open = m_toolbar->isVisibleTo(m_toolbarBorder);
    m_toolbarRow->setContentsMargins(shown && open ? QMargins(8, 0, 8, 6) : QMargins());
}

void RemoteWindow::FullWindowClick()
{
    HostWindow()->ToggleFullscreen();
    // The state is read back from the shell after the toggle rather than assumed.
    m_fullScreen = m_host->FullScreen();
    UpdateRail();
}

void RemoteWindow::SessionOverflowClick()
{
    // The menu deletes itself when closed.
    auto *menu = new QMenu(m_overflowButton);
    menu->setObjectName(QStringLiteral("SessionOverflowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    struct Item
    {
        QPushButton *button;
        const char *text;
    };
    for (const Item &item :
        {Item {m_settingsButton, "Ustawienia sesji"}, Item {m_actionsButton, "Akcje"},
            Item {m_fullButton, "Powiększ obszar sterowania"}, Item {m_chatButton, "Czat"},
            Item {m_filesButton, "Pliki"}, Item {m_infoButton, "Informacje o połączeniu"}}) {
        // Lists only the buttons hidden from the toolbar; the info button is always listed.
        if (item.button->isVisibleTo(m_toolbar) && item.button != m_infoButton)
            continue;
        QPushButton *button = item.button;
        menu->addAction(t(item.text), button, [button] { button->click(); });
    }
    menu->popup(m_overflowButton->mapToGlobal(QPoint(0, m_overflowButton->height())));
}

void RemoteWindow::setCompactDisconnect(bool compact)
{
    // Nothing changes when the mode is already the requested one.
    if (m_compactDisconnect == compact)
        return;
    m_compactDisconnect = compact;
    m_disconnectButton->setText(compact ? QString() : t("Rozłącz"));
    m_disconnectButton->setIcon(Icons::Icon(QStringLiteral("close"), false));
    m_disconnectButton->setContentsMargins(compact ? 0 : 8, 0, 0, 0);
}

void RemoteWindow::RefreshSessionOverflow()
{
    if (!m_overflowButton)
        return;
    // Falls back to the view's own width while the column still has width 0.
    const double width = m_column->width() > 0 ? m_column->width() : this->width();
    const bool toolbar = m_toolbar->isVisibleTo(m_toolbarBorder);
    const ToolbarLayout l = ToolbarLayout::For(width, toolbar);
    m_toolbarBorder->setMaximumWidth(l.borderMaxWidth);
    m_nameBox->setVisible(l.nameVisible);
    m_remoteName->setMaximumWidth(l.nameMaxWidth);
    m_logo->setVisible(l.logoVisible);
    m_settingsButton->setVisible(l.settings);
    m_actionsButton->setVisible(l.actions);
    m_fullButton->setVisible(l.full);
    m_chatButton->setVisible(l.chat);
    m_filesButton->setVisible(l.files);
    m_infoButton->setVisible(l.info);
    m_overflowButton->setVisible(l.overflow);
    setCompactDisconnect(l.compactDisconnect);
    m_collapse->setFixedWidth(l.collapseWidth);
}

void RemoteWindow::UpdateImageSize()
{
    // In actual mode the screen keeps the frame's pixel size and scrolls, or fills the viewport
    // while there is no frame. Otherwise the scroll area fits the screen with no scroll bars.
    const bool actual = ScaleMode == QLatin1String("actual");
    m_screen->SetActual(actual);
    if (actual) {
        m_scroll->setWidgetResizable(false);
        if (m_frameSize.isEmpty())
            m_screen->resize(m_scroll->viewport()->size());
        else
            m_screen->resize(m_frameSize);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    m_screen->update();
}

QWidget *RemoteWindow::railBody()
{
    // The chat tab comes first, then the factory's content. When the factory returns null, the
    // sign-in label is used.
    if (m_railChatTab)
        return chatRailBody();
    if (RailContentFactory) {
        if (QWidget *content = RailContentFactory())
            return content;
    }
    auto *text = new QLabel(QStringLiteral("Zaloguj się, aby synchronizować urządzenia."));
    text->setObjectName(QStringLiteral("RailSignIn"));
    text->setWordWrap(true);
    text->setMargin(16);
    return text;
}

void RemoteWindow::UpdateRail()
{
    // Each call stores the current width, deletes the previous content and builds the tabs and
    // body again.
    if (!m_rail)
        return;
    if (m_rail->isVisible() && m_rail->width() > 0)
        m_railWidth = m_rail->width();
    detachChatPanel();
    delete m_railContent.data();
    if (m_railOpen) {
        auto *grid = new QWidget(m_rail);
        grid->setObjectName(QStringLiteral("RailContent"));
        auto *rows = new QVBoxLayout(grid);
        rows->setContentsMargins(0, 0, 0, 0);
        auto *header = new QWidget(grid);
        auto *tabs = new QGridLayout(header);
        tabs->setContentsMargins(8, 8, 8, 8);
        tabs->setHorizontalSpacing(4);
        auto *devices = new QPushButton(t("Moje urządzenia"), header);
        devices->setObjectName(QStringLiteral("RailDevicesTab"));
        auto *chat = new QPushButton(t("Czat"), header);
        chat->setObjectName(QStringLiteral("RailChatTab"));
        setClass(m_railChatTab ? chat : devices, QStringLiteral("selected"), true);
        connect(devices, &QPushButton::clicked, this, [this] {
            m_railChatTab = false;
            // The rebuild is deferred with a zero timer because it deletes the content that holds
            // the clicked button.
            QTimer::singleShot(0, this, [this] { UpdateRail(); });
        });
        connect(chat, &QPushButton::clicked, this, [this] {
            m_railChatTab = true;
            QTimer::singleShot(0, this, [this] { UpdateRail(); });
        });
        tabs->addWidget(devices, 0, 0);
        tabs->addWidget(chat, 0, 1);
        rows->addWidget(header);
        QWidget *body = railBody();
        body->setParent(grid);
        rows->addWidget(body, 1);
        m_rail->layout()->addWidget(grid);
        m_railContent = grid;
    }
    m_railToggle->setIcon(Icons::Icon(
        m_railOpen ? QStringLiteral("chevron-right") : QStringLiteral("chevron-left"), false));
    m_railToggle->setIconSize(QSize(24, 24));
    m_railToggle->show();
    m_rail->setVisible(m_railOpen);
    // The splitter handle beside the rail hides with it.
    m_layout->handle(1)->setVisible(m_railOpen);
    setClass(m_chatButton, QStringLiteral("selected"), m_railOpen && m_railChatTab);
    if (m_railOpen) {
        m_rail->setMinimumWidth(190);
        m_rail->setMaximumWidth(450);
        // The rail gets its stored width and the rest, minus 5, goes to the left pane. For
        // example, total 900 with rail 250 gives 645 and 250; the left pane never goes below 0.
        const int total = m_layout->width();
        const int rail = int(m_railWidth);
        m_layout->setSizes({std::max(0, total - rail - 5), rail});
    } else {
        m_rail->setMinimumWidth(0);
    }
    placeRailToggle();
}

void RemoteWindow::RefreshRailPreview(const QString &deviceId, const QImage &image)
{
    // Only the shown view with open rail content updates labels, matched by their tag property.
    if (!m_host || m_host->Content() != this || !m_railContent)
        return;
    const QPixmap pixmap = QPixmap::fromImage(image);
    for (QLabel *label : m_railContent->findChildren<QLabel *>()) {
        if (label->property("tag").toString() == deviceId)
            label->setPixmap(pixmap);
    }
}

void RemoteWindow::androidNavigate(const QString &action)
{
    // Only for a live, presented session. The request is not awaited.
    if (!m_connected || !m_presented || m_ended)
        return;
    auto sent = ExtensionAsync({{"protocol", "tn-android-v1"}, {"type", "navigate"},
        {"id", PeerQueries::NewId()}, {"action", action.toStdString()}});
    static_cast<void>(sent);
}

void RemoteWindow::androidEdit(Key key)
{
    if (!m_connected || !m_presented || m_ended)
        return;
    // Focuses the viewport, then sends the key down with the control modifiers and the key up,
    // awaiting neither.
    m_viewport->setFocus(Qt::OtherFocusReason);
    const Modifiers control {true, false, false, false};
    auto down = KeyDownAsync(key, control);
    static_cast<void>(down);
    auto up = KeyUpAsync(key);
    static_cast<void>(up);
}

} // namespace desktop
