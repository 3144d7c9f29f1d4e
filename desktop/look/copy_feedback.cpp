/*
 * Copies text to a clipboard and shows a confirmation label below the button for kShown, keeping
 * one Status per button in a process-wide State. CopyAsync takes a new version number, waits for
 * the clipboard, and opens the tip only if its version is still the newest. It then sleeps on the
 * record's cancellation token and closes the tip again only if it is still newest. Clear bumps the
 * versions of a window's buttons, closes their tips and cancels their tokens; a button's
 * destruction erases its record and cancels too. Configure swaps in another clipboard and clock,
 * and clipboard() and clock() fall back to the system ones while these are null.
 */
#include "desktop/look/copy_feedback.h"

#include "desktop/shell/ui_text.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace desktop {
namespace {

// Reports success only when reading the clipboard back gives the same text that was set.
class SystemCopyClipboard final : public CopyClipboard
{
public:
    bool Available() const override { return QGuiApplication::clipboard() != nullptr; }
    QCoro::Task<bool> SetTextAsync(QString text) override
    {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            co_return false;
        clipboard->setText(text, QClipboard::Clipboard);
        co_return clipboard->text(QClipboard::Clipboard) == text;
    }
};

struct Status
{
    QString savedTip;
    // Raised by each CopyAsync and by Clear; a copy touches the tip only while the number it took
    // is still the current one.
    std::uint64_t version = 0;
    QPointer<QLabel> tip;
    // Ends the waits of the button's copies at once: canceled by Clear() and when the button
    // goes, so that no copy outlives its button.
    base::CancellationToken shown;
};

struct State
{
    QHash<QAbstractButton *, Status> records;
    CopyClipboard *clipboard = nullptr;
    base::Clock *clock = nullptr;
};

State &state()
{
    // One State for the process, built on first use; records are keyed by raw button pointers, so
    // a record must be erased when its button is destroyed, before the address can be reused by
    // another button.
    static State s;
    return s;
}

CopyClipboard &clipboard()
{
    static SystemCopyClipboard system;
    return state().clipboard ? *state().clipboard : system;
}

base::Clock &clock()
{
    return state().clock ? *state().clock : base::SystemClock();
}

Status &record(QAbstractButton *button)
{
    auto &records = state().records;
    auto found = records.find(button);
    if (found != records.end())
        return *found;
    // The record goes with its button, and the copies waiting on it end.
    QObject::connect(button, &QObject::destroyed, [button] {
        auto found = state().records.find(button);
        if (found == state().records.end())
            return;
        // The token is copied out before the erase, because the record holding it is gone
        // afterwards; cancelling last means any copy resumed by it already finds no record.
        const base::CancellationToken shown = found->shown;
        state().records.erase(found);
        shown.cancel();
    });
    Status fresh;
    fresh.savedTip = button->toolTip();
    return *records.insert(button, fresh);
}

void closeTip(QAbstractButton *button, Status &status)
{
    if (status.tip)
        status.tip->hide();
    // Puts back the tool tip the button had before its first copy, which every later copy on it
    // leaves in savedTip.
    button->setToolTip(status.savedTip);
}

void openTip(QAbstractButton *button, Status &status, const QString &message)
{
    if (!status.tip) {
        status.tip = new QLabel(button, Qt::ToolTip | Qt::FramelessWindowHint);
        status.tip->setObjectName(QStringLiteral("CopyFeedbackTip"));
        status.tip->setMargin(6);
    }
    button->setToolTip(message);
    status.tip->setText(message);
    status.tip->adjustSize();
    // Below the button.
    status.tip->move(button->mapToGlobal(QPoint(0, button->height() + 4)));
    status.tip->show();
}

} // namespace

QCoro::Task<void> CopyFeedback::CopyAsync(QWidget *window, QString text, QAbstractButton *button)
{
    if (!window || !window->windowHandle() || !button || !clipboard().Available() || text.isEmpty())
        co_return;
    QPointer<QAbstractButton> guard(button);
    Status &status = record(button);
    // A token that Clear cancelled would end this wait at once, so a fresh one replaces it before
    // this copy takes it.
    if (status.shown.isCanceled())
        status.shown = {};
    const std::uint64_t version = ++status.version;
    const base::CancellationToken shown = status.shown;

    const bool copied = co_await clipboard().SetTextAsync(text);
    const QString message = UiText::Get(
        copied ? QStringLiteral("Skopiowano") : QStringLiteral("Nie udało się skopiować."));
    if (!guard)
        co_return;
    auto found = state().records.find(guard.data());
    // A newer copy or a Clear has raised the version during the clipboard wait; that one owns the
    // tip now.
    if (found == state().records.end() || found->version != version)
        co_return;
    openTip(guard.data(), *found, message);

    // Returns after kShown or as soon as the token is cancelled by Clear or the button's
    // destruction.
    co_await clock().sleep(kShown, shown);
    // Looked up by address first: a button being destroyed ends this wait from inside its
    // destructor, where it is no longer a button, and its record is already gone.
    found = state().records.find(button);
    if (found == state().records.end() || found->version != version || !guard)
        co_return;
    closeTip(guard.data(), *found);
}

void CopyFeedback::Clear(QWidget *window)
{
    auto &records = state().records;
    std::vector<base::CancellationToken> ended;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it.key()->window() != window)
            continue;
        // Raising the version makes the copies now waiting on this button do nothing when they
        // resume.
        ++it->version;
        closeTip(it.key(), *it);
        ended.push_back(it->shown);
    }
    // Their copies resume (and find nothing left to do) only once the records are left alone.
    for (const base::CancellationToken &shown : ended)
        shown.cancel();
}

QLabel *CopyFeedback::TipOf(QAbstractButton *button)
{
    auto found = state().records.constFind(button);
    if (found == state().records.constEnd() || !found->tip || !found->tip->isVisible())
        return nullptr;
    return found->tip.data();
}

void CopyFeedback::Configure(CopyClipboard *clipboard, base::Clock *clock)
{
    state().clipboard = clipboard;
    state().clock = clock;
}

} // namespace desktop
