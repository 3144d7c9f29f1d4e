/*
 * Measures a window as its picture shows it. WindowLook grabs the window once when made; each
 * measuring method walks the widgets that window shows, turns widget rectangles into picture
 * pixels through Shown, and reduces those pixels to Measures, each a description and a number. The
 * free functions give WCAG luminance and contrast and count colours in a region. ExpectThemedLook
 * makes one WindowLook and gathers every group into a ThemedLook. It takes a second picture with
 * each check box flipped, then checks each group against a fixed limit and records the worst value
 * of each.
 */
#include "desktop/testing/look_measures.h"

#include "desktop/look/appearance.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace desktop::testing {
namespace {

double channel(double c)
{
    // Turns an sRGB component in 0..1 into linear light: a straight line near black, a 2.4 power
    // curve above 0.04045. For example 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::string describe(const QWidget *widget)
{
    // Every Measure's description begins with this, "QCheckBox" or "QCheckBox#FilesHidden", which
    // is what CountOf matches as a prefix.
    std::string out = widget->metaObject()->className();
    if (!widget->objectName().isEmpty())
        out += "#" + widget->objectName().toStdString();
    return out;
}

std::string quoted(const QString &text)
{
    QString line = text.simplified();
    // simplified() folds line breaks and runs of blanks into single spaces; longer texts are cut
    // to 39 characters plus an ellipsis, 40 in all.
    if (line.size() > 40)
        line = line.left(39) + QChar(0x2026);
    return " \"" + line.toStdString() + "\"";
}

std::string colours(const QColor &text, const QColor &ground)
{
    return " (" + text.name().toStdString() + " on " + ground.name().toStdString() + ")";
}

// A translucent colour as it shows over an opaque one.
QColor over(const QColor &top, const QColor &below)
{
    // Plain alpha blending per channel; the result is opaque. White at alpha 0.5 over black gives
    // 0.5 in each channel.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
        float(top.greenF() * a + below.greenF() * (1 - a)),
        float(top.blueF() * a + below.blueF() * (1 - a)));
}

// The text a widget shows; none for the widgets that show no text of their own.
QString shownText(const QWidget *widget)
{
    // A label showing a pixmap counts as having no text, so it is not measured for text contrast.
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->pixmap().isNull() ? label->text() : QString();
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        return edit->text();
    if (auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->currentText();
    return {};
}

// The colour most pixels of `rect` that are not in `hole` have.
QColor mostCommon(const QImage &image, const QRect &rect, const QRect &hole)
{
    // Clipping to the image keeps pixel() inside it; a rectangle wholly outside leaves an empty
    // area and no counts.
    const QRect area = rect & image.rect();
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Alpha is forced to opaque so that one colour read with different alphas is counted
            // as one. A null hole such as QRect() contains no point, so it leaves nothing out.
            if (!hole.contains(x, y))
                ++counts[image.pixel(x, y) | 0xFF000000u];
        }
    }
    // Only a strictly larger count replaces the best, so among equally common colours the one met
    // first in the hash's order wins. With no pixel counted the result is an invalid QColor.
    QRgb best = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return most > 0 ? QColor::fromRgb(best) : QColor();
}

// The highest contrast of any pixel of `part`, but those in `hole`, against `ground`, and that
// pixel's colour; 1 and the ground when there is none.
std::pair<double, QColor> strongestAgainst(
    const QImage &image, const QRect &part, const QRect &hole, const QColor &ground)
{
    const QRect area = part & image.rect();
    // Starting at 1 and the ground means only pixels strictly brighter or darker than the ground
    // can replace it; a part showing nothing but its ground measures exactly 1.
    std::pair<double, QColor> out {1, ground};
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (hole.contains(x, y))
                continue;
            const QColor pixel = image.pixelColor(x, y);
            const double contrast = ContrastRatio(pixel, ground);
            if (contrast > out.first)
                out = {contrast, pixel};
        }
    }
    return out;
}

// What the style is told of a scroll bar or a slider when it draws one.
QStyleOptionSlider sliderOption(const QAbstractSlider *slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    // SC_All asks the style to lay out every sub-control, so subControlRect can return the groove,
    // handle or arrow that is asked for.
    option.subControls = QStyle::SC_All;
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    if (slider->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    return option;
}

// The widgets of this window (not of its menus or dialogs) that the window shows.
template<class T>
std::vector<T *> shownWidgets(QWidget &window)
{
    std::vector<T *> out;
    for (T *widget : window.findChildren<T *>()) {
        // The first test keeps out widgets in other top-level windows (menus, dialogs); an empty
        // visible region keeps out widgets wholly covered or clipped away.
        if (widget->window() == &window && widget->isVisible()
            && !widget->visibleRegion().isEmpty())
            out.push_back(widget);
    }
    return out;
}

} // namespace

