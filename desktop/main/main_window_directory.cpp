// The computers page: the saved computers as rows or tiles with their presence, searched,
// filtered and ordered. Each computer's control is cached with a signature of what it shows and
// rebuilt only when that changes; the lists are brought to their wanted children by Reconcile,
// so a poll neither flickers nor loses scroll positions, open menus or expanded panels.

#include "desktop/main/main_window.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/elided_label.h"
#include "desktop/look/event_hook.h"
#include "desktop/look/icons.h"
#include "desktop/look/named_widget.h"
#include "desktop/look/themed_style.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/computers_directory.h"
#include "desktop/main/flow_layout.h"
#include "desktop/main/usage_chart.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/ui_text.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

QLabel *textBlock(const QString &value, QWidget *parent, int size, int weight = 400,
    bool muted = false, const char *name = nullptr)
{
    // Labels are ElidedLabels so long text is cut to fit; the optional name becomes the object
    // name used by style sheets and findChild lookups, and muted adds the "muted" style class.
    auto *label = new ElidedLabel(value, parent);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    if (muted)
        AppStyles::SetClasses(label, {QStringLiteral("muted")});
    return label;
}

// The frame of a row or tile: its surface (card or muted), its corners and border, and the
// size changes that drive its layout.
class ContactCard final : public QFrame
{
public:
    ContactCard(bool active, int radius, QWidget *parent = nullptr)
        : QFrame(parent)
        , m_active(active)
        , m_radius(radius)
    {
        // The object name matches the sheet rule below; newCard later replaces both with a name of
        // its own.
        setObjectName(QStringLiteral("ContactCard"));
        AppStyles::SetClasses(this, {QStringLiteral("card")});
        // The card paints itself: the sheet's padding and border would shift its contents.
        setStyleSheet(QStringLiteral("QFrame#ContactCard { padding: 0px; border: 0px; }"));
        // The "active" property lets style sheets tell live computers from inactive ones.
        setProperty("active", active);
        // A theme change needs only a repaint, since paintEvent looks up its colours on every
        // paint.
        Appearance::OnChanged(this, [this] { update(); });
    }
    void SetBorder(const char *colour, int thickness)
    {
        // Takes effect at the next paint; Tile calls it right after building the card.
        m_border = QString::fromLatin1(colour);
        m_thickness = thickness;
    }
    // Called after each resize, with the new size already in place.
    std::function<void()> Resized;
    // Called with the new parent, or null, after every parent change.
    std::function<void(QWidget *)> ParentChanged;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset keeps a one-pixel border on whole pixels, so it is drawn sharp
        // rather than spread across two.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A zero thickness draws the fill with no border at all.
        painter.setPen(m_thickness > 0 ? QPen(Appearance::Brush(m_border)->color(), m_thickness)
                                       : QPen(Qt::NoPen));
        // Active cards use the card surface, inactive ones the muted one.
        painter.setBrush(
            *Appearance::Surface(m_active ? QStringLiteral("Card") : QStringLiteral("Muted")));
        painter.drawRoundedRect(box, m_radius, m_radius);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        if (Resized)
            Resized();
    }
    bool event(QEvent *event) override
    {
        // The base handler runs first, so parentWidget() already returns the new parent when the
        // callback runs.
        const bool done = QFrame::event(event);
        if (event->type() == QEvent::ParentChange && ParentChanged)
            ParentChanged(parentWidget());
        return done;
    }

private:
    bool m_active;
    int m_radius;
    QString m_border = QStringLiteral("#DBE4EC");
    int m_thickness = 1;
};

// Runs fn once on the event loop however often it is asked before then.
void queueOnce(QObject *owner, const std::shared_ptr<bool> &queued, std::function<void()> fn)
{
    // Example: three resizes in one turn of the event loop queue a single call. The flag is
    // cleared before fn runs, so fn may itself queue the next one; with owner as the timer's
    // context, a deleted owner cancels the call.
    if (*queued)
        return;
    *queued = true;
    QTimer::singleShot(0, owner, [queued, fn = std::move(fn)] {
        *queued = false;
        fn();
    });
}

void insertAt(QLayout *layout, int index, QWidget *widget)
{
    // Box layouts and FlowLayout can insert at a position; any other layout only appends, so
    // Reconcile keeps the wanted order only with these two.
    if (auto *box = qobject_cast<QBoxLayout *>(layout))
        box->insertWidget(index, widget);
    else if (auto *flow = dynamic_cast<FlowLayout *>(layout))
        flow->insertWidget(index, widget);
    else
        layout->addWidget(widget);
}

