#include "desktop/look/app_styles.h"

#include "desktop/look/appearance.h"
#include "desktop/look/control_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QToolButton>

#include <initializer_list>

namespace desktop {
namespace {

// The theme's current colour of a published resource, as the sheet writes colours.
QString res(const char *name)
{
    const QBrush *brush = Appearance::Resources().value(QString::fromLatin1(name));
    if (!brush)
        brush = Appearance::Brush(QStringLiteral("#") + QString::fromLatin1(name).mid(5));
    return brush->color().name(QColor::HexRgb);
}

// A fixed colour written #AARRGGBB.
QString argb(const char *text)
{
    const QColor c = QColor::fromString(QString::fromLatin1(text));
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

QString surface(const char *name)
{
    const QBrush *brush
        = Appearance::Resources().value(QStringLiteral("Surface") + QString::fromLatin1(name),
            Appearance::Surface(QString::fromLatin1(name)));
    const QGradient *g = brush->gradient();
    if (!g || g->stops().size() < 2)
        return brush->color().name(QColor::HexRgb);
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2)")
        .arg(g->stops().first().second.name(QColor::HexRgb),
            g->stops().last().second.name(QColor::HexRgb));
}

// The first family of the list that this system has.
QString fontFamily()
{
    static const QString family = [] {
        const QStringList wanted {
            QStringLiteral("Segoe UI"), QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")};
        const QStringList installed = QFontDatabase::families();
        for (const QString &name : wanted) {
            if (installed.contains(name, Qt::CaseInsensitive))
                return name;
        }
        return wanted.last();
    }();
    return family;
}

QString cls(const char *name)
{
    return QStringLiteral("[class~=\"%1\"]").arg(QString::fromLatin1(name));
}

// The window's font: the first family of the list at 14 px.
QFont windowFont()
{
    QFont font(fontFamily());
    font.setPixelSize(14);
    return font;
}

// The widget classes a platform may give palettes of its own (those Qt asks its platform theme
// for; Windows gives menus theirs). A widget takes the palette of the first of its classes that
// Qt finds, so the theme's palette goes to each of them, not to QWidget alone.
constexpr const char *kPaletteClasses[] = {"QWidget", "QToolButton", "QAbstractButton", "QCheckBox",
    "QRadioButton", "QHeaderView", "QAbstractItemView", "QMessageBoxLabel", "QTabBar", "QLabel",
    "QGroupBox", "QMenu", "QMenuBar", "QTextEdit", "QLineEdit"};

// Set while the palette is given, whose own change notices must not give it again.
bool givingPalette = false;

// The palette goes to the widget classes rather than to the application: the application's
// palette is the system's, and it must stay so for "auto" to see the system's theme. Widgets
// without a palette of their own take the class palette; the roles a widget or the sheet sets
// win over it.
void givePalette(const QPalette &palette)
{
    givingPalette = true;
    for (const char *name : kPaletteClasses)
        QApplication::setPalette(palette, name);
    givingPalette = false;
}

class StyleHelper final : public QObject
{
public:
    // The window's font is the application's font rather than a rule of the sheet: a rule would
    // win over every font a widget sets for itself, while the application's font is what a
    // widget inherits unless it sets its own.
    explicit StyleHelper(QApplication *app)
        : m_previousFont(QApplication::font())
    {
        QApplication::setFont(windowFont());
        app->installEventFilter(this);
    }
    ~StyleHelper() override
    {
        QApplication::setFont(m_previousFont);
        if (QCoreApplication::instance())
            givePalette(QGuiApplication::palette());
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ApplicationPaletteChange:
            // A new system palette takes back every palette given to widget classes.
            if (watched == QCoreApplication::instance() && !givingPalette
                && QApplication::palette(kPaletteClasses[0]) != AppStyles::Palette())
                givePalette(AppStyles::Palette());
            break;
        case QEvent::Polish:
        case QEvent::DynamicPropertyChange:
            if (auto *widget = qobject_cast<QWidget *>(watched))
                setCursor(widget);
            break;
        case QEvent::Enter:
        case QEvent::Leave:
            if (auto *button = qobject_cast<QPushButton *>(watched))
                markHovered(button, event->type() == QEvent::Enter);
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            if (auto *radio = qobject_cast<QRadioButton *>(watched)) {
                if (AppStyles::Classes(radio).contains(QStringLiteral("viewSegment"))) {
                    const auto *focus = static_cast<QFocusEvent *>(event);
                    const bool keyboard = event->type() == QEvent::FocusIn
                        && (focus->reason() == Qt::TabFocusReason
                            || focus->reason() == Qt::BacktabFocusReason
                            || focus->reason() == Qt::ShortcutFocusReason);
                    if (radio->property("focusVisible").toBool() != keyboard) {
                        radio->setProperty("focusVisible", keyboard);
                        AppStyles::Repolish(radio);
                    }
                }
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    const QFont m_previousFont;

    // The labels inside a navigation button take its hover colour from this mark.
    static void markHovered(QPushButton *button, bool hovered)
    {
        if (!AppStyles::Classes(button).contains(QStringLiteral("nav"))
            || button->property("hovered").toBool() == hovered)
            return;
        button->setProperty("hovered", hovered);
        for (QLabel *label : button->findChildren<QLabel *>())
            AppStyles::Repolish(label);
    }

    static void setCursor(QWidget *widget)
    {
        // List items take the hand over the list's viewport.
        auto *list
            = widget->parentWidget() ? qobject_cast<QListView *>(widget->parentWidget()) : nullptr;
        const bool hand = (list && list->viewport() == widget)
            || qobject_cast<QPushButton *>(widget)
            || (qobject_cast<QRadioButton *>(widget)
                && AppStyles::Classes(widget).contains(QStringLiteral("viewSegment")))
            || qobject_cast<QComboBox *>(widget) || qobject_cast<QMenu *>(widget)
            || (qobject_cast<QAbstractButton *>(widget) && widget->inherits("QCheckBox"));
        if (hand && widget->cursor().shape() != Qt::PointingHandCursor)
            widget->setCursor(Qt::PointingHandCursor);
    }
};

// The rules of the sheet in the order they are added: later rules win over earlier ones of the
// same specificity.
struct SheetRules
{
    QString text;
    void operator()(const QString &selector, const QString &body)
    {
        text += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
    }
};

// The text boxes: of one line, and of many lines (plain and rich), each in the states given
// (":focus"), as one selector.
QString textBoxes(std::initializer_list<const char *> states = {""})
{
    QStringList selectors;
    for (const char *box : {"QLineEdit", "QPlainTextEdit", "QTextEdit"}) {
        for (const char *state : states)
            selectors << QLatin1String(box) + QLatin1String(state);
    }
    return selectors.join(QStringLiteral(", "));
}

// The pointer over it or pressing it.
QString active(const QString &selector)
{
    return selector + QStringLiteral(":hover, ") + selector + QStringLiteral(":pressed");
}

// Backgrounds the controls and windows take from the surfaces.
void addSurfaceRules(SheetRules &rule)
{
    // What the toolkit's controls take from "#F4F7FB" and the windows from their surface.
    const QString f4 = res("ComboBoxDropDownBackground");
    rule(textBoxes({":hover", ":focus", ":disabled"})
            + QStringLiteral(", QComboBox:hover, QComboBox:on, QComboBox:disabled, "
                             "QComboBox QAbstractItemView"),
        QStringLiteral("background: %1;").arg(f4));
    rule(QStringLiteral("QWidget[surface=\"Card\"]"),
        QStringLiteral("background: %1;").arg(surface("Card")));
}

// The header: the round menu button, the update button, the view segment and the theme menu.
void addHeaderRules(SheetRules &rule)
{
    const QString button = QStringLiteral("QPushButton");
    const QString segment = QStringLiteral("QRadioButton") + cls("viewSegment");
    const QString update = QStringLiteral("QToolButton#UpdateButton");
    // 1
    rule(button + cls("roundMore"),
        QStringLiteral("min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; "
                       "border-radius: 16px; padding: 0px;"));
    // 2, 3: the update split button.
    rule(update,
        QStringLiteral("background: %1; color: %2;").arg(argb("#FF245D81"), argb("#FFFFFFFF")));
    rule(active(update),
        QStringLiteral("background: %1; color: %2;").arg(argb("#FF356888"), argb("#FFFFFFFF")));
    // 4, 5, 6, 8: the view segment, a rounded pill without a radio indicator.
    rule(segment,
        QStringLiteral("border-radius: 15px; padding: 7px 14px; background: %1; "
                       "border: 2px solid transparent;")
            .arg(argb("#00FFFFFF")));
    rule(segment + QStringLiteral("::indicator"), QStringLiteral("width: 0px; height: 0px;"));
    rule(segment + QStringLiteral(":checked"),
        QStringLiteral("background: %1;").arg(argb("#D90076C8")));
    rule(segment + QStringLiteral(":checked"), QStringLiteral("color: %1;").arg(argb("#FFFFFFFF")));
    // 7
    rule(active(QStringLiteral("QPushButton#ThemeMenuButton")) + QStringLiteral(", ")
            + active(QStringLiteral("QToolButton#ThemeMenuButton")),
        QStringLiteral("background: %1;").arg(argb("#A0356888")));
    rule(segment + QStringLiteral("[focusVisible=\"true\"]"),
        QStringLiteral("border: 2px solid %1;").arg(argb("#FF65B5EA")));
    // The main window's rounded ground behind its two view segments.
    rule(QStringLiteral("QFrame#DirectoryViewPill"),
        QStringLiteral("background: %1; border-radius: 18px;").arg(res("ColorEAF0F5")));
}

// Every window; the text colour reaches every control (the font comes with the helper).
void addWindowRules(SheetRules &rule)
{
    rule(QStringLiteral("QWidget"), QStringLiteral("color: %1;").arg(res("Color20364B")));
    // Disabled text in the muted colour, as the toolkit's disabled state shows it: a rule
    // without a state would give a disabled control the full text colour over the palette's.
    // It also gives every palette's disabled group that colour, which menus draw their
    // disabled entries in. Later rules of the same weight that colour a control of their own
    // (the filled and sidebar buttons) keep their colour.
    rule(QStringLiteral("QWidget:disabled"), QStringLiteral("color: %1;").arg(res("Color657A8D")));
    rule(QStringLiteral("QMainWindow, QDialog"),
        QStringLiteral("background: %1;").arg(res("ColorF3F6FA")));
}

// Buttons: plain, primary, navigation, account, icon and mode buttons.
void addButtonRules(SheetRules &rule)
{
    const QString button = QStringLiteral("QPushButton");
    // 10. The sheet's min-height is the content's: 18 with the padding and the 1 px border
    // makes the whole button 40 tall, as is a primary one without a border.
    rule(button,
        QStringLiteral("border-radius: 8px; padding: 10px 16px; min-height: 18px; "
                       "background: %1; border: 1px solid %2;")
            .arg(res("ColorFFFFFF"), res("ColorCFDCE7")));
    // A button that opens a menu says so by its face ("⋯"), not by Fusion's arrow, which lands
    // outside a round button.
    rule(button + QStringLiteral("::menu-indicator"),
        QStringLiteral("image: none; width: 0px; height: 0px;"));
    // 11, 12
    const QString primaryFill
        = QStringLiteral("background: %1; color: %2;").arg(argb("#D90076C8"), argb("#FFFFFFFF"));
    const QString primaryHover
        = QStringLiteral("background: %1; color: %2;").arg(argb("#E00065AF"), argb("#FFFFFFFF"));
    rule(button + cls("primary"), primaryFill + QStringLiteral(" border: 0px; min-height: 20px;"));
    rule(button + cls("primary") + QStringLiteral(":hover"), primaryHover);
    // 13 to 16: navigation.
    rule(button + cls("nav"),
        QStringLiteral("background: %1; color: %2; text-align: left; margin: 3px 0px; "
                       "padding: 13px 18px; border: 0px; min-height: 20px;")
            .arg(argb("#00FFFFFF"), argb("#FFDDEAF5")));
    rule(button + cls("nav") + cls("selected"),
        QStringLiteral("background: %1; color: %2;").arg(res("Color185782"), argb("#FFFFFFFF")));
    const QString activeFill
        = QStringLiteral("background: %1; color: %2;").arg(argb("#9024648F"), argb("#FFFFFFFF"));
    rule(active(button + cls("nav")), activeFill);
    // 17, 18: the account button.
    rule(button + cls("account"),
        QStringLiteral("background: %1; color: %2; border: 0px; padding: 14px 12px; "
                       "min-height: 20px; text-align: left;")
            .arg(res("Color134B72"), argb("#FFFFFFFF")));
    rule(active(button + cls("account")), activeFill);
    // 19 to 22: icon buttons. Widths here are the whole button: content plus padding.
    rule(button + cls("icon"),
        QStringLiteral("min-width: 22px; max-width: 22px; min-height: 22px; max-height: 22px; "
                       "padding: 9px; background: %1; border: 0px;")
            .arg(argb("#00FFFFFF")));
    rule(button + cls("icon") + cls("compact"),
        QStringLiteral("min-width: 18px; max-width: 18px; min-height: 18px; max-height: 18px; "
                       "padding: 6px;"));
    rule(button + cls("icon") + QStringLiteral(":hover"),
        QStringLiteral("background: %1;").arg(res("ColorE4F0F9")));
    // The glyph itself turns to 0.35 opacity (the icon's disabled form).
    rule(button + cls("icon") + QStringLiteral(":disabled"),
        QStringLiteral("background: %1;").arg(argb("#00FFFFFF")));
    // A primary icon button (the chat's send button) keeps the icon button's size but is filled
    // as a primary one: the icon rules above come later and would clear it. Disabled, the whole
    // button fades to 0.35 as an icon button's content does: #D90076C8 at that opacity.
    const QString primaryIcon = button + cls("icon") + cls("primary");
    rule(primaryIcon, primaryFill);
    rule(primaryIcon + QStringLiteral(":hover"), primaryHover);
    rule(primaryIcon + QStringLiteral(":disabled"),
        QStringLiteral("background: %1;").arg(argb("#4C0076C8")));
    // A selected button other than navigation; "nav selected" is more specific and wins.
    rule(button + cls("selected"), QStringLiteral("background: %1;").arg(res("ColorE4F0F9")));
    // The hand cursor is set by the helper.
    // 25 to 27: mode buttons.
    rule(button + cls("mode"),
        QStringLiteral("min-height: 19px; padding: 4px 8px; font-size: 11px; background: %1; "
                       "border: 0px;")
            .arg(argb("#00FFFFFF")));
    rule(button + cls("mode") + cls("selected"),
        QStringLiteral("background: %1; color: %2;").arg(res("ColorFFFFFF"), res("Color0068AE")));
    rule(button + cls("mode") + QStringLiteral(":hover"),
        QStringLiteral("background: %1; color: %2;").arg(res("ColorD7E9F7"), res("Color005C9E")));
}

// The main window's title bar and sidebar, named in its layout: the sidebar's surface in either
// theme, with light text. Texts inside a button are labels of their own, which a style sheet
// does not give the button's colour: they get it here, from the button's classes and hover.
void addSidebarRules(SheetRules &rule)
{
    const QString white = argb("#FFFFFFFF");
    rule(QStringLiteral("QWidget#AppTitlebar, QFrame#Sidebar"),
        QStringLiteral("background: %1;").arg(surface("Sidebar")));
    rule(QStringLiteral("QLabel#TitlebarText"), QStringLiteral("color: %1;").arg(white));
    const QString nav = QStringLiteral("QPushButton") + cls("nav");
    rule(nav + QStringLiteral(" QLabel"),
        QStringLiteral("color: %1; background: transparent;").arg(argb("#FFDDEAF5")));
    rule(nav + cls("selected") + QStringLiteral(" QLabel, ") + nav
            + QStringLiteral("[hovered=\"true\"] QLabel"),
        QStringLiteral("color: %1;").arg(white));
    rule(QStringLiteral("QPushButton") + cls("account") + QStringLiteral(" QLabel"),
        QStringLiteral("color: %1; background: transparent;").arg(white));
    rule(QStringLiteral("QLabel#AccountRole"), QStringLiteral("color: %1;").arg(argb("#FFC1D8E9")));
    // The footer: the round theme menu button and the version with the update menu, whose
    // fill and hover come with the header's rules.
    const QString border = QStringLiteral("border: 1px solid %1;").arg(argb("#8059829D"));
    rule(QStringLiteral("QToolButton#ThemeMenuButton"),
        QStringLiteral("background: %1; color: %2; border-radius: 21px; padding: 10px; ")
                .arg(res("Color245D81"), white)
            + border);
    rule(QStringLiteral("QToolButton#ThemeMenuButton::menu-indicator"),
        QStringLiteral("image: none; width: 0px;"));
    rule(QStringLiteral("QToolButton#UpdateButton"),
        QStringLiteral("border-radius: 8px; padding: 8px; padding-right: 24px; ") + border);
    rule(QStringLiteral("QToolButton#UpdateButton::menu-button"),
        QStringLiteral("background: transparent; border: 0px; border-left: 1px solid %1; "
                       "width: 18px;")
            .arg(argb("#8059829D")));
    rule(QStringLiteral("QToolButton#UpdateButton QLabel"),
        QStringLiteral("color: %1; background: transparent;").arg(white));
}

// Inputs, cards, menus and text styles.
void addInputAndTextRules(SheetRules &rule)
{
    // Inputs: the text boxes of one line and of many alike.
    rule(textBoxes(),
        QStringLiteral("background: %1; border: 1px solid %2; border-radius: 7px; "
                       "min-height: 22px; padding: 9px 12px;")
            .arg(res("ColorF4F7FB"), res("ColorCFDCE7")));
    rule(QStringLiteral("QComboBox"),
        QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 7px; "
                       "min-height: 22px; padding: 9px 12px;")
            .arg(res("ColorF4F7FB"), res("Color20364B"), res("ColorCFDCE7")));
    // The drop-down is part of the rounded box, not a sunken square over its right side: no
    // ground or border of its own, and the icons' chevron for its arrow.
    rule(QStringLiteral("QComboBox::drop-down"),
        QStringLiteral("subcontrol-origin: padding; subcontrol-position: center right; "
                       "width: 24px; border: 0px; background: transparent;"));
    rule(QStringLiteral("QComboBox::down-arrow"),
        QStringLiteral("image: url(:/look/combo-arrow.svg); width: 14px; height: 14px;"));
    // Lists framed like the inputs.
    rule(QStringLiteral("QListWidget"),
        QStringLiteral("border: 1px solid %1;").arg(res("ColorCFDCE7")));
    // Cards; the shadow is drawn by the Card widget.
    rule(QStringLiteral("QFrame") + cls("card"),
        QStringLiteral("background: %1; border-radius: 12px; border: 1px solid %2; "
                       "padding: 24px;")
            .arg(surface("Card"), res("ColorDBE4EC")));
    // Menus and tips.
    rule(QStringLiteral("QMenu, QToolTip, QComboBox QAbstractItemView"),
        QStringLiteral("background: %1; color: %2;").arg(res("ColorFFFFFF"), res("Color20364B")));
    // 32, 33: text styles.
    rule(QStringLiteral("QLabel") + cls("title"),
        QStringLiteral("font-size: 25px; font-weight: 600;"));
    rule(QStringLiteral("QLabel") + cls("muted"),
        QStringLiteral("color: %1;").arg(res("Color657A8D")));
}

// Tab controls sit on the window's background in either theme: Fusion's own tabs and pane
// come from its fixed light palette, which the theme does not reach. The pages' scroll areas
// show the background through them.
void addTabRules(SheetRules &rule)
{
    rule(QStringLiteral("QTabWidget::pane"),
        QStringLiteral("background: transparent; border: 0px; border-top: 1px solid %1;")
            .arg(res("ColorCFDCE7")));
    rule(QStringLiteral("QTabWidget QScrollArea, QTabWidget QWidget#qt_scrollarea_viewport, "
                        "QTabWidget QWidget#qt_scrollarea_viewport > QWidget"),
        QStringLiteral("background: transparent;"));
    // A tab bar of its own (the sign-in dialog's) stands on a line of the same colour as the
    // pane's; Fusion's base line would come from its fixed light palette.
    rule(QStringLiteral("QTabBar#AuthTabs"),
        QStringLiteral("qproperty-drawBase: 0; border-bottom: 1px solid %1;")
            .arg(res("ColorCFDCE7")));
    rule(QStringLiteral("QTabBar::tab"),
        QStringLiteral("background: transparent; color: %1; border: 0px; "
                       "border-bottom: 2px solid transparent; padding: 8px 14px;")
            .arg(res("Color657A8D")));
    rule(
        QStringLiteral("QTabBar::tab:hover"), QStringLiteral("color: %1;").arg(res("Color20364B")));
    rule(QStringLiteral("QTabBar::tab:selected"),
        QStringLiteral("color: %1; border-bottom: 2px solid %2;")
            .arg(res("Color20364B"), res("Color0068AE")));
}

} // namespace

QString AppStyles::SheetValue(const QString &resource)
{
    const QByteArray name = resource.toLatin1();
    if (resource.startsWith(QLatin1String("Surface")))
        return surface(name.constData() + 7);
    return res(name.constData());
}

QPalette AppStyles::Palette()
{
    const auto colour
        = [](const char *light) { return Appearance::Brush(QString::fromLatin1(light))->color(); };
    struct Role
    {
        QPalette::ColorRole role;
        const char *light; // a light colour of the theme's table
    };
    // The sheet's colours: the window's ground and text, the white of cards, buttons and lists,
    // the inputs' ground, the muted text and the links. Fusion draws its frames, lines and
    // sunken panels with light, midlight, mid and dark: the white, the light fills and the
    // borders, from the lightest to the darkest in the light theme.
    constexpr Role kRoles[] = {
        {QPalette::Window, "#F3F6FA"},
        {QPalette::WindowText, "#20364B"},
        {QPalette::Base, "#FFFFFF"},
        {QPalette::AlternateBase, "#F4F7FB"},
        {QPalette::ToolTipBase, "#FFFFFF"},
        {QPalette::ToolTipText, "#20364B"},
        {QPalette::PlaceholderText, "#657A8D"},
        {QPalette::Text, "#20364B"},
        {QPalette::Button, "#FFFFFF"},
        {QPalette::ButtonText, "#20364B"},
        {QPalette::Light, "#FFFFFF"},
        {QPalette::Midlight, "#E5EDF5"},
        {QPalette::Mid, "#DBE4EC"},
        {QPalette::Dark, "#CFDCE7"},
        {QPalette::Link, "#0068AE"},
        {QPalette::LinkVisited, "#0068AE"},
    };
    QPalette palette;
    for (const Role &r : kRoles)
        palette.setColor(r.role, colour(r.light));
    // A selection, or an item under the pointer in a menu or a drop-down list, wears the fill
    // of a selected button: the icons' fixed blue stays visible on it.
    palette.setColor(QPalette::Highlight, colour("#E4F0F9"));
    palette.setColor(QPalette::HighlightedText, colour("#20364B"));
    palette.setColor(QPalette::BrightText, Qt::white);
    // Disabled text in the muted colour, as the sheet gives it.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, colour("#657A8D"));
    return palette;
}

void AppStyles::Apply(QApplication *app)
{
    givePalette(Palette());
    app->setStyleSheet(Sheet());
}

QString AppStyles::Sheet()
{
    SheetRules rules;
    addSurfaceRules(rules);
    addHeaderRules(rules);
    addWindowRules(rules);
    addButtonRules(rules);
    addSidebarRules(rules);
    addInputAndTextRules(rules);
    addTabRules(rules);
    return rules.text;
}

std::unique_ptr<QObject> AppStyles::MakeHelper(QApplication *app)
{
    QApplication::setStyle(new ControlStyle);
    return std::make_unique<StyleHelper>(app);
}

void AppStyles::SetClasses(QWidget *widget, const QStringList &classes)
{
    widget->setProperty("class", classes);
    Repolish(widget);
}

void AppStyles::AddClass(QWidget *widget, const QString &name)
{
    QStringList classes = Classes(widget);
    if (!classes.contains(name)) {
        classes << name;
        SetClasses(widget, classes);
    }
}

void AppStyles::RemoveClass(QWidget *widget, const QString &name)
{
    QStringList classes = Classes(widget);
    if (classes.removeAll(name) > 0)
        SetClasses(widget, classes);
}

QStringList AppStyles::Classes(const QWidget *widget)
{
    return widget->property("class").toStringList();
}

void AppStyles::Repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

Card::Card(QWidget *parent)
    : QFrame(parent)
{
    AppStyles::SetClasses(this, {QStringLiteral("card")});
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 3);
    shadow->setBlurRadius(14);
    shadow->setColor(QColor::fromString(QStringLiteral("#100A3655")));
    setGraphicsEffect(shadow);
}

} // namespace desktop
