/*
 * Keeps the list of recently used device ids in desktop preferences and offers it as a dropdown
 * under an id entry box. RecentConnections strips whitespace from ids, keeps only valid, distinct
 * ones, at most ten, newest first, and saves on every change. RecentIdPicker filters the box's
 * events: focus or a click opens the full list, typing opens it filtered by prefix, the arrow keys
 * move a highlight, and Return writes the chosen id back in grouped form. Each Open rebuilds all
 * rows, and a row's remove button deletes that id and rebuilds the list.
 */
#include "desktop/main/recent_connections.h"

#include "desktop/look/icons.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/device_id.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

bool RecentConnections::IsDeviceId(const QString &id)
{
    return base::IsDeviceId(id.toStdString());
}

namespace {

// Splits an id into four characters, four more and the rest with spaces, e.g. "123456789" becomes
// "1234 5678 9".
QString grouped(const QString &id)
{
    return id.left(4) + QLatin1Char(' ') + id.mid(4, 4) + QLatin1Char(' ') + id.mid(8);
}

// Replaces the stored list as a whole and saves at once.
void store(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &id : list)
        out.push_back(id.toStdString());
    DesktopPreferences::Current().RecentConnections = std::move(out);
    DesktopPreferences::Save();
}

} // namespace

// Drops every whitespace character, so the grouped "1234 5678 9" becomes "123456789" again and
// matches the stored form.
QString RecentConnections::Normalize(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!c.isSpace())
            out.append(c);
    }
    return out;
}

// Keeps input order, so the first occurrence of an id wins. Invalid entries are skipped and do not
// count toward the ten.
QStringList RecentConnections::Clean(const QStringList &list)
{
    QStringList out;
    for (const QString &entry : list) {
        const QString id = Normalize(entry);
        if (!IsDeviceId(id) || out.contains(id))
            continue;
        out << id;
        if (out.size() == 10)
            break;
    }
    return out;
}

QStringList RecentConnections::List()
{
    QStringList stored;
    // A missing preference gives an empty list.
    if (const auto &list = DesktopPreferences::Current().RecentConnections) {
        for (const std::string &id : *list)
            stored << QString::fromStdString(id);
    }
    return Clean(stored);
}

void RecentConnections::Remember(const QString &id)
{
    const QString normal = Normalize(id);
    if (!IsDeviceId(normal))
        return;
    // Prepending and then cleaning moves an existing copy to the front and drops whatever falls
    // past ten, e.g. remembering B in [A, B, C] gives [B, A, C].
    store(Clean(QStringList {normal} + List()));
}

void RecentConnections::Remove(const QString &id)
{
    const QString normal = Normalize(id);
    QStringList list = List();
    // Removal compares normalized ids, the same form List returns.
    list.removeAll(normal);
    store(Clean(list));
}