// Opens a card's remote desktop on a left click that no control inside it took.
class CardClick final : public QObject
{
public:
    // The filter is a child of the card, so it is deleted with it.
    CardClick(QWidget *card, std::function<bool()> swallow, std::function<void()> open)
        : QObject(card)
        , m_card(card)
        , m_swallow(std::move(swallow))
        , m_open(std::move(open))
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Events of any other object pass untouched.
        if (watched != m_card)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // A press counts only as a left press on the card itself or on a child that is not
            // interactive; such a press is consumed, while other presses reach their control.
            m_leftPress = mouse->button() == Qt::LeftButton
                && !MainWindow::InteractiveContactSource(
                    m_card->childAt(mouse->position().toPoint()), m_card);
            return m_leftPress;
        }
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The recorded press is read and cleared at once, so each press is used by one release at
        // most.
        const bool press = std::exchange(m_leftPress, false);
        // Nothing opens when the swallow check says so, when the press did not count, for a
        // non-left release, or when the release lands on an interactive control.
        if (m_swallow() || !press || mouse->button() != Qt::LeftButton
            || MainWindow::InteractiveContactSource(
                m_card->childAt(mouse->position().toPoint()), m_card))
            return false;
        m_open();
        return true;
    }

private:
    QWidget *m_card;
    std::function<bool()> m_swallow;
    std::function<void()> m_open;
    bool m_leftPress = false;
};

// Runs fit, once per turn of the event loop, whenever the card's parent changes or resizes.
void followParent(ContactCard *card, const std::shared_ptr<bool> &queued, std::function<void()> fit)
{
    // Resizes of the watched parent queue fit; the hook never consumes them.
    auto *watch = new EventHook(card, [card, queued, fit](QObject *, QEvent *event) {
        if (event->type() == QEvent::Resize)
            queueOnce(card, queued, fit);
        return false;
    });
    // Kept as a guarded pointer so a previous parent that was deleted reads null and is not
    // touched.
    auto watched = std::make_shared<QPointer<QWidget>>();
    // The hook moves from the old parent to the new one, so only the current parent is watched;
    // each move also queues a fit.
    card->ParentChanged = [card, watch, watched, queued, fit](QWidget *parent) {
        if (*watched)
            (*watched)->removeEventFilter(watch);
        *watched = parent;
        if (parent)
            parent->installEventFilter(watch);
        queueOnce(card, queued, fit);
    };
}

// A computer's name as shown: its "name", else its ID.
QString shownName(const Value &contact)
{
    // An empty or missing name falls back to the ID.
    std::string name = TextOf(contact, "name");
    return QString::fromStdString(name.empty() ? TextOf(contact, "id") : name);
}

ContactCard *newCard(const char *name, bool active)
{
    // Rows and tiles both get corners of radius 17.
    auto *card = new ContactCard(active, 17);
    card->setObjectName(QString::fromLatin1(name));
    // The sheet is keyed to the new object name, replacing the rule set in the constructor under
    // the old one.
    card->setStyleSheet(
        QStringLiteral("QFrame#%1 { padding: 0px; border: 0px; }").arg(QString::fromLatin1(name)));
    return card;
}

} // namespace

void MainWindow::InitializeDirectory()
{
    // The hidden shelf parents controls that no list shows at the moment, so they survive between
    // renders.
    m_directoryShelf = new QWidget(this);
    m_directoryShelf->setObjectName(QStringLiteral("DirectoryShelf"));
    m_directoryShelf->hide();
    m_tilesPanel = named<QWidget>("TilesPanel", m_directoryShelf);
    // Tiles flow with a 12-pixel spacing.
    new FlowLayout(m_tilesPanel, 12);
    auto *empty = textBlock(t("Brak komputerów"), m_directoryShelf, 14);
    empty->setObjectName(QStringLiteral("DirectoryEmptyText"));
    empty->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    empty->setContentsMargins(0, 36, 0, 36);
    m_emptyText = empty;
    // Typing in the search box or changing the filter re-renders with the cached controls.
    connect(SearchBox, &QLineEdit::textChanged, this, [this] { RenderContacts(); });
    connect(ContactFilter, &QComboBox::currentIndexChanged, this, [this] { RenderContacts(); });
    for (QRadioButton *button : {ListViewButton, ViewButton})
        connect(
            button, &QRadioButton::clicked, this, [this, button] { DirectoryViewClick(button); });
    connect(DirectoryRefreshButton, &QAction::triggered, this, [this] { DirectoryRefreshClick(); });
    connect(AddComputerButton, &QPushButton::clicked, this, [this] { AddComputerClick(); });
    InitializeComputerGroups();
}

