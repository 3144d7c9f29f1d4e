#pragma once

// The application's widget style: Fusion, with the check boxes, radio buttons and sliders drawn
// in the theme's colours. Fusion draws their edges from the window's own colour, which stands
// out from the window too little to be seen. Here an unchecked box's edge and a slider's groove
// and ticks take the theme's muted text colour; the checked state, the slider's filled part and
// its handle's ring take the accent, and the check mark the card's colour on the accent: each
// stands at 3:1 or more against what it is drawn on. A disabled control takes the border colour
// and stays faint. The colours are read from the theme when painting, so a theme switch needs
// nothing more. Sizes stay Fusion's; a slider's groove and handle keep Fusion's place along it,
// but across it they sit in the band beside the ticks' room, where Fusion lets the handle run
// past the slider's edge. Style sheets wrap this style and leave these parts to it as long as
// they do not restyle them.
//
// Threads: the user-interface thread only.

#include <QProxyStyle>

namespace desktop {

class ControlStyle final : public QProxyStyle
{
public:
    ControlStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
        const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
        QPainter *painter, const QWidget *widget = nullptr) const override;
};

} // namespace desktop
