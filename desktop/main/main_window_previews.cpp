// What the main window gives its session windows: a small picture of each connected computer's
// screen (taken from the frames a session window paints, at most one every 5 s a computer), the
// connections rail listing the saved computers with those pictures, and the session window in
// whose window a new desktop session appears.

#include "desktop/main/main_window.h"

#include "desktop/look/appearance.h"
#include "desktop/look/icons.h"
#include "desktop/look/themed_style.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

// The shortest time between two cached pictures of one computer.
constexpr auto kSnapshotSpacing = std::chrono::seconds(5);

// A computer's picture in the rail, stretched uniformly into its box whatever its size; the
// session window puts new pictures into it by its "tag".
class RailPreviewImage final : public QLabel
{
public:
    explicit RailPreviewImage(QWidget *parent)
        : QLabel(parent)
    { }
    // The height is fixed at 115 in both hints, but the minimum width of 40 lets a narrow rail
    // shrink the picture.
    QSize sizeHint() const override { return QSize(160, 115); }
    QSize minimumSizeHint() const override { return QSize(40, 115); }

protected:
    // Fills the box with the Window brush, then draws the pixmap letterboxed and centred: a
    // 1600×900 picture in a 160×115 box becomes 160×90, drawn at y = 12.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().brush(QPalette::Window));
        const QPixmap picture = pixmap();
        if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0)
            return;
        const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(
            QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(target, picture);
    }
};

// A button that holds a layout of its own: as large as its contents.
class RailDeviceButton final : public QPushButton
{
public:
    explicit RailDeviceButton(QWidget *parent)
        : QPushButton(parent)
    { }
    QSize sizeHint() const override
    {
        // Takes the larger of the inner layout's size and the button's own size in each direction,
        // so the title and picture are not clipped.
        return layout() ? layout()->sizeHint().expandedTo(QPushButton::sizeHint())
                        : QPushButton::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->minimumSize().expandedTo(QPushButton::minimumSizeHint())
                        : QPushButton::minimumSizeHint();
    }
};

// Replaces one palette role with the appearance brush for the given colour, leaving the rest of
// the widget's palette unchanged.
void paintWith(QWidget *widget, QPalette::ColorRole role, const char *colour)
{
    QPalette palette = widget->palette();
    palette.setBrush(role, *Appearance::Brush(QString::fromLatin1(colour)));
    widget->setPalette(palette);
}

} // namespace

void MainWindow::InitializePreviews()
{
    // Each tick of the preview timer runs PreviewTick, which decides whether pictures are wanted
    // at all.
    connect(m_previewTimer, &QTimer::timeout, this, [this] { PreviewTick(); });
    m_previewTimer->start();
}

bool MainWindow::tilesShown() const
{
    // Tiles count as shown only while the window is visible, the computers page is open and the
    // tiles preference is on.
    return isVisible() && m_page == QLatin1String("computers")
        && DesktopPreferences::Current().Tiles;
}

void MainWindow::PreviewTick()
{
    // Pictures are wanted only while someone can see one: the directory's tiles or a session's
    // rail.
    bool seen = tilesShown();
    // Any visible session window also counts, since its rail shows the pictures.
    for (const auto &[connection, window] : m_sessions)
        seen = seen || (window && window->IsVisible());
    if (!seen)
        return;
    // A shown session paints anyway; the window asks only hidden connected ones.
    for (const auto &window : sessionWindows()) {
        if (window && !window->IsClosed())
            window->PulsePreview();
    }
}

void MainWindow::CacheFrame(const std::string &device, RemoteWindow *window)
{
    // A picture is skipped when this device's last one is less than 5 s old: last at 10 s, now 13
    // s, skipped; now 15 s, taken; a clock that went backwards never skips.
    const auto now = Now();
    if (auto last = m_snapshotTimes.find(device); last != m_snapshotTimes.end()
        && now >= last->second && now - last->second < kSnapshotSpacing)
        return;
    QImage image = window->SnapshotPreview();
    if (image.isNull())
        return;
    // The time is stored only when a picture was actually taken, so a null snapshot does not hold
    // back the next try.
    m_previews[device] = image;
    m_snapshotTimes[device] = now;
    const QString id = QString::fromStdString(device);
    // Every session window's rail receives the new picture, not only the window that painted it.
    for (const auto &session : sessionWindows()) {
        if (session)
            session->RefreshRailPreview(id, image);
    }
    // The directory is re-rendered only when the computers page is in tiles mode; list rows do not
    // show pictures here.
    if (m_page == QLatin1String("computers") && DesktopPreferences::Current().Tiles)
        RenderContacts();
}

QImage MainWindow::Preview(const std::string &device) const
{
    auto it = m_previews.find(device);
    return it == m_previews.end() ? QImage() : it->second;
}

// Only desktop sessions get a presenter: the one passed in wins, then the first active session
// window, then the first visible one, or null.
RemoteWindow *MainWindow::DesktopPresenter(const QString &mode, RemoteWindow *presenter) const
{
    if (mode != QLatin1String("desktop"))
        return nullptr;
    if (presenter)
        return presenter;
    for (const auto &[connection, window] : m_sessions) {
        if (window && window->IsActive())
            return window;
    }
    for (const auto &[connection, window] : m_sessions) {
        if (window && window->IsVisible())
            return window;
    }
    return nullptr;
}

// Returns the first session window for the device that is still open; closed windows are ignored.
RemoteWindow *MainWindow::SessionOf(const std::string &device) const
{
    for (const auto &[connection, window] : m_sessions) {
        if (window && !window->IsClosed() && window->Device() == device)
            return window;
    }
    return nullptr;
}