void MainWindow::DirectoryViewClick(QObject *sender)
{
    // The view mode is stored as a preference, tiles when the tile button sent the click, and
    // saved before the render switches the controls.
    DesktopPreferences::Current().Tiles = sender == ViewButton;
    DesktopPreferences::Save();
    RenderContacts();
}

bool MainWindow::IsDeviceActive(const std::string &id) const
{
    return directory::PresenceOf(m_presence, id).Active();
}

QWidget *MainWindow::ContactWidget(const std::string &id) const
{
    auto it = m_rowCache.find(id);
    // An unknown ID, or a cached control already deleted, gives null.
    return it == m_rowCache.end() ? nullptr : it->second.control.data();
}

void MainWindow::RenderContacts()
{
    // Nothing can be rendered before both panels exist.
    if (!ComputerList || !m_tilesPanel)
        return;
    EnsureComputerGroups();
    // The drag keeps the controls it started on.
    if (m_draggingComputer)
        return;
    // May throw away every cached control when the view mode changed, and drops those of computers
    // no longer saved.
    PrepareContactPresentation();
    const bool tiles = DesktopPreferences::Current().Tiles;
    // The count is of all saved computers, not of those passing the search and filter.
    DirectoryCount->setText(QString::number(m_contacts.is_array() ? m_contacts.size() : 0));
    ListViewButton->setChecked(!tiles);
    ViewButton->setChecked(tiles);
    DirectoryCount->setToolTip(SignedIn() ? t("Kontakty synchronizowane z kontem")
                                          : t("Kontakty zapisane tylko na tym urządzeniu"));
    const QString search = SearchBox->text().trimmed();
    std::vector<Value> kept;
    // Ordering comes first, then search and filter; kept contacts are moved out of the ordered
    // list.
    for (Value &contact : directory::Ordered(m_contacts, m_presence)) {
        if (directory::Matches(contact, search)
            && directory::PassesFilter(ContactFilter->currentIndex(),
                directory::PresenceOf(m_presence, TextOf(contact, "id"))))
            kept.push_back(std::move(contact));
    }
    // Headers shown by an earlier render may be gone.
    m_dropTargets.clear();
    // With computer groups the grouped renderer takes over with the same kept list.
    if (GroupState().Groups && !GroupState().Groups->empty()) {
        RenderComputerGroups(kept);
        return;
    }
    std::vector<QWidget *> controls;
    for (const Value &contact : kept)
        controls.push_back(RetainedContact(contact));
    // No match shows the empty text alone; tiles go into the tiles panel, which then becomes the
    // list's only child; rows go straight into the list.
    if (controls.empty()) {
        Reconcile(ComputerList, {m_emptyText});
    } else if (tiles) {
        Reconcile(m_tilesPanel, controls);
        Reconcile(ComputerList, {m_tilesPanel});
    } else {
        Reconcile(ComputerList, controls);
    }
}

void MainWindow::Reconcile(QWidget *panel, const std::vector<QWidget *> &desired)
{
    // A panel without a layout is left as it is.
    QLayout *layout = panel->layout();
    if (!layout)
        return;
    const std::set<QWidget *> wanted(desired.begin(), desired.end());
    // Walking backwards keeps the remaining indices valid while removing. Dropped widgets are only
    // hidden, never deleted: they stay cached and parented for a later render.
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget *child = layout->itemAt(i)->widget();
        if (child && !wanted.count(child)) {
            layout->removeWidget(child);
            child->hide();
        }
    }
    // Example: children [A, B, C] wanting [C, A]: B is removed, leaving [A, C]; at 0 C is taken
    // out and inserted, giving [C, A]; at 1 A already matches. A widget already in its place is
    // never touched.
    for (int i = 0; i < int(desired.size()); ++i) {
        QWidget *want = desired[std::size_t(i)];
        QLayoutItem *item = layout->itemAt(i);
        if (item && item->widget() == want)
            continue;
        // The wanted widget leaves its old layout first, which may be this same layout or another
        // panel's, so it is never in two layouts at once.
        if (QWidget *holder = want->parentWidget(); holder && holder->layout())
            holder->layout()->removeWidget(want);
        // Reparenting hides a widget, so the show() after the insert is needed.
        if (want->parentWidget() != panel)
            want->setParent(panel);
        insertAt(layout, i, want);
        want->show();
    }
}

