#pragma once

// Copies a text to the clipboard and confirms it in a tip below the button that was used, for
// 1800 ms. Each button has its own tip window (the toolkit's tool tip is one for the whole
// application) and a record with the tool tip it had before its first copy and a version
// counter: overlapping copies on one button are ordered by it, the latest owns the tip and only
// it restores the saved tool tip. The record goes with the button.
//
// Threads: the user-interface thread only.

#include "internal/base/clock.h"

#include <QString>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;
class QWidget;

namespace desktop {

// Where copied text goes; the system clipboard by default.
class CopyClipboard
{
public:
    virtual ~CopyClipboard() = default;
    // Whether there is a clipboard at all.
    virtual bool Available() const = 0;
    // Completes with true when the text is on the clipboard.
    virtual QCoro::Task<bool> SetTextAsync(QString text) = 0;
};

class CopyFeedback
{
public:
    static constexpr std::chrono::milliseconds kShown {1800};

    // Completes when the feedback is over (its time passed, Clear() ended it or the button
    // went), or at once when nothing could be done (no window on screen, no clipboard, no text).
    static QCoro::Task<void> CopyAsync(QWidget *window, QString text, QAbstractButton *button);
    // Ends the feedback of every button of the window at once and restores their tool tips.
    static void Clear(QWidget *window);

    // The tip window of a button while it shows, else null.
    static QLabel *TipOf(QAbstractButton *button);

    // Replaces the clipboard and the clock (null: the system's). Both must outlive their use.
    static void Configure(CopyClipboard *clipboard, base::Clock *clock);
};

} // namespace desktop