double RelativeLuminance(const QColor &colour)
{
    const QColor c = colour.toRgb();
    // The weights favour green; white gives 1, black 0, and mid-grey (0.5 in each channel) about
    // 0.214.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double ContrastRatio(const QColor &a, const QColor &b)
{
    const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
    // The larger luminance always goes on top, so the ratio is at least 1 and the order of a and b
    // does not matter. White on black: 1.05 / 0.05 = 21; white on mid-grey: 1.05 / 0.264, about
    // 3.98.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor MostCommonColour(const QImage &image, const QRect &rect)
{
    // A null hole leaves every pixel of the rectangle counted.
    return mostCommon(image, rect, QRect());
}

// Compares each pixel with the rectangle's most common colour and keeps the one of strictly
// highest contrast; when no pixel differs in luminance the common colour itself comes back.
QColor StrongestColour(const QImage &image, const QRect &rect)
{
    const QRect area = rect & image.rect();
    const QColor ground = MostCommonColour(image, area);
    QColor strongest = ground;
    double most = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const double contrast = ContrastRatio(pixel, ground);
            if (contrast > most) {
                most = contrast;
                strongest = pixel;
            }
        }
    }
    return strongest;
}

// The picture is taken here and never again, so later changes to the window are not seen;
// measuring another state needs a new WindowLook. The window is held by reference and must outlive
// this object.
WindowLook::WindowLook(QWidget &window)
    : m_window(window)
    , m_picture(window.grab().toImage())
{ }

QRect WindowLook::Shown(const QWidget *widget, const QRect &rect) const
{
    // Only the widget's visible part is kept, in its own coordinates; it is then moved into window
    // coordinates and scaled into picture pixels. At (10, 20) and 30 by 8 with a ratio of 2, it
    // becomes (20, 40) and 60 by 16.
    const QRect visible = rect & widget->visibleRegion().boundingRect();
    if (visible.isEmpty())
        return {};
    const double scale = m_picture.devicePixelRatio();
    const QPoint at = widget->mapTo(&m_window, visible.topLeft());
    return QRect(QPoint(int(at.x() * scale), int(at.y() * scale)), visible.size() * scale);
}

std::vector<Measure> WindowLook::TextContrasts(
    const std::function<bool(const QWidget *)> &exempt) const
{
    std::vector<Measure> out;
    for (QWidget *widget : shownWidgets<QWidget>(m_window)) {
        const QString text = shownText(widget);
        // Blank texts, disabled widgets and widgets the caller exempts give no measure.
        if (text.trimmed().isEmpty() || !widget->isEnabled() || (exempt && exempt(widget)))
            continue;
        // A widget cut by its scroll area may have its text out of sight.
        const QRect area = Shown(widget, widget->rect());
        // Any clipping makes the shown size smaller than the widget's size in picture pixels, so a
        // widget that is not shown whole is left out.
        if (area.size() != widget->size() * m_picture.devicePixelRatio())
            continue;
        const QColor ground = MostCommonColour(m_picture, area);
        // The ink is the palette's active text colour, not a colour read from the pixels, laid
        // over the ground so that a translucent text colour counts as it would show.
        const QColor ink
            = over(widget->palette().color(QPalette::Active, widget->foregroundRole()), ground);
        out.push_back(
            {describe(widget) + quoted(text) + colours(ink, ground), ContrastRatio(ink, ground)});
    }
    return out;
}

