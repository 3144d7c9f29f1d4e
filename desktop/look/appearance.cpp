/*
 * Keeps the process-wide theme state: a light-to-dark colour map, caches of shared solid and
 * gradient brushes, the published resource table, the chosen theme and the change listeners. Code
 * asks Brush or Surface for a brush once and keeps the pointer; Refresh works out light or dark
 * from the choice or the system theme, then recolours those same brush objects in place, applies
 * the style sheet again and calls every live listener. Initialize must run first with an
 * application object, or Select stores the choice without recolouring anything. The platform
 * system theme reports flips of the system palette back into Refresh.
 */
#include "desktop/look/appearance.h"

#include "desktop/look/app_styles.h"
#include "desktop/shell/desktop_preferences.h"

#include <QApplication>
#include <QEvent>
#include <QLinearGradient>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <utility>

namespace desktop {
namespace {

struct DarkEntry
{
    const char *light;
    const char *dark;
};

// Light colour text to its dark counterpart, in the order the resources are published.
constexpr DarkEntry kDarkMap[] = {
    {"#F3F6FA", "#111C28"},
    {"#FFFFFF", "#1B2A39"},
    {"#20364B", "#E3EBF3"},
    {"#294A66", "#AFCCE3"},
    {"#49708B", "#9CB8CF"},
    {"#CFDCE7", "#395169"},
    {"#DBE4EC", "#344C63"},
    {"#657A8D", "#A3B6C8"},
    {"#F4F7FB", "#172635"},
    {"#E0E9F1", "#344C63"},
    {"#E5EDF5", "#253B4F"},
    {"#E9F2FA", "#203B52"},
    {"#E2F2FF", "#203B52"},
    {"#EEF7FF", "#203B52"},
    {"#B7D2E8", "#4D7597"},
    {"#E4F0F9", "#284962"},
    {"#D7E9F7", "#2B506D"},
    {"#005C9E", "#A4D7FF"},
    {"#0068AE", "#8CCAFF"},
    {"#E5EFF8", "#21435D"},
    {"#E7F3EB", "#1B4034"},
    {"#247044", "#7BD0A6"},
    {"#EAF0F5", "#142230"},
    {"#F0F5F9", "#24384B"},
    {"#D7E2EB", "#405A70"},
    {"#758595", "#9AB0C3"},
    {"#8293A2", "#9DB2C6"},
    {"#D6E4EF", "#3B5064"},
    {"#EAF3F6FA", "#E51B2A39"},
    {"#CFF3F6FA", "#CF111C28"},
    {"#CFFFFFFF", "#CF1B2A39"},
    {"#0A3C60", "#092F4D"},
    {"#134B72", "#103C5C"},
    {"#124D73", "#103C5C"},
    {"#185782", "#205B80"},
    {"#245D81", "#245D81"},
    {"#356888", "#356888"},
    {"#104A72", "#104A72"},
};

struct SurfaceColours
{
    const char *lightTop;
    const char *lightBottom;
    const char *darkTop;
    const char *darkBottom;
};

// Any name other than the three checked here, "Card" included, gets the last set of colours.
SurfaceColours surfaceColours(const QString &name)
{
    if (name == QLatin1String("Sidebar"))
        return {"#103F63", "#173752", "#102D45", "#142638"};
    if (name == QLatin1String("Background"))
        return {"#F2F5FA", "#E9EFF6", "#14202C", "#192735"};
    if (name == QLatin1String("Muted"))
        return {"#EDF2F7", "#E7EDF4", "#1B2A39", "#203140"};
    return {"#FFFFFF", "#F5F8FC", "#223343", "#1D2D3D"};
}

constexpr const char *kPublishedSurfaces[] = {"Background", "Sidebar", "Card", "Muted"};

// The toolkit's own backgrounds of text and combo boxes that follow "#F4F7FB".
constexpr const char *kControlResources[] = {"TextControlBackgroundPointerOver",
    "TextControlBackgroundFocused", "TextControlBackgroundDisabled",
    "ComboBoxBackgroundPointerOver", "ComboBoxBackgroundPressed", "ComboBoxBackgroundUnfocused",
    "ComboBoxBackgroundDisabled", "ComboBoxDropDownBackground"};

struct Listener
{
    QPointer<QObject> owner;
    std::function<void()> changed;
};

// Every brush lives behind a shared_ptr, so its address stays fixed when a hash grows; the raw
// pointers in resources and those handed to callers depend on that.
struct State
{
    QHash<QString, QString> darkMap; // upper-case light text -> dark text
    QHash<QString, std::shared_ptr<QBrush>> brushes; // upper-case colour text
    QHash<QString, std::shared_ptr<QBrush>> surfaces; // exact name
    QHash<QString, QBrush *> resources;
    // Keeps the table's order, which the hash loses.
    std::vector<QString> mapKeys;
    std::unique_ptr<SystemTheme> system;
    QApplication *app = nullptr;
    QString requested; // "dark", "light" or anything else: follow the system
    bool dark = false;
    std::vector<Listener> listeners;
    std::unique_ptr<QObject> styleHelper;

