#pragma once

// The application's modal windows: a common frame and three ready-made questions. A question
// opens without a nested event loop and is awaited; any way of closing it without a button gives
// the negative answer (false, none, "cancel").
//
// Threads: the user-interface thread only. A question whose owner goes away (and the question
// with it) answers as closed, once it is gone.

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QDialog;
class QWidget;

namespace desktop {

class Dialogs
{
public:
    // A fixed, modal dialog: no minimise or maximise, no resizing, top-most exactly when the
    // owner is top-most or full screen.
    static void ConfigureModal(QDialog *dialog, QWidget *owner);
    // A new dialog with that title and width, configured as above. Deleted once it closes.
    static QDialog *Modal(QWidget *owner, const QString &title, int width);

    static QCoro::Task<bool> ConfirmAsync(QWidget *owner, QString message);
    static QCoro::Task<std::optional<QString>> InputAsync(
        QWidget *owner, QString title, QString initial);
    // "yes", "no", "all" or "cancel".
    static QCoro::Task<QString> OverwriteAsync(QWidget *owner, QString fileName);

    // Shows a dialog built on Modal (or configured by ConfigureModal, its width fixed) and waits
    // for its result code. While it is open its height is what its content takes at its width,
    // whenever the content changes, and each new height centres it on its owner again.
    static QCoro::Task<int> ShowAsync(QDialog *dialog);
    // The result code of a dialog about to open; QDialog::Rejected when the dialog is destroyed
    // unanswered (it goes with its owner window without `finished`).
    static QCoro::Task<int> ResultAsync(QDialog *dialog);
};

} // namespace desktop
