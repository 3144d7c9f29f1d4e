#pragma once

// The application's light and dark palettes. Code names colours by their light-theme text
// ("#F3F6FA"); Brush hands out one shared brush per such text and Refresh recolours every
// handed-out brush in place, so a theme switch reaches everything without rebuilding a control.
// The style sheet is generated from the published "Color…" and "Surface…" resources and applied
// again after each recolouring; widgets that paint themselves read their brushes at paint time
// and register with OnChanged to repaint.
//
// Threads: the user-interface thread only; the caches have no locks. Brushes and surfaces live
// for the process and are never removed.

#include <QBrush>
#include <QColor>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QApplication;
class QObject;
class QWidget;

namespace desktop {

// What the operating system's own theme is, for the "auto" choice. The platform form follows
// the system palette and its change events; an unreadable palette counts as light.
class SystemTheme
{
public:
    virtual ~SystemTheme() = default;
    virtual bool IsDark() const = 0;
    // The function runs on the user-interface thread whenever the system theme may have changed.
    virtual void SetChanged(std::function<void()> changed) = 0;
};

std::unique_ptr<SystemTheme> MakePlatformSystemTheme(QApplication *app);

class FakeSystemTheme : public SystemTheme
{
public:
    bool IsDark() const override { return m_dark; }
    void SetChanged(std::function<void()> changed) override { m_changed = std::move(changed); }
    // Changes the system theme and tells the application, as the platform would.
    void SetDark(bool dark)
    {
        m_dark = dark;
        if (m_changed)
            m_changed();
    }

private:
    bool m_dark = false;
    std::function<void()> m_changed;
};

class Appearance
{
public:
    // The colour of a light-theme text in the current theme, always opaque. An unparsable text
    // is a programming error: it gives an invalid colour.
    static QColor Resolve(const QString &text);
    // The one brush of that colour text (case does not matter).
    static QBrush *Brush(const QString &text);
    // The one gradient brush of that surface name (case matters).
    static QBrush *Surface(const QString &name);
    static void UpdateSurface(const QString &name, QBrush &brush);
    // The application look for a dialog or window: background from the "Card" surface and
    // "#F3F6FA" behind it.
    static void ConfigureWindow(QWidget *window);

    // Publishes the resources, follows the system theme (through system, or the platform's when
    // none is given), selects the saved theme and recolours. Without an application object
    // only the resources are published.
    static void Initialize(QApplication *app, std::unique_ptr<SystemTheme> system = nullptr);
    // Stores and applies "dark", "light" or anything else (follow the system).
    static void Select(const QString &theme);
    // The theme chosen last: "dark", "light" or "auto", which stands for any other value; before
    // any selection, the saved preference's. Controls that show the choice read it when OnChanged
    // tells them, whoever made the choice.
    static QString Choice();
    // Recolours every brush and surface for the application's actual theme and applies the
    // style sheet again.
    static void Refresh();
    static bool Dark();

    // The published resources: "ColorF3F6FA" and the others of the dark map, "SurfaceCard" and
    // the other three surfaces.
    static const QHash<QString, QBrush *> &Resources();
    // The light colours of the dark map in its order.
    static const std::vector<QString> &MapKeys();
    // Runs changed after every Refresh until owner is destroyed.
    static void OnChanged(QObject *owner, std::function<void()> changed);

#ifdef HALCYRA_TESTING
    // Back to light with nothing published, so tests do not see each other's theme.
    static void ResetForTesting();
#endif
};

} // namespace desktop