    State()
    {
        for (const auto &entry : kDarkMap) {
            darkMap.insert(QString::fromLatin1(entry.light), QString::fromLatin1(entry.dark));
            mapKeys.push_back(QString::fromLatin1(entry.light));
        }
    }
};

State &state()
{
    // Built on first use and kept for the whole process.
    static State s;
    return s;
}

QColor parseColour(const QString &text)
{
    // Eight digits are alpha first, as QColor reads them.
    if (!text.startsWith(QLatin1Char('#')) || (text.size() != 7 && text.size() != 9))
        return {};
    QColor colour = QColor::fromString(text);
    if (!colour.isValid())
        return {};
    // Any alpha in the text is dropped, so every resolved colour is opaque.
    colour.setAlpha(255);
    return colour;
}

class PlatformSystemTheme final : public SystemTheme, public QObject
{
public:
    explicit PlatformSystemTheme(QApplication *app)
        : m_app(app)
    {
        if (m_app)
            m_app->installEventFilter(this);
    }

    bool IsDark() const override
    {
        if (!m_app)
            return false;
        // Qt of this generation cannot ask for the colour scheme; the platform's palette tells
        // it: a dark window background means a dark system theme. The theme's own palette goes
        // to the widget classes (AppStyles::Apply), so this one stays the system's.
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
        if (!window.isValid() || !text.isValid())
            return false;
        // Light text on a darker window means dark: a window with lightness 30 and text with
        // lightness 220 gives true.
        return window.lightness() < text.lightness();
    }

    void SetChanged(std::function<void()> changed) override { m_changed = std::move(changed); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_app
            && (event->type() == QEvent::ApplicationPaletteChange
                || event->type() == QEvent::ThemeChange)
            && m_changed) {
            const bool dark = IsDark();
            // Palette and theme events can come in bursts; the listener runs only when the answer
            // actually flips.
            if (dark != m_lastDark) {
                m_lastDark = dark;
                m_changed();
            }
        }
        // Only watches, so every event still reaches the application.
        return false;
    }

private:
    QApplication *m_app;
    std::function<void()> m_changed;
    // Initialised after m_app because it is declared after it, so IsDark already sees the
    // application here.
    bool m_lastDark = IsDark();
};

} // namespace

std::unique_ptr<SystemTheme> MakePlatformSystemTheme(QApplication *app)
{
    return std::make_unique<PlatformSystemTheme>(app);
}

QColor Appearance::Resolve(const QString &text)
{
    State &s = state();
    if (s.dark) {
        // In dark mode a text missing from the map falls through and keeps its light colour.
        auto dark = s.darkMap.constFind(text.toUpper());
        if (dark != s.darkMap.constEnd())
            return parseColour(*dark);
    }
    return parseColour(text);
}

QBrush *Appearance::Brush(const QString &text)
{
    State &s = state();
    const QString key = text.toUpper();
    auto found = s.brushes.constFind(key);
    if (found != s.brushes.constEnd())
        return found->get();
    // The key is already upper case, so "#f3f6fa" and "#F3F6FA" share one brush.
    auto brush = std::make_shared<QBrush>(Resolve(key), Qt::SolidPattern);
    s.brushes.insert(key, brush);
    return brush.get();
}

QBrush *Appearance::Surface(const QString &name)
{
    State &s = state();
    auto found = s.surfaces.constFind(name);
    if (found != s.surfaces.constEnd())
        return found->get();
    auto brush = std::make_shared<QBrush>(Qt::white);
    // The white brush is replaced at once by the surface's gradient for the current mode.
    UpdateSurface(name, *brush);
    s.surfaces.insert(name, brush);
    return brush.get();
}

void Appearance::UpdateSurface(const QString &name, QBrush &brush)
{
    const SurfaceColours colours = surfaceColours(name);
    const bool dark = state().dark;
    // In bounding-box mode the gradient runs from the top-left to the bottom-right corner of
    // whatever area is painted, whatever its size.
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, QColor::fromString(dark ? colours.darkTop : colours.lightTop));
    gradient.setColorAt(1, QColor::fromString(dark ? colours.darkBottom : colours.lightBottom));
    // Assigns into the existing brush object, so pointers already handed out see the new gradient.
    brush = QBrush(gradient);
}

