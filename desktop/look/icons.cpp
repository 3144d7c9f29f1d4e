/*
 * Draws the named line icons from a built-in table of SVG path data. A name is looked up in a hash
 * built once from the table, and an unknown one falls back to a right arrow. renderer turns the
 * path, the chosen stroke colour and the width into a small SVG document, and caches one
 * QSvgRenderer per name and colour. paintIcon renders into the centred square of any rectangle and
 * dims disabled icons. The Glyph widget and the QIcon engine both go through paintIcon, so
 * buttons, labels and bare glyphs draw alike.
 */
#include "desktop/look/icons.h"

#include "desktop/look/appearance.h"
#include "desktop/shell/ui_text.h"

#include <QHBoxLayout>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>

#include <memory>

namespace desktop {
namespace {

// One table entry; name and data point at string literals that live for the whole run.
struct IconPath
{
    const char *name;
    const char *data;
    // A light-theme colour text that the stroke follows through the theme, and the stroke's
    // width; the others draw the fixed icon colour at the usual width.
    const char *themeStroke = nullptr;
    double width = 1.7;
};

// Drawn within 24 x 24 and stroked, never filled.
constexpr IconPath kIcons[] = {
    {"chevron-right", "M9 5l7 7-7 7"},
    {"chevron-left", "M15 5l-7 7 7 7"},
    {"chevron-up", "M5 15l7-7 7 7"},
    {"chevron-down", "M5 9l7 7 7-7"},
    {"collapse", "M8 14l4-4 4 4"},
    {"expand", "M8 10l4 4 4-4"},
    {"android-home", "M12 4a8 8 0 1 0 0 16a8 8 0 1 0 0-16z"},
    {"session-chat", "M4 5h16v11h-9l-4 4v-4H4z"},
    {"chat",
        "M12 4c4.7 0 8.5 3.1 8.5 7s-3.8 7-8.5 7c-1 0-2-.1-2.9-.4L5 20l1.1-3.6C4.5 15.1 3.5 "
        "13.2 3.5 11c0-3.9 3.8-7 8.5-7zM8.5 9.5h7M8.5 12.5h5"},
    {"fullscreen", "M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"},
    {"disconnect", "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM9 9l6 6M15 9l-6 6"},
    {"theme-auto", "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 3v18M12 8l5-4M12 13l8-6M12 18l8-6"},
    {"minimize", "M5 12h14"},
    {"maximize", "M6 6h12v12H6z"},
    {"keyboard", "M3 6h18v12H3zM7 10h.01M11 10h.01M15 10h.01M19 10h.01M7 14h10"},
    {"settings", "M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M16 4v4M10 10v4M18 16v4"},
    {"monitor", "M3 4h18v12H3zM9 20h6M12 16v4"},
    {"eye", "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z"},
    {"eye-off",
        "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 "
        "0-6zM3 3l18 18"},
    {"actions", "M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16"},
    {"lock", "M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4"},
    {"info", "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 11v6M12 7.5h.01"},
    {"help",
        "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 "
        "1.6V14M12 17.5h.01"},
    {"cut",
        "M6 4a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM6 14a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM8.5 8.5L20 "
        "20M8.5 15.5L20 4"},
    {"refresh", "M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5"},
    {"logout", "M10 4H5v16h5M14 8l4 4-4 4M18 12H9"},
    {"login", "M14 4h5v16h-5M10 8l4 4-4 4M14 12H4"},
    {"parent", "M12 20V5M6 11l6-6 6 6"},
    {"upload", "M4 15v5h16v-5M12 16V4M7 9l5-5 5 5"},
    {"download", "M4 15v5h16v-5M12 4v12M7 11l5 5 5-5"},
    {"folder", "M3 6h6l2 2h10v11H3z"},
    {"folder-plus", "M3 6h6l2 2h10v11H3zM12 11v5M9.5 13.5h5"},
    {"file", "M6 3h8l5 5v13H6zM14 3v5h5"},
    {"files", "M4 8h14M14 4l4 4-4 4M20 16H6M10 12l-4 4 4 4"},
    {"archive", "M3 4h18v4H3zM5 8v12h14V8M10 12h4"},
    {"trash", "M4 6h16M9 6V4h6v2M6 6l1 14h10l1-14M10 10v6M14 10v6"},
    {"stats", "M3 3h18v18H3zM8 16v-4M12 16V8M16 16v-6"},
    {"paste", "M9 4h6v3H9zM7 5H5v16h14V5h-2"},
    {"close", "M6 6l12 12M18 6L6 18"},
    {"user", "M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4 21c0-4 3.6-7 8-7s8 3 8 7"},
    {"team",
        "M9 5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7zM2 20c0-3.5 3.1-6 7-6s7 2.5 7 6M16 "
        "5.3a3.5 3.5 0 0 1 0 6.4M18 14.3c2.4.7 4 2.8 4 5.7"},
    {"plus", "M12 5v14M5 12h14"},
    {"moon", "M20 14.5A8.5 8.5 0 1 1 9.5 4a7 7 0 0 0 10.5 10.5z"},
    {"sun",
        "M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 "
        "1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"},
    {"edit", "M4 20h4L19 9l-4-4L4 16zM13 7l4 4"},
    {"dice",
        "M7 3h10a4 4 0 0 1 4 4v10a4 4 0 0 1-4 4H7a4 4 0 0 1-4-4V7a4 4 0 0 1 4-4zM8 "
        "8h.01M16 8h.01M12 12h.01M8 16h.01M16 16h.01"},
    {"copy", "M9 9h11v11H9zM5 15H4V4h11v1"},
    // The main window's own line icons.
    {"MonitorIcon", "M2,3 L22,3 L22,17 L2,17 Z M8,21 L16,21 M12,17 L12,21"},
    {"SupportIcon",
        "M3,4 L21,4 L21,17 L3,17 Z M8,21 L16,21 M12,17 L12,21 M8,8 L5,10 L8,12 M16,8 L19,10 "
        "L16,12"},
    {"UserIcon", "M16,7 A4,4 0 1 1 8,7 A4,4 0 1 1 16,7 M4,22 L4,19 C4,12 20,12 20,19 L20,22"},
    {"SettingsIcon",
        "M8.94,4.61 L10.34,4.17 L9.82,1.73 L14.18,1.73 L13.66,4.17 L15.06,4.61 L15.06,4.61 "
        "L16.36,5.29 L17.72,3.19 L20.81,6.28 L18.71,7.64 L19.39,8.94 L19.39,8.94 L19.83,10.34 "
        "L22.27,9.82 L22.27,14.18 L19.83,13.66 L19.39,15.06 L19.39,15.06 L18.71,16.36 "
        "L20.81,17.72 L17.72,20.81 L16.36,18.71 L15.06,19.39 L15.06,19.39 L13.66,19.83 "
        "L14.18,22.27 L9.82,22.27 L10.34,19.83 L8.94,19.39 L8.94,19.39 L7.64,18.71 L6.28,20.81 "
        "L3.19,17.72 L5.29,16.36 L4.61,15.06 L4.61,15.06 L4.17,13.66 L1.73,14.18 L1.73,9.82 "
        "L4.17,10.34 L4.61,8.94 L4.61,8.94 L5.29,7.64 L3.19,6.28 L6.28,3.19 L7.64,5.29 "
        "L8.94,4.61 Z M15.3,12 A3.3,3.3 0 1 1 8.7,12 A3.3,3.3 0 1 1 15.3,12",
        "#294A66", 1.6},
    {"CopyIcon", "M8,8 L21,8 L21,21 L8,21 Z M16,8 L16,3 L3,3 L3,16 L8,16"},
    {"RefreshIcon", "M20,8 A9,9 0 1 0 21,15 M20,3 L20,9 L14,9"},
    {"EditIcon", "M3,16 L3,21 L8,21 L21,8 L16,3 Z M13,6 L18,11"},
    {"BackIcon", "M15,5 L8,12 L15,19 M8,12 L21,12", "#294A66", 1.8},
};

constexpr const char *kDefaultArrow = "M5 12h14M13 6l6 6-6 6";

const QHash<QString, const IconPath *> &iconTable()
{
    // Built on the first call and shared after that. Names map to pointers into kIcons; a repeated
    // name would keep its last entry, since QHash::insert replaces.
    static const QHash<QString, const IconPath *> table = [] {
        QHash<QString, const IconPath *> t;
        for (const auto &icon : kIcons)
            t.insert(QString::fromLatin1(icon.name), &icon);
        return t;
    }();
    return table;
}

// Glyph colour: fixed, the same in both themes.
constexpr const char *kStroke = "#0076C8";
// The fallback for unknown names; its empty name is not in kIcons.
constexpr IconPath kDefaultArrowPath {"", kDefaultArrow};

std::shared_ptr<QSvgRenderer> renderer(const QString &name, bool white)
{
    // An unknown name gets the fallback arrow but still keys the cache below under its own name.
    const IconPath *icon = iconTable().value(name, &kDefaultArrowPath);
    // A theme stroke is read now, so that an icon painted after a theme switch takes the new
    // colour; each colour keeps its own renderer.
    QString colour = QString::fromLatin1(kStroke);
    // White wins over a theme stroke, so a white Back icon is white in both themes.
    if (white)
        colour = QStringLiteral("#ffffff");
    else if (icon->themeStroke)
        colour = Appearance::Brush(QString::fromLatin1(icon->themeStroke))->color().name();
    // Holds one renderer per name and colour and is never emptied; SettingsIcon painted in both
    // themes leaves at most two entries, one per resolved colour.
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    const QString key = name + QLatin1Char('|') + colour;
    auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    // The first arg fills %1 and %2 with the path and the colour, and the second puts the width
    // into the remaining %3; for example, 1.7 gives stroke-width="1.7".
    const QString svg = QStringLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" "
        "viewBox=\"0 0 24 24\"><path d=\"%1\" fill=\"none\" stroke=\"%2\" "
        "stroke-width=\"%3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>")
                            .arg(QString::fromLatin1(icon->data), colour)
                            .arg(icon->width);
    auto r = std::make_shared<QSvgRenderer>(svg.toUtf8());
    cache.insert(key, r);
    return r;
}

// The square of side min(width, height), centred.
QRectF centredSquare(const QRectF &rect)
{
    // Example: a 40 x 20 rectangle at the origin gives side 20 and the square (10, 0, 20, 20), so
    // the icon keeps its aspect ratio.
    const qreal side = std::min(rect.width(), rect.height());
    return QRectF(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
}

void paintIcon(QPainter &painter, const QRectF &rect, const QString &name, bool white, bool enabled)
{
    // save and restore keep the antialiasing hint and the lowered opacity from reaching the
    // caller's later painting.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplying keeps any opacity already set: under 0.5, a disabled icon draws at 0.175.
    if (!enabled)
        painter.setOpacity(painter.opacity() * 0.35);
    renderer(name, white)->render(&painter, centredSquare(rect));
    painter.restore();
}

class GlyphIconEngine final : public QIconEngine
{
public:
    GlyphIconEngine(QString name, bool white)
        : m_name(std::move(name))
        , m_white(white)
    { }
    // The icon state (on or off) is ignored; only the Disabled mode changes the drawing.
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        paintIcon(*painter, rect, m_name, m_white, mode != QIcon::Disabled);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // A new pixmap's contents are undefined, so it is cleared to transparent before the icon
        // is drawn on it.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }
    // QIcon calls clone when it detaches a copy; the copy draws the same name in the same colour.
    QIconEngine *clone() const override { return new GlyphIconEngine(m_name, m_white); }

private:
    QString m_name;
    bool m_white;
};

} // namespace

Glyph::Glyph(const QString &name, bool white, int size, QWidget *parent)
    : QWidget(parent)
    , m_name(name)
    , m_white(white)
{
    // The widget is square so the centred square fills it, and translucent so only the strokes
    // cover what lies behind.
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Glyph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintIcon(painter, rect(), m_name, m_white, isEnabled());
}

QString Icons::Data(const QString &name)
{
    // Uses the same lookup as renderer, so Data and the drawn icon agree for any name.
    return QString::fromLatin1(iconTable().value(name, &kDefaultArrowPath)->data);
}

const QStringList &Icons::Names()
{
    // The list follows the order of kIcons and is built once; the empty fallback name is not in
    // it.
    static const QStringList names = [] {
        QStringList n;
        for (const auto &icon : kIcons)
            n << QString::fromLatin1(icon.name);
        return n;
    }();
    return names;
}

QIcon Icons::Icon(const QString &name, bool white)
{
    // Each call makes a new engine, which the QIcon owns.
    return QIcon(new GlyphIconEngine(name, white));
}

Glyph *Icons::MakeGlyph(const QString &name, bool white, int size, QWidget *parent)
{
    return new Glyph(name, white, size, parent);
}

QPushButton *Icons::Button(
    const QString &name, const QString &tip, Action action, bool primary, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    // A primary button shows the white form of the icon.
    button->setIcon(Icon(name, primary));
    button->setIconSize(QSize(20, 20));
    QStringList classes {QStringLiteral("icon")};
    if (primary)
        classes << QStringLiteral("primary");
    // Style sheets match on this class list.
    button->setProperty("class", classes);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    // The returned task is dropped, so the handler returns before the action finishes, and an
    // empty action makes the click do nothing. The button is the connection's context, so the
    // handler goes away with it.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

QWidget *Icons::Label(const QString &name, const QString &text, bool white, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    layout->addWidget(MakeGlyph(name, white, 19, row), 0, Qt::AlignVCenter);
    auto *label = new QLabel(text, row);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    // The row lets mouse events through, so inside Disconnect the clicks reach the button beneath
    // it.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    return row;
}

QPushButton *Icons::Disconnect(Action action, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    auto *layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(
        Label(QStringLiteral("close"), UiText::Get(QStringLiteral("Rozłącz")), false, button), 0,
        Qt::AlignCenter);
    // The minimum width is the row's width plus 32 spare pixels; for example, a row hint of 90
    // gives 122.
    button->setMinimumWidth(layout->sizeHint().width() + 32);
    button->setProperty("class", QStringList {QStringLiteral("neutralDisconnect")});
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

} // namespace desktop
