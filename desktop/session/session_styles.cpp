#include "desktop/session/session_styles.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"

namespace desktop {

namespace {

// A published resource ("Color…", "Surface…") in the current theme.
QString res(const char *name)
{
    return AppStyles::SheetValue(QString::fromLatin1(name));
}

// A fixed light colour as the theme maps it.
QString mapped(const char *colour)
{
    return Appearance::Brush(QString::fromLatin1(colour))->color().name(QColor::HexRgb);
}

QString cls(const char *name)
{
    return QStringLiteral("[class~=\"%1\"]").arg(QString::fromLatin1(name));
}

struct Rules
{
    QString text;
    void operator()(const QString &selector, const QString &body)
    {
        text += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
    }
};

// Qt measures min- and max- sizes without padding and border: a box of `whole` pixels with this
// padding and a 1-pixel border is the returned content size.
int content(int whole, int padding)
{
    return whole - 2 * padding - 2;
}

QString box(int width, int height, int padding)
{
    const int w = content(width, padding), h = content(height, padding);
    return QStringLiteral("min-width: %1px; max-width: %1px; min-height: %2px; max-height: %2px; ")
        .arg(w)
        .arg(h);
}

void addButtonRules(Rules &rule)
{
    const QString button = QStringLiteral("QPushButton");
    const QString toolbar = QStringLiteral("#ToolbarBorder QPushButton");
    const QString tab = button + cls("session-tab");
    // Every button of the view: 38 high at least with its 7-pixel padding and border.
    rule(button,
        QStringLiteral("font-size: 14px; min-height: %1px; padding: 7px 10px;")
            .arg(content(38, 7)));
    // The toolbar's icon buttons keep the icon size the application gives them.
    rule(toolbar + cls("icon"),
        QStringLiteral("min-width: 20px; max-width: 20px; min-height: %1px; max-height: %1px;")
            .arg(content(38, 7)));
    rule(toolbar + QStringLiteral(", ") + tab,
        QStringLiteral("background: %1; border: 1px solid %2; color: %3; border-radius: 8px;")
            .arg(res("ColorFFFFFF"), res("ColorCFDCE7"), res("Color20364B")));
    rule(toolbar + QStringLiteral(":hover, ") + tab + QStringLiteral(":hover"),
        QStringLiteral("background: %1; color: %2;").arg(res("ColorE9F2FA"), res("Color20364B")));
    rule(toolbar + cls("selected") + QStringLiteral(", ") + toolbar + QStringLiteral(":pressed"),
        QStringLiteral("background: %1; color: %2;").arg(res("ColorE2F2FF"), res("Color20364B")));
    // Disabled, their text in the muted colour, as every disabled control's.
    rule(toolbar + QStringLiteral(":disabled, ") + tab + QStringLiteral(":disabled"),
        QStringLiteral("color: %1;").arg(res("Color657A8D")));
    // The overflow button: 36 wide, its "⋯" at 24 pixels.
    rule(button + cls("roundMore"),
        QStringLiteral("font-size: 24px; padding: 0px; min-width: 34px; max-width: 34px;"));
    // The collapse toggle: 32 square open, 48 by 28 collapsed.
    rule(button + cls("session-toggle"), box(32, 32, 6) + QStringLiteral("padding: 6px;"));
    rule(button + cls("session-toggle") + QStringLiteral("[collapsed=\"true\"]"),
        box(48, 28, 6)
            + QStringLiteral("border-top-left-radius: 0px; border-top-right-radius: 0px;"));
    // The rail toggle: open on its right side, rounded on its left.
    // 40 by 56: 10 + 19 + 10 and one border on the left; 7 + 40 + 7 and the two borders.
    rule(button + cls("rail-toggle"),
        QStringLiteral("min-width: 19px; max-width: 19px; min-height: 40px; max-height: 40px; "
                       "padding: 7px 10px; border-width: 1px 0px 1px 1px; "
                       "border-top-left-radius: 10px; border-bottom-left-radius: 10px; "
                       "border-top-right-radius: 0px; border-bottom-right-radius: 0px;"));
    // The Android bar's buttons, 44 square.
    rule(QStringLiteral("#AndroidButtons QPushButton"),
        box(44, 44, 11)
            + QStringLiteral("padding: 11px; background: %1; border: 1px solid %2; color: %3; "
                             "border-radius: 8px;")
                  .arg(mapped("#104A72"), mapped("#31688E"), mapped("#FFFFFF")));
}

void addSurfaceRules(Rules &rule)
{
    rule(QStringLiteral("QFrame#ToolbarBorder"),
        QStringLiteral("background: %1; border: 1px solid %2; border-top-width: 0px; "
                       "border-bottom-left-radius: 10px; border-bottom-right-radius: 10px;")
            .arg(res("SurfaceCard"), res("ColorCFDCE7")));
    rule(QStringLiteral("QFrame#ToolbarBorder[collapsed=\"true\"]"),
        QStringLiteral("background: transparent; border: 0px;"));
    rule(QStringLiteral("QLabel#RemoteName"),
        QStringLiteral("color: %1; font-weight: 600;").arg(res("Color20364B")));
    rule(QStringLiteral("QLabel#ConnectionStatus"),
        QStringLiteral("color: %1; font-size: 19px;").arg(mapped("#DCE4EB")));
    rule(QStringLiteral("QFrame#ConnectionsRail"),
        QStringLiteral("background: %1;").arg(res("ColorF3F6FA")));
    rule(QStringLiteral("QSplitter#SessionLayout::handle"),
        QStringLiteral("background: %1;").arg(mapped("#395169")));
    rule(QStringLiteral("QFrame#AndroidNavigation"),
        QStringLiteral("background: %1;").arg(res("Color0A3C60")));
    rule(QStringLiteral("QFrame#AndroidDivider"),
        QStringLiteral("background: %1; border: 0px;").arg(mapped("#31688E")));
    rule(QStringLiteral("QScrollArea#DesktopScroll"), QStringLiteral("background: transparent;"));
    // The toolbar's row shows the card behind it.
    rule(QStringLiteral("QScrollArea#ToolbarScroll, QWidget#ToolbarContent"),
        QStringLiteral("background: transparent; border: 0px;"));
    // The view and its Viewport on the session's dark blue; the Viewport black once ended.
    rule(QStringLiteral("#RemoteWindow, #Viewport"),
        QStringLiteral("background: %1;").arg(mapped("#101820")));
    rule(QStringLiteral("#Viewport[ended=\"true\"]"), QStringLiteral("background: #000000;"));
}

} // namespace

QString SessionStyles::Sheet()
{
    Rules rules;
    addButtonRules(rules);
    addSurfaceRules(rules);
    return rules.text;
}

} // namespace desktop
