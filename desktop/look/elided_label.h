#pragma once

// A one-line text that ends in "…" when it does not fit its width, and lets its column shrink
// below the text's width. text() stays the whole text; what shows is elided again each time the
// label paints, so after every resize, font change or new text. A label may name a widget whose
// tool tip then holds the whole text while it is cut: the label itself, or the button it is
// part of when it lets the pointer through to that button.
//
// Threads: the user-interface thread only.

#include <QLabel>
#include <QPointer>
#include <QString>

namespace desktop {

class ElidedLabel final : public QLabel
{
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    ElidedLabel(const QString &text, QWidget *parent);

    // What the label shows at its width and font: the text, or its start and "…".
    QString Shown() const;
    bool Cut() const { return Shown() != text(); }
    // The widget whose tool tip is the whole text while it is cut (and empty otherwise).
    void SetTipOwner(QWidget *owner);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshTip();

    QPointer<QWidget> m_tipOwner;
};

} // namespace desktop
