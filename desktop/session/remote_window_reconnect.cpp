// Reconnection after a drop: a budget per outage, the first attempt after 1.5 s, 5 s between
// failed attempts, and the new connection ID handed back to the main window.

#include "desktop/session/remote_window.h"

#include "desktop/session/reconnect_timing.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"

#include <QLabel>
#include <QPushButton>

namespace desktop {

// Reconnects the session after a drop. ConnectionLost ends the session and, when it had connected,
// automatic retry is allowed and a ReconnectFunction exists, calls StartReconnect; the reconnect
// button calls it in manual mode. Each start cancels the previous run's token, increments
// m_reconnectSerial, and computes a deadline from the current time and the previous deadline
// through ReconnectTiming, then launches reconnectLoop. The loop waits, then alternates
// reconnectAttempt calls and waits until the deadline, a cancel, or an attempt that says stop. A
// successful attempt adopts the new connection ID, resets per-connection state and reports the ID
// through ConnectionChanged.
void RemoteWindow::ConnectionLost()
{
    // Ignores drops once the view is closed, already ended, or ended by the user, so End runs only
    // once per outage.
    if (m_closed || m_ended || m_endedByUser)
        return;
    End(QStringLiteral("Połączenie zostało przerwane."));
    // The button is shown whenever manual retry is possible, even when no automatic retry starts.
    m_reconnectButton->setVisible(bool(ReconnectFunction));
    if (m_wasConnected && ReconnectMinutes > 0 && ReconnectFunction)
        StartReconnect(false);
}

void RemoteWindow::StartReconnect(bool manual)
{
    m_reconnecting = true;
    // Cancels the previous loop's token first; that loop checks its own token and stops.
    CancelReconnect();
    base::CancellationToken source;
    // m_reconnectSource keeps this token so that CancelReconnect can cancel the loop it is given.
    m_reconnectSource = source;
    // The serial marks this run; the loop compares it on exit to tell whether a newer run replaced
    // it.
    ++m_reconnectSerial;
    const auto deadline
        = ReconnectTiming::Deadline(clock().now(), manual, ReconnectMinutes, m_reconnectDeadline);
    m_reconnectDeadline = deadline;
    // The task is not awaited; the loop runs on its own and reports only through the status and
    // the button.
    auto loop = reconnectLoop(source, deadline);
    static_cast<void>(loop);
}

void RemoteWindow::CancelReconnect()
{
    // Does nothing when no run is active, so repeated calls are harmless.
    if (!m_reconnectSource)
        return;
    auto source = std::move(*m_reconnectSource);
    // The member is emptied before cancel is called, so anything reacting to the cancel already
    // sees no active run.
    m_reconnectSource.reset();
    source.cancel();
}

void RemoteWindow::ReconnectClick()
{
    // m_ended is not checked here, because the drop itself ended the session; only closing or
    // ending by the user blocks a manual retry.
    if (ReconnectFunction && !m_closed && !m_endedByUser)
        StartReconnect(true);
}

QCoro::Task<void> RemoteWindow::reconnectLoop(
    base::CancellationToken source, std::chrono::system_clock::time_point deadline)
{
    // The view can be destroyed while the coroutine is suspended, so members are touched only
    // after self is checked.
    QPointer<RemoteWindow> self(this);
    base::Clock &clock = this->clock();
    const std::uint64_t serial = m_reconnectSerial;
    bool waited = co_await clock.sleep(ReconnectTiming::kFirstWait, source);
    // If the first wait does not complete, the loop never attempts and goes straight to
    // re-enabling the button.
    while (waited && self) {
        const auto now = clock.now();
        if (m_closed || m_endedByUser || source.isCanceled() || now >= deadline) {
            setStatus(
                QStringLiteral("Nie udało się przywrócić połączenia. Możesz spróbować ponownie."));
            break;
        }
        setStatus(ReconnectTiming::Countdown(ReconnectTiming::SecondsLeft(now, deadline)));
        // The button stays disabled for the whole loop and is re-enabled only after it exits.
        m_reconnectButton->setEnabled(false);
        const bool retry = co_await reconnectAttempt(source);
        // Stops when the view is gone, the attempt says not to retry, or the run was cancelled.
        if (!self || !retry || source.isCanceled())
            break;
        waited = co_await clock.sleep(ReconnectTiming::kRetryWait, source);
    }
    if (!self)
        co_return;
    m_reconnectButton->setEnabled(true);
    // A newer reconnection may have replaced this one meanwhile; its source stays.
    if (m_reconnectSerial == serial)
        m_reconnectSource.reset();
}

// One attempt; true when the loop should wait and try again.
QCoro::Task<bool> RemoteWindow::reconnectAttempt(base::CancellationToken source)
{
    QPointer<RemoteWindow> self(this);
    co_await DisconnectAsync();
    // Returns true here, but the loop checks self and cancellation again right after, so it stops
    // anyway.
    if (!self || source.isCanceled())
        co_return true;
    // The function and the call are copied before the await so they can still be used after the
    // view is destroyed.
    auto function = ReconnectFunction;
    CoreCall call = m_services.call;
    auto connection = co_await function();
    if (!self) {
        // The view is gone: the new connection has nobody to serve.
        if (connection) {
            auto replyTask = call("disconnect", Value {{"connection", *connection}});
            auto reply = co_await std::move(replyTask);
            static_cast<void>(reply);
        }
        co_return false;
    }
    if (!connection) {
        const Failure &failure = connection.error();
        // A core failure whose code ReconnectTiming marks as final shows the core's public
        // message, hides the button and ends the loop.
        if (failure.Kind() == FailureKind::Core && failure.Core()
            && ReconnectTiming::StopsRetrying(failure.Core()->Code())) {
            setStatus(failure.Core()->PublicMessage());
            m_reconnectButton->hide();
            co_return false;
        }
        // Only these failure kinds let the loop try again; any other kind stops it.
        const bool retried = failure.Kind() == FailureKind::InputOutput
            || failure.Kind() == FailureKind::Core || failure.Kind() == FailureKind::Canceled
            || failure.Kind() == FailureKind::Timeout;
        co_return retried;
    }
    // The new connection is adopted only if nobody cancelled, closed or ended the session during
    // the await.
    if (!source.isCanceled() && !m_closed && !m_endedByUser) {
        m_connectionId = *connection;
        m_ended = false;
        m_latestSection.reset();
        m_copyContextReady = false;
        m_clipboardReady = false;
        ResetTransferRates();
        // The chat's open history requests went with the old connection.
        m_chat->ForgetRequests();
        setStatus(QStringLiteral("Ponowne łączenie…"));
        if (ConnectionChanged)
            ConnectionChanged(m_connectionId);
        // False ends the loop: success needs no further attempts.
        co_return false;
    }
    // The session no longer wants this connection, so it is disconnected instead of left open.
    auto replyTask = call("disconnect", Value {{"connection", *connection}});
    auto reply = co_await std::move(replyTask);
    static_cast<void>(reply);
    co_return false;
}

} // namespace desktop