std::vector<Measure> WindowLook::StyleDrawnLuminances() const
{
    std::vector<Measure> out;
    // A part the window does not show maps to an empty rectangle, whose colour is invalid, so it
    // adds no measure.
    auto measure = [&](const QWidget *widget, const char *part, const QRect &rect) {
        const QColor colour = MostCommonColour(m_picture, Shown(widget, rect));
        if (colour.isValid()) {
            out.push_back({describe(widget) + " " + part + " " + colour.name().toStdString(),
                RelativeLuminance(colour)});
        }
    };
    for (QScrollBar *bar : shownWidgets<QScrollBar>(m_window)) {
        const QStyleOptionSlider option = sliderOption(bar);
        QStyle *style = bar->style();
        measure(bar, "groove",
            style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar));
        measure(bar, "handle",
            style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar));
    }
    for (QSlider *slider : shownWidgets<QSlider>(m_window)) {
        QStyleOptionSlider option = sliderOption(slider);
        option.tickPosition = slider->tickPosition();
        option.tickInterval = slider->tickInterval();
        measure(slider, "handle",
            slider->style()->subControlRect(
                QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider));
    }
    for (QCheckBox *box : shownWidgets<QCheckBox>(m_window)) {
        // Only unchecked boxes are measured here, their option marked State_Off, so the indicator
        // is laid out for its empty state.
        if (box->isChecked())
            continue;
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        option.state |= QStyle::State_Off;
        measure(box, "indicator",
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box));
    }
    for (QComboBox *combo : shownWidgets<QComboBox>(m_window))
        measure(combo, "box", combo->rect());
    for (QToolButton *header : shownWidgets<QToolButton>(m_window)) {
        // Of the tool buttons, only those named "ExpanderHeader" are measured.
        if (header->objectName() == QLatin1String("ExpanderHeader"))
            measure(header, "header", header->rect());
    }
    return out;
}

std::vector<Measure> WindowLook::CheckBoxContrasts() const
{
    std::vector<Measure> out;
    for (QCheckBox *box : shownWidgets<QCheckBox>(m_window)) {
        if (!box->isEnabled())
            continue;
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        const QRect indicator
            = Shown(box, box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box));
        // A partially checked box is named "checked", since only Qt::Unchecked is told apart.
        std::string what = describe(box) + " indicator "
            + (box->checkState() == Qt::Unchecked ? "unchecked" : "checked");
        if (indicator.isEmpty()) {
            // A value of 0 lies below the 3:1 limit ExpectThemedLook applies, so an indicator the
            // window hides fails there.
            out.push_back({what + " not shown", 0});
            continue;
        }
        // What is around the indicator: the window, the card or the row it stands on.
        const QColor ground = mostCommon(m_picture, indicator.adjusted(-3, -3, 3, 3), indicator);
        const auto [contrast, ink] = strongestAgainst(m_picture, indicator, QRect(), ground);
        out.push_back({what + colours(ink, ground), contrast});
    }
    return out;
}

std::vector<Measure> WindowLook::SliderContrasts() const
{
    std::vector<Measure> out;
    for (QSlider *slider : shownWidgets<QSlider>(m_window)) {
        if (!slider->isEnabled())
            continue;
        QStyleOptionSlider option = sliderOption(slider);
        option.tickPosition = slider->tickPosition();
        option.tickInterval = slider->tickInterval();
        // Horizontal sliders run reversed when inverted appearance and right-to-left layout
        // differ; vertical ones when not inverted, so the handle rectangle falls where the slider
        // draws it.
        option.upsideDown = slider->orientation() == Qt::Horizontal
            ? slider->invertedAppearance() != (slider->layoutDirection() == Qt::RightToLeft)
            : !slider->invertedAppearance();
        QStyle *style = slider->style();
        const QRect whole = Shown(slider, slider->rect());
        const QRect groove = Shown(slider,
            style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider));
        const QRect handle = Shown(slider,
            style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider));
        // One ground, the most common colour of the whole slider, serves for groove, handle and
        // ticks alike.
        const QColor ground = MostCommonColour(m_picture, whole);
        auto measure = [&](const char *part, const QRect &rect, const QRect &hole) {
            const std::string what = describe(slider) + " " + part;
            if (rect.isEmpty()) {
                out.push_back({what + " not shown", 0});
                return;
            }
            const auto [contrast, ink] = strongestAgainst(m_picture, rect, hole, ground);
            out.push_back({what + colours(ink, ground), contrast});
        };
        // The handle with a pixel around it, for its smoothed edge.
        const QRect handleArea = handle.adjusted(-1, -1, 1, 1);
        measure("groove", groove, handleArea);
        measure("handle", handle, QRect());
        if (slider->tickPosition() != QSlider::NoTicks) {
            // The ticks lie beside the groove, each side of it where the slider has them.
            const bool horizontal = slider->orientation() == Qt::Horizontal;
            // For a horizontal slider the band from the slider's top to the groove's top; for a
            // vertical one the band from its left edge to the groove's left edge. After is the
            // matching band past the groove's far side.
            const QRect before = horizontal
                ? QRect(whole.left(), whole.top(), whole.width(), groove.top() - whole.top())
                : QRect(whole.left(), whole.top(), groove.left() - whole.left(), whole.height());
            const QRect after = horizontal ? QRect(whole.left(), groove.bottom() + 1, whole.width(),
                                    whole.bottom() - groove.bottom())
                                           : QRect(groove.right() + 1, whole.top(),
                                               whole.right() - groove.right(), whole.height());
            // TicksAbove shares its bit with TicksLeft and TicksBothSides sets both bits, so a
            // vertical slider's left ticks are measured as "ticks above" and both bands are
            // measured for ticks on both sides.
            if (slider->tickPosition() & QSlider::TicksAbove)
                measure("ticks above", before, handleArea);
            if (slider->tickPosition() & QSlider::TicksBelow)
                measure("ticks below", after, handleArea);
        }
    }
    return out;
}