RecentIdPicker::RecentIdPicker(QLineEdit *box, QFrame *popup, NameFunction names)
    : QObject(box)
    , m_box(box)
    , m_popup(popup)
    , m_names(std::move(names))
{
    // A tool window that never activates, so the box keeps the focus and the keys.
    m_popup->setParent(
        box->window(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    m_popup->setAttribute(Qt::WA_ShowWithoutActivating);
    m_popup->setFocusPolicy(Qt::NoFocus);
    m_popup->setStyleSheet(
        QStringLiteral("QFrame#RecentIdsPopup { background: #FFFFFF; border: 1px solid #CFDCE7;"
                       " border-radius: 10px; }"));
    m_items = new QVBoxLayout(m_popup);
    m_items->setContentsMargins(5, 5, 5, 5);
    m_items->setSpacing(2);
    m_popup->hide();
    m_box->installEventFilter(this);
    connect(m_box, &QLineEdit::textEdited, this, &RecentIdPicker::textChanged);
}

bool RecentIdPicker::IsOpen() const
{
    return m_popup->isVisible();
}

void RecentIdPicker::Close()
{
    m_popup->hide();
}

// The width is at least 180 or the box's width, at most 480. The height allows 320 plus the
// 5-pixel margins above and below. The popup is a separate window, so it is placed in global
// coordinates just under the box.
void RecentIdPicker::place()
{
    const int width = std::max(180, m_box->width());
    m_popup->setMinimumWidth(width);
    m_popup->setMaximumWidth(480);
    m_popup->setMaximumHeight(320 + 10);
    m_popup->adjustSize();
    m_popup->move(m_box->mapToGlobal(QPoint(0, m_box->height())));
}

// With filter on, only ids starting with the normalized box text stay. The popup is shown only
// when entries remain and the box has focus; otherwise it is hidden.
void RecentIdPicker::Open(bool filter)
{
    QStringList entries = RecentConnections::List();
    if (filter) {
        const QString typed = RecentConnections::Normalize(m_box->text());
        QStringList kept;
        for (const QString &id : entries) {
            if (id.startsWith(typed))
                kept << id;
        }
        entries = kept;
    }
    // The old highlight index would point into the previous list, so it is cleared.
    m_selected = -1;
    // A row's own remove button may be what rebuilds the list: detach it now, delete it later.
    for (QWidget *row : m_rows) {
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
    }
    m_rows.clear();
    m_entries = entries;
    for (int i = 0; i < entries.size(); ++i) {
        const QString id = entries[i];
        QString label = grouped(id);
        // The optional name function can add a label after the grouped id.
        const QString name = m_names ? m_names(id) : QString();
        if (!name.isEmpty())
            label += QStringLiteral(" · ") + name;
        auto *row = new QWidget(m_popup);
        row->setObjectName(QStringLiteral("RecentIdRow"));
        row->setFixedHeight(44);
        auto *grid = new QGridLayout(row);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
        auto *choose = new QPushButton(label, row);
        choose->setObjectName(QStringLiteral("RecentIdChoose"));
        choose->setFocusPolicy(Qt::NoFocus);
        choose->setFlat(true);
        choose->setFixedHeight(44);
        choose->setStyleSheet(QStringLiteral("text-align: left; padding: 0 12px; border: 0;"));
        // The row's index is captured; Choose checks it against m_entries.
        connect(choose, &QPushButton::clicked, this, [this, i] { Choose(i); });
        auto *remove = new QPushButton(row);
        remove->setObjectName(QStringLiteral("RecentIdRemove"));
        remove->setFocusPolicy(Qt::NoFocus);
        remove->setFlat(true);
        remove->setFixedSize(44, 44);
        remove->setIcon(Icons::Icon(QStringLiteral("close"), false));
        remove->setIconSize(QSize(16, 16));
        const QString tip = UiText::Get(QStringLiteral("Usuń z ostatnich"));
        remove->setToolTip(tip);
        remove->setAccessibleName(tip + QLatin1Char(' ') + label);
        connect(remove, &QPushButton::clicked, this, [this, id, filter] {
            RecentConnections::Remove(id);
            Open(filter);
        });
        grid->addWidget(choose, 0, 0);
        grid->addWidget(remove, 0, 1);
        grid->setColumnStretch(0, 1);
        m_items->addWidget(row);
        m_rows.push_back(row);
    }
    paintSelection();
    if (!m_entries.isEmpty() && m_box->hasFocus()) {
        place();
        m_popup->show();
    } else {
        m_popup->hide();
    }
}

// Writes the grouped form of the chosen id into the box, hides the popup and puts the cursor at
// the end. An index out of range does nothing.
void RecentIdPicker::Choose(int index)
{
    if (index < 0 || index >= m_entries.size())
        return;
    const QString text = grouped(m_entries[index]);
    m_lastChosen = text;
    m_box->setText(text);
    m_popup->hide();
    m_box->setCursorPosition(int(text.size()));
    // setText does not raise textEdited; the connect card hears textChanged.
    m_lastChosen.reset();
}

// Text equal to the id just chosen only closes the popup. Any other edit reopens the list filtered
// by what was typed.
void RecentIdPicker::textChanged(const QString &text)
{
    if (m_lastChosen && *m_lastChosen == text) {
        m_lastChosen.reset();
        m_popup->hide();
        return;
    }
    m_lastChosen.reset();
    Open(true);
}

void RecentIdPicker::paintSelection()
{
    for (int i = 0; i < int(m_rows.size()); ++i) {
        m_rows[size_t(i)]->setStyleSheet(i == m_selected
                ? QStringLiteral("QWidget#RecentIdRow { background: #E2F2FF; }")
                : QStringLiteral("QWidget#RecentIdRow { background: #FFFFFF; }"));
    }
}

// Up and Down open the list if closed and cycle the highlight with wraparound. With three entries
// and none selected, Down selects 0 and Up selects 2; Down from 2 returns to 0. Returning true
// keeps the key from the box.
bool RecentIdPicker::keyDown(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!IsOpen())
            Open(false);
        if (!IsOpen() || m_entries.isEmpty())
            return false;
        const int n = int(m_entries.size());
        if (key == Qt::Key_Down)
            m_selected = m_selected < 0 ? 0 : (m_selected + 1) % n;
        else
            m_selected = m_selected < 0 ? n - 1 : (m_selected - 1 + n) % n;
        paintSelection();
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return without a highlighted row closes the popup and passes the key on to the box.
        if (IsOpen() && m_selected >= 0) {
            Choose(m_selected);
            return true;
        }
        m_popup->hide();
        return false;
    case Qt::Key_Escape:
        if (IsOpen()) {
            m_popup->hide();
            return true;
        }
        return false;
    case Qt::Key_Tab:
        m_popup->hide();
        return false;
    default:
        return false;
    }
}

bool RecentIdPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_box)
        return false;
    switch (event->type()) {
    case QEvent::FocusIn:
        Open(false);
        break;
    case QEvent::MouseButtonRelease:
        Open(false);
        break;
    case QEvent::FocusOut:
        m_popup->hide();
        break;
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        // A key with any modifier other than keypad passes through untouched, so shortcuts such as
        // Ctrl+A still reach the box.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        return keyDown(key->key());
    }
    default:
        break;
    }
    return false;
}

} // namespace desktop