void Appearance::ConfigureWindow(QWidget *window)
{
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    // The style sheet paints the "Card" surface on windows so marked, over "#F3F6FA".
    window->setProperty("surface", QStringLiteral("Card"));
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setBrush(QPalette::Window, *Brush(QStringLiteral("#F3F6FA")));
    window->setPalette(palette);
}

void Appearance::Initialize(QApplication *app, std::unique_ptr<SystemTheme> system)
{
    State &s = state();
    for (const QString &key : s.mapKeys)
        s.resources.insert(QStringLiteral("Color") + key.mid(1), Brush(key));
    for (const char *name : kPublishedSurfaces) {
        const QString surface = QString::fromLatin1(name);
        s.resources.insert(QStringLiteral("Surface") + surface, Surface(surface));
    }
    for (const char *name : kControlResources)
        s.resources.insert(QString::fromLatin1(name), Brush(QStringLiteral("#F4F7FB")));

    s.app = app;
    if (!app)
        return;
    // The helper comes first so that the font and palette handling are in place before Select's
    // Refresh applies the sheet.
    s.styleHelper = AppStyles::MakeHelper(app);
    s.system = system ? std::move(system) : MakePlatformSystemTheme(app);
    // An "auto" choice is re-evaluated whenever the system theme flips.
    s.system->SetChanged([] { Refresh(); });
    const auto theme = DesktopPreferences::Current().Theme;
    // Select also writes the loaded value back to the preferences and saves them.
    Select(QString::fromStdString(theme.value_or("auto")));
}

void Appearance::Select(const QString &theme)
{
    DesktopPreferences::Current().Theme = theme.toStdString();
    DesktopPreferences::Save();
    State &s = state();
    s.requested = theme;
    // Without an application the choice is only stored; Initialize with an application applies it
    // later.
    if (!s.app)
        return;
    Refresh();
}

QString Appearance::Choice()
{
    const State &s = state();
    // requested stays null until Select or Initialize runs, so the saved preference answers until
    // then.
    const QString theme = s.requested.isNull()
        ? QString::fromStdString(DesktopPreferences::Current().Theme.value_or("auto"))
        : s.requested;
    // The comparison is case-sensitive: "Dark" counts as "auto".
    return theme == QLatin1String("dark") || theme == QLatin1String("light")
        ? theme
        : QStringLiteral("auto");
}

void Appearance::Refresh()
{
    State &s = state();
    // Any other value, including an empty one, follows the system; without a system theme that
    // means light.
    if (s.requested == QLatin1String("dark"))
        s.dark = true;
    else if (s.requested == QLatin1String("light"))
        s.dark = false;
    else
        s.dark = s.system && s.system->IsDark();

    for (auto it = s.brushes.begin(); it != s.brushes.end(); ++it)
        (*it)->setColor(Resolve(it.key()));
    for (auto it = s.surfaces.begin(); it != s.surfaces.end(); ++it)
        UpdateSurface(it.key(), **it);

    if (s.app)
        AppStyles::Apply(s.app);

    // Drops listeners whose owner has been destroyed; QPointer turns null then.
    std::erase_if(s.listeners, [](const Listener &l) { return l.owner.isNull(); });
    // Iterates over a copy, so a callback that calls OnChanged and grows the vector cannot break
    // the loop.
    const auto listeners = s.listeners;
    for (const Listener &l : listeners) {
        // Checked again because an earlier callback may have destroyed this owner.
        if (l.owner)
            l.changed();
    }
}

bool Appearance::Dark()
{
    return state().dark;
}

const QHash<QString, QBrush *> &Appearance::Resources()
{
    return state().resources;
}

const std::vector<QString> &Appearance::MapKeys()
{
    return state().mapKeys;
}

void Appearance::OnChanged(QObject *owner, std::function<void()> changed)
{
    state().listeners.push_back({owner, std::move(changed)});
}

#ifdef HALCYRA_TESTING
void Appearance::ResetForTesting()
{
    State &s = state();
    if (s.app)
        s.app->setStyleSheet(QString());
    // Dropping the helper puts back the application's previous font and the system palette.
    s.styleHelper.reset();
    s.system.reset();
    s.app = nullptr;
    s.requested.clear();
    s.dark = false;
    s.listeners.clear();
    // Only the published table is cleared; brushes and surfaces stay, since callers may still hold
    // their pointers, and are recoloured light below.
    s.resources.clear();
    for (auto it = s.brushes.begin(); it != s.brushes.end(); ++it)
        (*it)->setColor(Resolve(it.key()));
    for (auto it = s.surfaces.begin(); it != s.surfaces.end(); ++it)
        UpdateSurface(it.key(), **it);
}
#endif

} // namespace desktop