std::vector<Measure> WindowLook::DropDownShades() const
{
    std::vector<Measure> out;
    for (QComboBox *combo : shownWidgets<QComboBox>(m_window)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.frame = combo->hasFrame();
        option.currentText = combo->currentText();
        option.subControls = QStyle::SC_All;
        const QRect box = Shown(combo, combo->rect());
        // A box cut by its scroll area has neither its border nor its arrow where they belong.
        if (box.size() != combo->size() * m_picture.devicePixelRatio())
            continue;
        const QRect dropDown = Shown(combo,
            combo->style()->subControlRect(
                QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo));
        if (dropDown.isEmpty())
            continue;
        // What the box is made of and what it stands on, which shows past its round corners.
        const QColor ground = MostCommonColour(m_picture, box);
        // The border colour is read from one pixel, at the middle of the box's top edge.
        const QColor border = m_picture.pixelColor(box.center().x(), box.top());
        // A ring two pixels wide just outside the box gives what shows past its rounded corners.
        const QColor around = mostCommon(m_picture, box.adjusted(-2, -2, 2, 2), box);
        // The limit is the darkest by luminance of ground, border and surroundings; an invalid
        // colour, when the ring lies outside the picture, is passed over.
        QColor limit = ground;
        for (const QColor &colour : {border, around}) {
            if (colour.isValid() && RelativeLuminance(colour) < RelativeLuminance(limit))
                limit = colour;
        }
        // The arrow sits in the middle of the drop-down; a sunken square shows at its edges.
        const int side = std::min(dropDown.width(), dropDown.height()) * 3 / 4;
        const QRect arrow(dropDown.center() - QPoint(side / 2, side / 2), QSize(side, side));
        // Starting from the limit, the result's contrast is 1 when nothing is darker;
        // ExpectThemedLook fails values above 1.1.
        QColor darkest = limit;
        for (int y = dropDown.top(); y <= dropDown.bottom(); ++y) {
            for (int x = dropDown.left(); x <= dropDown.right(); ++x) {
                const QColor pixel = m_picture.pixelColor(x, y);
                if (!arrow.contains(x, y) && RelativeLuminance(pixel) < RelativeLuminance(darkest))
                    darkest = pixel;
            }
        }
        out.push_back({describe(combo) + quoted(combo->currentText()) + " darkest "
                + darkest.name().toStdString() + " against " + limit.name().toStdString(),
            ContrastRatio(darkest, limit)});
    }
    return out;
}

std::vector<Measure> WindowLook::MenuIndicators() const
{
    std::vector<Measure> out;
    for (QPushButton *button : shownWidgets<QPushButton>(m_window)) {
        QMenu *menu = button->menu();
        if (!menu)
            continue;
        // These are the button's own grabs, not the window picture; the menu is detached for the
        // second grab and put back at once, so the button's state changes only for a moment.
        const QImage with = button->grab().toImage();
        button->setMenu(nullptr);
        const QImage without = button->grab().toImage();
        button->setMenu(menu);
        int changed = 0;
        // Only the area the two grabs share is compared. A 100 by 30 button with 60 changed pixels
        // measures 60 / 3000 = 0.02; grabs of different sizes measure 1.
        for (int y = 0; y < std::min(with.height(), without.height()); ++y) {
            for (int x = 0; x < std::min(with.width(), without.width()); ++x)
                changed += with.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
        }
        // At least 1, so an empty grab does not divide by zero.
        const double pixels = double(std::max(1, with.width() * with.height()));
        out.push_back({describe(button) + quoted(button->text()),
            with.size() == without.size() ? changed / pixels : 1.0});
    }
    return out;
}