void MainWindow::ResetDirectoryPresentation()
{
    // The lists are emptied before deleting, so no layout keeps a widget that is about to go.
    Reconcile(ComputerList, {});
    ForgetTreeNodes();
    Reconcile(m_tilesPanel, {});
    for (auto &[id, cached] : m_rowCache) {
        if (cached.control)
            cached.control->deleteLater();
    }
    m_rowCache.clear();
    // Clearing the flag makes the next PrepareContactPresentation reset again before building.
    m_presentationPrepared = false;
}

void MainWindow::PrepareContactPresentation()
{
    const bool tiles = DesktopPreferences::Current().Tiles;
    // Rows and tiles are different controls, so a change of view mode discards the whole cache.
    if (!m_presentationPrepared || m_presentedTiles != tiles) {
        ResetDirectoryPresentation();
        m_presentationPrepared = true;
        m_presentedTiles = tiles;
    }
    // The IDs of the saved contacts; entries that are not objects are skipped.
    std::set<std::string> saved;
    if (m_contacts.is_array()) {
        for (const Value &contact : m_contacts) {
            if (contact.is_object())
                saved.insert(TextOf(contact, "id"));
        }
    }
    for (auto it = m_rowCache.begin(); it != m_rowCache.end();) {
        if (saved.count(it->first)) {
            ++it;
            continue;
        }
        // A removed computer's control leaves its layout before deleteLater, so the layout never
        // holds a deleted item.
        if (it->second.control) {
            if (QWidget *holder = it->second.control->parentWidget(); holder && holder->layout())
                holder->layout()->removeWidget(it->second.control);
            it->second.control->deleteLater();
        }
        it = m_rowCache.erase(it);
    }
}

QWidget *MainWindow::RetainedContact(const Value &contact)
{
    const std::string id = TextOf(contact, "id");
    RemoteWindow *open = SessionOf(id);
    const Value *metrics = MetricsOf(id);
    // The signature covers what the control shows from the contact, presence, role, the open
    // session's connection and the metrics; an empty connection ID and a null value stand for
    // none.
    const std::string signature = directory::Signature(contact, m_presence, m_role,
        open ? open->ConnectionId() : std::string(), metrics ? *metrics : Value());
    // operator[] creates an empty entry for a new ID, which then has no control and is built
    // below.
    CachedContact &cached = m_rowCache[id];
    if (!cached.control || cached.signature != signature) {
        if (cached.control) {
            if (QWidget *holder = cached.control->parentWidget(); holder && holder->layout())
                holder->layout()->removeWidget(cached.control);
            cached.control->deleteLater();
        }
        cached.control = ContactControl(contact);
        cached.signature = signature;
    }
    // Data outside the signature is refreshed on every render, whether the control was rebuilt or
    // kept.
    UpdateContactData(cached.control, id);
    return cached.control;
}

QWidget *MainWindow::ContactControl(const Value &contact)
{
    const directory::Presence p = directory::PresenceOf(m_presence, TextOf(contact, "id"));
    // The control is built for the current view mode and parked on the shelf until Reconcile moves
    // it into a list.
    QWidget *control = DesktopPreferences::Current().Tiles
        ? Tile(contact, p.online, p.paused, p.busy)
        : DirectoryRow(contact, p.online, p.paused, p.busy);
    control->setParent(m_directoryShelf);
    return control;
}

// The status words of a row or tile, or the disconnect button of its open session window.
QWidget *MainWindow::contactStatus(const std::string &id, bool paused, bool busy, bool online,
    bool tile, bool active, QWidget *parent)
{
    // With a session window open for this computer, the status slot holds a disconnect button
    // instead; its guarded pointer covers a window closed before the click, and the render
    // afterwards updates the directory.
    if (RemoteWindow *open = SessionOf(id)) {
        QPointer<RemoteWindow> session(open);
        auto *end = Icons::Disconnect(
            [this, session]() -> QCoro::Task<void> {
                if (session)
                    session->EndSession();
                RenderContacts();
                co_return;
            },
            parent);
        end->setObjectName(QStringLiteral("DeviceStatus"));
        return end;
    }
    // A tile's "Online" and "Offline" stand as they are; a row's go through the table.
    QString text;
    // Paused wins over busy and busy over online; a busy computer reads as busy in a tile and as
    // connected in a row.
    if (paused)
        text = t("Wstrzymany");
    else if (busy)
        text = tile ? t("Zajęty") : t("Połączony");
    else if (tile)
        text = online ? QStringLiteral("Online") : QStringLiteral("Offline");
    else
        text = t(online ? "Online" : "Offline");
    auto *label = textBlock(text, parent, 12);
    label->setObjectName(QStringLiteral("DeviceStatus"));
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A sheet of its own: the application's sheet gives every label its text colour, over
    // anything set on the label's palette.
    if (tile) {
        // Only tiles get a colour of their own, green when active and grey otherwise, and
        // SetThemedStyleSheet rebuilds the sheet through ThemeColorName for the current theme.
        SetThemedStyleSheet(label, [active] {
            return QStringLiteral("QLabel { color: %1; }")
                .arg(ThemeColorName(active ? "#247044" : "#758595"));
        });
    }
    return label;
}

