#pragma once

// The application's line icons: 24 x 24 stroked paths (stroke 1.7, round caps and joins, no
// fill), drawn #0076C8 in both themes or white, and the small controls built from them. The main
// window's Back and Settings icons are the exceptions: their stroke follows the theme's #294A66,
// at 1.8 and 1.6.

#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace desktop {

// One icon scaled uniformly into its square and centred. Painted at 0.35 opacity while
// disabled.
class Glyph : public QWidget
{
public:
    Glyph(const QString &name, bool white, int size, QWidget *parent = nullptr);
    const QString &Name() const { return m_name; }
    bool White() const { return m_white; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    bool m_white;
};

class Icons
{
public:
    using Action = std::function<QCoro::Task<void>()>;

    // The SVG path data of the icon, the right arrow for any other name or none.
    static QString Data(const QString &name);
    // Every named icon, in the order of the table.
    static const QStringList &Names();
    // The icon as a QIcon at any size (its disabled form at 0.35 opacity).
    static QIcon Icon(const QString &name, bool white);
    static Glyph *MakeGlyph(const QString &name, bool white, int size, QWidget *parent = nullptr);
    // A button showing the icon at 20, class "icon" (and "primary", white, when primary); the
    // tip is its tool tip and accessible name. A click starts the action without waiting.
    static QPushButton *Button(const QString &name, const QString &tip, Action action, bool primary,
        QWidget *parent = nullptr);
    // A row: the icon at 19 and the text, 9 apart, centred vertically.
    static QWidget *Label(
        const QString &name, const QString &text, bool white, QWidget *parent = nullptr);
    // The "Rozłącz" button with the "close" icon, class "neutralDisconnect".
    static QPushButton *Disconnect(Action action, QWidget *parent = nullptr);
};

} // namespace desktop