std::string ThemeCase::Name() const
{
    // For example "light" or "light then dark".
    return std::string(start) + (then ? std::string(" then ") + then : std::string());
}

void ThemeCase::Start() const
{
    Appearance::Select(QString::fromLatin1(start));
}

void ThemeCase::Switch() const
{
    if (then)
        Appearance::Select(QString::fromLatin1(then));
    // Events are processed even without a second theme, so every case leaves its windows equally
    // settled.
    QApplication::processEvents();
}

const std::vector<ThemeCase> &ThemeCases()
{
    // Built once on first use and shared by every caller.
    static const std::vector<ThemeCase> cases {{"light"}, {"dark"}, {"light", "dark"}};
    return cases;
}

ThemedLook ExpectThemedLook(QWidget &window, const std::string &name, bool dark,
    const std::function<bool(const QWidget *)> &exempt)
{
    const std::string theme = dark ? " (dark)" : " (light)";
    // Every failure below carries the window's name and the theme.
    SCOPED_TRACE(name + theme);
    const WindowLook look(window);
    // Each group's worst value, with what it was, in the test's record.
    auto check = [&](const char *kind, const std::vector<Measure> &measures, bool highIsBad,
                     double limit) {
        // Each bad measure fails on its own; the worst, the highest when high is bad and the
        // lowest otherwise, is also recorded as a property such as "name (dark) text contrast".
        const Measure *worst = nullptr;
        for (const Measure &m : measures) {
            const bool bad = highIsBad ? m.value > limit : m.value < limit;
            EXPECT_FALSE(bad) << kind << ": " << m.what << " " << m.value;
            if (!worst || (highIsBad ? m.value > worst->value : m.value < worst->value))
                worst = &m;
        }
        if (worst) {
            ::testing::Test::RecordProperty(
                name + theme + " " + kind, std::to_string(worst->value) + " " + worst->what);
        }
    };
    // The fields go in ThemedLook's order, so the states begin with the slider measures; the check
    // boxes' are appended below.
    ThemedLook out {look.TextContrasts(exempt), look.StyleDrawnLuminances(), look.SliderContrasts(),
        look.DropDownShades(), look.MenuIndicators()};
    {
        // Each check box in its state and in the other.
        std::vector<QCheckBox *> boxes;
        // Only enabled boxes are flipped, the same ones CheckBoxContrasts measures.
        for (QCheckBox *box : shownWidgets<QCheckBox>(window)) {
            if (box->isEnabled())
                boxes.push_back(box);
        }
        const std::vector<Measure> now = look.CheckBoxContrasts();
        out.states.insert(out.states.end(), now.begin(), now.end());
        auto flip = [&] {
            for (QCheckBox *box : boxes) {
                // Blocking signals keeps the window's own handlers from reacting to the brief
                // change of state.
                const QSignalBlocker quiet(box);
                box->setChecked(!box->isChecked());
            }
        };
        flip();
        // A new WindowLook is needed because each takes its picture when made; the second flip
        // puts every box back.
        const std::vector<Measure> other = WindowLook(window).CheckBoxContrasts();
        flip();
        out.states.insert(out.states.end(), other.begin(), other.end());
    }
    check("text contrast", out.texts, false, 3.0);
    check("state contrast", out.states, false, 3.0);
    // Luminance of style-drawn parts is limited only in the dark theme.
    if (dark)
        check("style-drawn luminance", out.parts, true, 0.2);
    // Nothing in a drop-down is darker than the box by a tenth of contrast or more.
    check("drop-down shade", out.dropDowns, true, 1.1);
    // A limit of 0 means any pixel the menu changes fails.
    check("menu indicator", out.menus, true, 0.0);
    return out;
}

int CountOf(const std::vector<Measure> &parts, const std::string &kind)
{
    // rfind at position 0 is a prefix test: "QCheckBox" counts "QCheckBox#FilesHidden indicator
    // checked".
    return int(std::count_if(
        parts.begin(), parts.end(), [&](const Measure &m) { return m.what.rfind(kind, 0) == 0; }));
}

} // namespace desktop::testing
