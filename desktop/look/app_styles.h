#pragma once

// The application-wide styles: one style sheet over the application's widget style (Fusion with
// its own check boxes, radio buttons and sliders, see control_style.h), generated from the
// theme's current colours, so that every window gets its buttons, inputs, cards, menus and text
// styles from one place. Controls choose a look by style classes, kept in the dynamic property
// "class" as a list of words ("icon", "compact", "primary", ...), and by a few control names.
// What Fusion draws by itself (scroll bars, tool button panels, frames, selections) takes its
// colours from a palette made of the same colours.

#include <QFrame>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <memory>

class QApplication;
class QObject;
class QWidget;

namespace desktop {

class AppStyles
{
public:
    // The whole style sheet for the current theme.
    static QString Sheet();
    // A published resource as a style sheet value in the current theme: "Color20364B" (the
    // theme's colour of that light colour) or "SurfaceCard" (the surface, a gradient where it
    // has one). Windows with a sheet of their own write their colours with it.
    static QString SheetValue(const QString &resource);
    // The palette of the current theme, for everything Fusion draws by itself.
    static QPalette Palette();
    // Gives every widget the current palette and the application the current sheet. The
    // application's own palette stays the operating system's: "auto" reads the system's theme
    // from it.
    static void Apply(QApplication *app);
    // What a style sheet cannot say: the application's widget style (ControlStyle), the
    // window's font as the application's font (so that a widget's own font wins over it), the
    // hand cursor of clickable controls and the segment outline on keyboard focus only; and the
    // palette of Apply given again when the platform drops it (a change of the system's palette
    // resets every palette given to widget classes). Lives as long as the returned object,
    // which puts the application's previous font and the system's palette back.
    static std::unique_ptr<QObject> MakeHelper(QApplication *app);

    // Style classes of a widget; a change is applied at once.
    static void SetClasses(QWidget *widget, const QStringList &classes);
    static void AddClass(QWidget *widget, const QString &name);
    static void RemoveClass(QWidget *widget, const QString &name);
    static QStringList Classes(const QWidget *widget);
    // Applies the style sheet again to one widget after a property the sheet reads changed.
    static void Repolish(QWidget *widget);
};

// A frame with the "card" class that also draws the card's soft shadow below itself.
class Card : public QFrame
{
public:
    explicit Card(QWidget *parent = nullptr);
};

} // namespace desktop