QPushButton *MainWindow::moreButton(
    const Value &contact, bool connectable, int size, QWidget *parent)
{
    auto *more = named<QPushButton>("DeviceMoreButton", parent);
    AppStyles::SetClasses(more, {QStringLiteral("roundMore")});
    more->setText(QString(QChar(0x22EF)));
    QFont font = more->font();
    font.setPixelSize(size);
    more->setFont(font);
    more->setFixedWidth(32);
    more->setToolTip(t("Opcje urządzenia"));
    more->setAccessibleName(t("Opcje urządzenia"));
    // The menu is built anew on each click from the contact captured when the button was made,
    // shown under the button as its popup and deleted when it closes.
    connect(more, &QPushButton::clicked, this, [this, more, contact, connectable] {
        QMenu *menu = DeviceMenu(contact, connectable);
        menu->setParent(more, Qt::Popup);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(more->mapToGlobal(QPoint(0, more->height())));
    });
    return more;
}

// The row's first column: the avatar, the name, the ID, the system and the file and chat
// buttons, which stand one above the other when their column is narrow.
QWidget *MainWindow::rowIdentity(
    const std::string &id, const QString &shown, bool connectable, QWidget *card)
{
    auto *identity = named<QWidget>("DeviceIdentity", card);
    auto *identityGrid = new QGridLayout(identity);
    identityGrid->setContentsMargins(0, 0, 0, 0);
    identityGrid->setHorizontalSpacing(12);
    auto *avatar = named<QFrame>("DeviceAvatar", identity);
    avatar->setFixedSize(48, 58);
    SetThemedStyleSheet(avatar, [] {
        return QStringLiteral("QFrame#DeviceAvatar { background: %1; border-radius: 13px; }")
            .arg(ThemeColorName("#E2F2FF"));
    });
    auto *avatarBox = new QVBoxLayout(avatar);
    avatarBox->setContentsMargins(0, 0, 0, 0);
    avatarBox->addWidget(
        Icons::MakeGlyph(QStringLiteral("monitor"), false, 27, avatar), 0, Qt::AlignCenter);
    identityGrid->addWidget(avatar, 0, 0, Qt::AlignVCenter);
    auto *texts = named<QWidget>("DeviceTexts", identity);
    auto *textStack = new QVBoxLayout(texts);
    textStack->setContentsMargins(0, 0, 0, 0);
    textStack->setSpacing(6);
    // Name, formatted ID, and a third label that starts empty.
    textStack->addWidget(textBlock(shown, texts, 18, 600, false, "DeviceName"));
    textStack->addWidget(
        textBlock(FormatId(QString::fromStdString(id)), texts, 12, 400, true, "DeviceId"));
    textStack->addWidget(textBlock(QString(), texts, 11, 400, true, "DeviceCompactSystem"));
    auto *actions = named<QWidget>("DeviceActions", texts);
    auto *actionStack = new QBoxLayout(QBoxLayout::LeftToRight, actions);
    actionStack->setContentsMargins(0, 0, 0, 0);
    actionStack->setSpacing(6);
    struct Mode
    {
        const char *mode, *icon, *text;
    };
    for (const Mode &m : {Mode {"files", "folder", "Pliki"}, Mode {"chat", "chat", "Czat"}}) {
        auto *button = new QPushButton(actions);
        button->setObjectName(QStringLiteral("DeviceConnect-") + QString::fromLatin1(m.mode));
        button->setIcon(Icons::Icon(QString::fromLatin1(m.icon), false));
        button->setText(t(m.text));
        button->setMinimumHeight(30);
        QFont small = button->font();
        small.setPixelSize(12);
        button->setFont(small);
        // Both buttons are disabled when the computer is not connectable; each click connects in
        // its own mode.
        button->setEnabled(connectable);
        const QString mode = QString::fromLatin1(m.mode);
        connect(button, &QPushButton::clicked, this,
            [this, id, shown, mode] { ConnectAsync(id, "", shown, mode, nullptr); });
        actionStack->addWidget(button);
    }
    actionStack->addStretch(1);
    textStack->addWidget(actions);
    identityGrid->addWidget(texts, 0, 1, Qt::AlignVCenter);
    identityGrid->setColumnStretch(1, 1);
    // The file and chat buttons stand one above the other when their column is narrow.
    texts->installEventFilter(
        new EventHook(texts, [stack = actionStack, texts](QObject *, QEvent *event) {
            // Under 190 pixels the buttons stack vertically; the hook is owned by texts and never
            // consumes the resize.
            if (event->type() == QEvent::Resize)
                stack->setDirection(
                    texts->width() < 190 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
            return false;
        }));
    return identity;
}

// The row's loads, its activity chart and the average session length.
QWidget *MainWindow::rowStatistics(const std::string &id, QWidget *card)
{
    auto *statistics = named<QWidget>("DeviceStatistics", card);
    statistics->setMaximumWidth(720);
    auto *statisticsGrid = new QGridLayout(statistics);
    statisticsGrid->setContentsMargins(0, 0, 0, 0);
    statisticsGrid->setHorizontalSpacing(14);
    auto *metricsPanel = DeviceMetricsPanel(id, statistics);
    statisticsGrid->addWidget(metricsPanel, 0, 0, Qt::AlignVCenter);
    auto *activity = new QWidget(statistics);
    auto *activityStack = new QVBoxLayout(activity);
    activityStack->setContentsMargins(0, 0, 0, 0);
    activityStack->setSpacing(8);
    auto *chart = new UsageChart(activity);
    chart->setObjectName(QStringLiteral("DeviceActivityChart"));
    chart->setFixedHeight(32);
    activityStack->addWidget(chart);
    auto *count = textBlock(QString(), activity, 11, 400, true, "DeviceActivityCount");
    count->setAlignment(Qt::AlignHCenter);
    activityStack->addWidget(count);
    statisticsGrid->addWidget(activity, 0, 1, Qt::AlignVCenter);
    auto *summary = named<QWidget>("DeviceUsageSummary", statistics);
    summary->setFixedWidth(86);
    auto *summaryStack = new QVBoxLayout(summary);
    summaryStack->setContentsMargins(0, 0, 0, 0);
    summaryStack->setSpacing(8);
    summaryStack->addWidget(textBlock(QString(), summary, 15, 500, false, "DeviceAverageTime"));
    summaryStack->addWidget(textBlock(t("Średnio (30 dni)"), summary, 11, 400, true));
    statisticsGrid->addWidget(summary, 0, 2, Qt::AlignVCenter);
    // Extra width is split 11 to 13 between the metrics and the activity chart; the summary keeps
    // its fixed 86 pixels.
    statisticsGrid->setColumnStretch(0, 11);
    statisticsGrid->setColumnStretch(1, 13);
    return statistics;
}

QWidget *MainWindow::DirectoryRow(const Value &contact, bool online, bool paused, bool busy)
{
    const std::string id = TextOf(contact, "id");
    const QString shown = shownName(contact);
    const bool active = online && !paused;
    // Connectable needs an active computer that is either free or busy with a session window of
    // this application.
    const bool connectable = active && (!busy || SessionOf(id));
    auto *card = newCard("DeviceRow", active);
    auto *root = new QGridLayout(card);
    root->setContentsMargins(16, 16, 16, 16);
    root->setHorizontalSpacing(12);
    // At least 116 high with its margins, and never less than its content needs.
    root->setRowMinimumHeight(0, 116 - 32);

    QWidget *identity = rowIdentity(id, shown, connectable, card);
    // The identity's grid and avatar are looked up again so the width step can change them.
    auto *identityGrid = static_cast<QGridLayout *>(identity->layout());
    auto *avatar = identity->findChild<QWidget *>(QStringLiteral("DeviceAvatar"));
    root->addWidget(identity, 0, 0);

    auto *inline_ = named<QWidget>("DeviceInlineTechnical", card);
    auto *inlineBox = new QVBoxLayout(inline_);
    inlineBox->setContentsMargins(0, 0, 0, 0);
    inlineBox->addWidget(DeviceTechnicalPanel(id, inline_));
    // The inline technical panel starts hidden and is shown only in the widest mode.
    inline_->hide();
    root->addWidget(inline_, 0, 1);

    QWidget *statistics = rowStatistics(id, card);
    auto *summary = statistics->findChild<QWidget *>(QStringLiteral("DeviceUsageSummary"));
    root->addWidget(statistics, 0, 2);

    QWidget *status = contactStatus(id, paused, busy, online, false, active, card);
    root->addWidget(status, 0, 3, Qt::AlignVCenter);
    root->addWidget(moreButton(contact, connectable, 24, card), 0, 4, Qt::AlignVCenter);
    AttachContactClick(card, id, shown, connectable);

    // The width decides which columns show; a step runs only when its mode changes.
    auto queued = std::make_shared<bool>(false);
    // -1 matches no mode, so the first step always applies.
    auto applied = std::make_shared<int>(-1);
    auto step = [=] {
        const int width = card->width();
        // The avatar's visibility is set together with the rest, so it is re-read only when the
        // mode changes.
        const int mode = directory::RowMode(width);
        if (mode == *applied)
            return;
        *applied = mode;
        const bool withAvatar = directory::RowAvatarVisible(width);
        avatar->setVisible(withAvatar);
        identityGrid->setHorizontalSpacing(withAvatar ? 12 : 0);
        // Mode 2 shows the inline panel and usage summary with a 220-pixel identity; mode 1 keeps
        // statistics and status with a 210-pixel identity; mode 0 hides them and lets the identity
        // take the stretch.
        inline_->setVisible(mode == 2);
        statistics->setVisible(mode >= 1);
        summary->setVisible(mode == 2);
        status->setVisible(mode >= 1);
        identity->setMinimumWidth(mode == 2 ? 220 : (mode == 1 ? 210 : 0));
        identity->setMaximumWidth(mode == 2 ? 220 : (mode == 1 ? 210 : QWIDGETSIZE_MAX));
        inline_->setFixedWidth(220);
        root->setColumnStretch(0, mode == 0 ? 1 : 0);
        root->setColumnStretch(2, mode == 0 ? 0 : 1);
    };
    // Resizes are collapsed into one step per turn of the event loop.
    card->Resized = [card, queued, step] { queueOnce(card, queued, step); };
    return card;
}

// The tile's footer: its file, chat and preview buttons and its more button.
QWidget *MainWindow::tileFooter(const Value &contact, const std::string &id, const QString &shown,
    bool connectable, QWidget *card)
{
    auto *bar = new QWidget(card);
    auto *footer = new QHBoxLayout(bar);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(6);
    auto *buttons = named<QWidget>("DeviceTileButtons", bar);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(3);
    struct Mode
    {
        const char *icon, *text, *mode;
    };
    for (const Mode &m : {Mode {"files", "Pliki", "files"}, Mode {"chat", "Czat", "chat"},
             Mode {"monitor", "Połącz podgląd", "preview"}}) {
        const QString mode = QString::fromLatin1(m.mode);
        // Each of the three buttons connects in its own mode; the coroutine lambda awaits the
        // connection.
        auto *button = Icons::Button(
            QString::fromLatin1(m.icon), t(m.text),
            [this, id, shown, mode]() -> QCoro::Task<void> {
                co_await ConnectAsync(id, "", shown, mode, nullptr);
            },
            false, buttons);
        button->setObjectName(QStringLiteral("DeviceConnect-") + mode);
        button->setEnabled(connectable);
        buttonRow->addWidget(button);
    }
    footer->addWidget(buttons);
    footer->addStretch(1);
    footer->addWidget(moreButton(contact, connectable, 22, bar));
    return bar;
}

QWidget *MainWindow::Tile(const Value &contact, bool online, bool paused, bool busy)
{
    const std::string id = TextOf(contact, "id");
    const QString shown = shownName(contact);
    const bool active = online && !paused;
    RemoteWindow *open = SessionOf(id);
    // The same rule as a row: active, and either free or busy with this application's own session
    // window.
    const bool connectable = active && (!busy || open);

    auto *card = newCard("DeviceTile", active);
    // A green two-pixel border marks a computer with a session window open here.
    if (open)
        card->SetBorder("#31805A", 2);
    card->setMaximumWidth(420);
    auto *root = new QVBoxLayout(card);
    root->setContentsMargins(15, 15, 15, 15);
    root->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(textBlock(shown, card, 16, 600, false, "DeviceName"), 1);
    QWidget *status = contactStatus(id, paused, busy, online, true, active, card);
    header->addWidget(status, 0, Qt::AlignVCenter);
    root->addLayout(header);

    auto *details = named<QWidget>("DeviceTileDetails", card);
    auto *detailStack = new QVBoxLayout(details);
    detailStack->setContentsMargins(0, 0, 0, 0);
    detailStack->setSpacing(8);
    detailStack->addWidget(DeviceTechnicalPanel(id, details));
    detailStack->addWidget(DeviceMetricsPanel(id, details));
    root->addWidget(details);

    auto *screen = named<QFrame>("DevicePreviewScreen", card);
    screen->setMinimumHeight(155);
    screen->setAutoFillBackground(true);
    QPalette dark = screen->palette();
    dark.setBrush(QPalette::Window, *Appearance::Brush(QStringLiteral("#101820")));
    screen->setPalette(dark);
    // The "dimmed" property lets style sheets dim the preview of an inactive computer.
    screen->setProperty("dimmed", !active);
    auto *screenBox = new QVBoxLayout(screen);
    screenBox->setContentsMargins(0, 0, 0, 0);
    auto *none = new QLabel(t("Brak podglądu"), screen);
    none->setObjectName(QStringLiteral("DevicePreviewMissing"));
    none->setAlignment(Qt::AlignCenter);
    // Light grey on the dark screen in both themes; the sheet's label colour would win over a
    // palette.
    none->setStyleSheet(QStringLiteral("color: #D3D3D3;"));
    screenBox->addWidget(none);
    root->addWidget(screen, 1);

    QWidget *footer = tileFooter(contact, id, shown, connectable, card);
    auto *buttons = footer->findChild<QWidget *>(QStringLiteral("DeviceTileButtons"));
    root->addWidget(footer);
    AttachContactClick(card, id, shown, connectable);

    // The tile fits its parent's width, shedding details when narrow.
    auto queued = std::make_shared<bool>(false);
    auto fit = [card, details, status, screen, buttons] {
        QWidget *parent = card->parentWidget();
        // FitTile gets -1 while the tile has no parent; its result sets the fixed width, which
        // parts show and the minimum heights.
        const directory::TileFit f = directory::FitTile(parent ? parent->width() : -1);
        card->setFixedWidth(f.width);
        details->setVisible(f.details);
        status->setVisible(f.status);
        screen->setMinimumHeight(f.previewMinimum);
        buttons->setVisible(f.buttons);
        card->setMinimumHeight(f.cardMinimum);
    };
    // Fits run after every parent change and parent resize, collapsed to one per turn.
    followParent(card, queued, fit);
    return card;
}

QMenu *MainWindow::DeviceMenu(const Value &contact, bool connectable)
{
    const std::string id = TextOf(contact, "id");
    std::string name = TextOf(contact, "name");
    // The same fallback as shownName.
    if (name.empty())
        name = id;
    const QString shown = QString::fromStdString(name);
    // Parented to the window here; moreButton then reparents it as a popup of its button.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("DeviceMenu"));
    auto item = [&](const char *icon, const char *text, bool enabled, std::function<void()> run) {
        QAction *action = menu->addAction(Icons::Icon(QString::fromLatin1(icon), false), t(text));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, std::move(run));
        return action;
    };
    item("info", "Informacje o komputerze", true,
        [this, id, shown] { ShowDeviceDetails(id, shown); });
    struct Mode
    {
        const char *icon, *text, *mode;
    };
    for (const Mode &m : {Mode {"folder", "Pliki", "files"}, Mode {"chat", "Czat", "chat"},
             Mode {"monitor", "Połącz podgląd", "preview"}}) {
        const QString mode = QString::fromLatin1(m.mode);
        // The connect items stay in the menu but are disabled when the computer is not
        // connectable.
        item(m.icon, m.text, connectable,
            [this, id, shown, mode] { ConnectAsync(id, "", shown, mode, nullptr); });
    }
    QMenu *move = GroupMoveMenu(id, menu);
    menu->addMenu(move);
    // Only the admin role gets the edit and remove items.
    if (m_role == "admin") {
        item("edit", "Edytuj komputer", true, [this, contact] { EditContactAsync(contact); });
        item("trash", "Usuń komputer", true, [this, id, shown] { RemoveContactAsync(id, shown); });
    }
    return menu;
}

void MainWindow::AttachContactClick(QWidget *card, std::string id, QString name, bool connectable)
{
    // Only connectable cards get the hand cursor and the click that opens the remote desktop;
    // m_swallowClick, read at release time, can stop that open.
    if (connectable) {
        card->setCursor(Qt::PointingHandCursor);
        auto *click = new CardClick(
            card, [this] { return m_swallowClick; },
            [this, id, name] { ConnectAsync(id, "", name, QStringLiteral("desktop"), nullptr); });
        card->installEventFilter(click);
    }
    // Installed last so that its press hook runs first: the click's takes the press.
    AttachComputerDrag(card, id);
}

} // namespace desktop
