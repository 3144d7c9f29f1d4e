#pragma once

// Testing builds: what a window shows, measured as a person reads it. Relative luminance and
// contrast by WCAG 2.1, the most common colour of a region, and the checks the look tests make
// on a whole top-level window: every visible text against what is behind it, and the parts that
// the widget style draws by itself (scroll bars, check-box indicators, sliders, combo boxes and
// their drop-downs, expander headers, menu indicators). The user-interface thread only.

#include <QColor>
#include <QImage>
#include <QRect>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace desktop::testing {

// 0 for black, 1 for white; the colour's alpha is not used.
double RelativeLuminance(const QColor &colour);
// From 1 (the same luminance) to 21 (black on white).
double ContrastRatio(const QColor &a, const QColor &b);
// The colour that most pixels of the rectangle have exactly; invalid for an empty rectangle.
QColor MostCommonColour(const QImage &image, const QRect &rect);
// The colour of the rectangle's pixel that stands out most from its most common colour: what
// it draws its marks (a text, a line) in.
QColor StrongestColour(const QImage &image, const QRect &rect);

// One measured thing: what it is (class, name, text, colours) and its value.
struct Measure
{
    std::string what;
    double value = 0;
};

// One picture of a shown top-level window, taken when made (a child's own grab has no
// background), and the measures taken on it. Widgets of other top-level windows (menus,
// dialogs) are measured on their own windows' pictures.
class WindowLook
{
public:
    explicit WindowLook(QWidget &window);

    const QImage &Picture() const { return m_picture; }
    // The part of a widget's rectangle that the window shows, in the picture's coordinates.
    QRect Shown(const QWidget *widget, const QRect &rect) const;

    // Every enabled text widget (label, button, check box, line edit with text, combo box)
    // that the window shows whole: the contrast of its text over the most common colour of its
    // rectangle. The text's colour is the one its palette gives its text (the sheet's colour for
    // the widget's plain state). Placeholders do not count; widgets for which `exempt` holds are
    // left out.
    std::vector<Measure> TextContrasts(
        const std::function<bool(const QWidget *)> &exempt = nullptr) const;
    // The parts the style draws by itself: each scroll bar's groove and handle, each slider's
    // handle, each unchecked check box's indicator, each combo box with its drop-down and each
    // expander header, with the relative luminance of their most common colour.
    std::vector<Measure> StyleDrawnLuminances() const;
    // The parts of check boxes and sliders that show their state, with the highest contrast of
    // any of their pixels against what they stand on (the most common colour just around the
    // part): each enabled check box's indicator, named with its state ("checked" or
    // "unchecked"; a disabled box may stay faint), and each enabled slider's groove (without the
    // handle), handle and ticks. A part that the window does not show, or that shows nothing
    // but its ground, measures 1 or less.
    std::vector<Measure> CheckBoxContrasts() const;
    std::vector<Measure> SliderContrasts() const;
    // Each combo box's drop-down, apart from the arrow in its middle: the darkest pixel's
    // contrast below the darker of the box's own ground and border (1 when none is darker).
    // A sunken square drawn over the box shows as a dark edge there.
    std::vector<Measure> DropDownShades() const;
    // Each push button with a menu: the share of its pixels that the menu changes (an
    // indicator), comparing it with itself without the menu for a moment.
    std::vector<Measure> MenuIndicators() const;

private:
    QWidget &m_window;
    QImage m_picture;
};

// A theme the look tests see their windows in: chosen before the windows are made, and
// possibly another chosen once they are open.
struct ThemeCase
{
    const char *start;
    const char *then = nullptr;

    std::string Name() const;
    // Chooses the starting theme.
    void Start() const;
    // Chooses the second theme, when there is one, and lets the windows take it.
    void Switch() const;
};
// Light and dark from the start, and light switched to dark at run time.
const std::vector<ThemeCase> &ThemeCases();

// What ExpectThemedLook measured of a window, so that a test can see its scene shows what it
// means to check.
struct ThemedLook
{
    std::vector<Measure> texts, parts, states, dropDowns, menus;
};

// The look of one shown top-level window in the current theme, as a test's expectations: every
// text at least 3:1 over its ground; every check box's indicator, checked and unchecked (each
// box is measured in its state and, its signals blocked, in the other for a moment), and every
// slider's groove, handle and ticks at least 3:1 against their ground; in the dark theme every
// part the style draws by itself at most 0.2 in luminance; no drop-down shade darker than its
// box; no menu indicator. `name` names the window in failures and in the test's recorded
// properties (the worst values).
ThemedLook ExpectThemedLook(QWidget &window, const std::string &name, bool dark,
    const std::function<bool(const QWidget *)> &exempt = nullptr);
// How many of the measures are of that kind ("QScrollBar", "QCheckBox#FilesHidden", ...).
int CountOf(const std::vector<Measure> &measures, const std::string &kind);

} // namespace desktop::testing