// Copies the windows as QPointers, which become null if a window is destroyed, so callers check
// each one before use.
std::vector<QPointer<RemoteWindow>> MainWindow::sessionWindows() const
{
    std::vector<QPointer<RemoteWindow>> windows;
    for (const auto &[connection, window] : m_sessions)
        windows.push_back(window);
    return windows;
}

// Gives the window a factory for its connections rail and a per-frame callback that feeds
// CacheFrame for this device; both do nothing once the window is gone.
void MainWindow::WireSessionWindow(RemoteWindow *window, const std::string &device)
{
    QPointer<RemoteWindow> guard(window);
    window->RailContentFactory
        = [this, guard]() -> QWidget * { return guard ? BuildConnectionsRail(guard) : nullptr; };
    window->FrameReady = [this, guard, device] {
        if (guard)
            CacheFrame(device, guard);
    };
}

QWidget *MainWindow::BuildConnectionsRail(RemoteWindow *window)
{
    // Without saved computers there is no rail at all, and null is returned.
    if (!m_contacts.is_array() || m_contacts.empty())
        return nullptr;
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("ConnectionsRailList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *list = new QWidget(scroll);
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(12, 12, 12, 12);
    rows->setSpacing(10);
    auto *heading = new QLabel(t("Moje urządzenia"), list);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    rows->addWidget(heading);
    for (const Value &contact : m_contacts) {
        const std::string id = TextOf(contact, "id");
        // Entries without an id are skipped, and a computer without a name is listed under its id.
        if (id.empty())
            continue;
        std::string name = TextOf(contact, "name");
        if (name.empty())
            name = id;
        rows->addWidget(railItem(window, id, QString::fromStdString(name)));
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    return scroll;
}

QWidget *MainWindow::railItem(RemoteWindow *window, const std::string &id, const QString &name)
{
    auto *item = new QWidget;
    item->setObjectName(QStringLiteral("RailDevice-") + QString::fromStdString(id));
    auto *stack = new QVBoxLayout(item);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(5);
    RemoteWindow *open = SessionOf(id);
    QPointer<RemoteWindow> presenter(window);

    auto *button = new RailDeviceButton(item);
    button->setObjectName(QStringLiteral("RailDeviceButton"));
    auto *content = new QVBoxLayout(button);
    content->setContentsMargins(10, 10, 10, 10);
    content->setSpacing(7);
    auto *title = new QLabel(button);
    title->setTextFormat(Qt::PlainText);
    title->setText(name);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    content->addWidget(title);
    auto *preview = new RailPreviewImage(button);
    preview->setObjectName(QStringLiteral("RailPreview"));
    // The tag carries the device id, so a new picture reaches the matching preview in the rail.
    preview->setProperty("tag", QString::fromStdString(id));
    preview->setFixedHeight(115);
    preview->setAutoFillBackground(true);
    paintWith(preview, QPalette::Window, "#101820");
    if (const QImage picture = Preview(id); !picture.isNull())
        preview->setPixmap(QPixmap::fromImage(picture));
    content->addWidget(preview);
    // Only the computer this session window belongs to is marked as connected.
    if (window && window->Device() == id) {
        auto *connected = new QLabel(t("Połączono"), button);
        connected->setObjectName(QStringLiteral("RailConnected"));
        // A sheet of its own: the application's sheet gives every label its text colour and
        // size, over anything set on the label's palette or font.
        SetThemedStyleSheet(connected, [] {
            return QStringLiteral("QLabel { color: %1; font-size: 12px; }")
                .arg(ThemeColorName("#247044"));
        });
        content->addWidget(connected);
    }
    // A missing presence map binds to an empty value, so every computer then counts as offline.
    const Value &online = m_presence.is_object() && m_presence.contains("devices")
        ? m_presence["devices"]
        : Value();
    // The button works for a computer with an open session or one whose presence entry is exactly
    // true.
    button->setEnabled(open || (online.is_object() && online.value(id, false) == true));
    // A click opens a desktop session with this rail's window as presenter, so the new desktop
    // appears in that window.
    connect(button, &QPushButton::clicked, this, [this, id, name, presenter] {
        auto run = ConnectAsync(id, "", name, QStringLiteral("desktop"), presenter.data());
        static_cast<void>(run);
    });
    stack->addWidget(button);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(4);
    struct Other
    {
        const char *mode, *tip;
    };
    // Files and chat open without a presenter, so DesktopPresenter plays no part in them.
    for (const Other &other : {Other {"files", "Pliki"}, Other {"chat", "Czat"}}) {
        const QString mode = QString::fromLatin1(other.mode);
        auto *action = Icons::Button(
            mode, t(other.tip),
            [this, id, name, mode]() -> QCoro::Task<void> {
                co_await ConnectAsync(id, "", name, mode, nullptr);
            },
            false, item);
        action->setObjectName(QStringLiteral("Rail-") + mode);
        actions->addWidget(action);
    }
    // The disconnect action appears only while a session is open, and it does nothing if that
    // window has already gone.
    if (open) {
        QPointer<RemoteWindow> session(open);
        auto *end = Icons::Disconnect(
            [session]() -> QCoro::Task<void> {
                if (session)
                    session->EndSession();
                co_return;
            },
            item);
        end->setObjectName(QStringLiteral("Rail-disconnect"));
        actions->addWidget(end);
    }
    actions->addStretch(1);
    stack->addLayout(actions);
    return item;
}

} // namespace desktop
