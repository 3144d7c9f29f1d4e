#include "internal/desktopcore/core.h"

#include "internal/base/build_info.h"
#include "internal/base/crypto.h"
#include "internal/base/device_id.h"
#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wake_event.h"
#include "internal/clientdiag/queue.h"
#include "internal/clientdiag/upload.h"
#include "internal/desktopcore/emitter.h"
#include "internal/desktopcore/errors.h"
#include "internal/platform/identity.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace desktopcore {

using base::json::Value;

namespace {

// How long the end of the core waits for its controller sessions to be done.
constexpr std::chrono::seconds kSessionEndLimit {5};

// The way into the core for the threads it hands its emitter and failure record to. A session
// whose engine would not end still reads that engine's output after the core has stopped waiting
// for it and gone; the core closes the gate on its way out, after which such late calls find
// nothing. Closing waits for the calls already inside.
class CallGate
{
public:
    // Held for the length of one call; false once the gate is closed.
    class Pass
    {
    public:
        explicit Pass(CallGate &gate)
            : m_gate(gate)
            , m_entered(gate.enter())
        { }
        ~Pass()
        {
            if (m_entered)
                m_gate.leave();
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        CallGate &m_gate;
        bool m_entered;
    };

    void close()
    {
        std::unique_lock lock(m_mutex);
        m_open = false;
        m_idle.wait(lock, [this] { return m_inside == 0; });
    }

private:
    bool enter()
    {
        std::lock_guard lock(m_mutex);
        if (m_open)
            ++m_inside;
        return m_open;
    }
    void leave()
    {
        std::lock_guard lock(m_mutex);
        if (--m_inside == 0)
            m_idle.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_open = true;
    int m_inside = 0;
};

class Core
{
public:
    Core(RunOptions options, std::unique_ptr<Account> account)
        : m_options(std::move(options))
        , m_account(std::move(account))
        , m_out(m_options.outFd)
        , m_emitter(m_out, [this] { onWriteFailed(); })
        , m_diagnostics(m_options.diagnosticsDirectory.empty()
                  ? clientdiag::UserDirectory(m_options.origin)
                  : m_options.diagnosticsDirectory)
    {
        m_wakeOpened = m_wake.open();
        m_state.origin = m_options.origin;
        m_state.clientPath = m_options.clientPath;
        // What sessions are handed goes through the gate: they may outlive the core.
        m_state.emit = [this, gate = m_gate](const Value &object) {
            const CallGate::Pass pass(*gate);
            return pass && m_emitter.emit(object);
        };
        m_state.account = m_account.get();
        m_state.portableOptions = m_options.portable;
        m_state.serviceControl = m_options.service;
        m_emitter.setFailureRecorder(
            [this](const std::string &op, const base::Error &e) { recordCoreFailure(op, e); });
        m_state.clientOptions.emitText = [this, gate = m_gate](std::string_view body) {
            const CallGate::Pass pass(*gate);
            return pass && m_emitter.emitText(body);
        };
        m_state.clientOptions.recordFailure
            = [this, gate = m_gate](const std::string &op, const base::Error &e) {
                  if (const CallGate::Pass pass(*gate); pass)
                      recordCoreFailure(op, e);
              };
        m_handler = m_options.makeHandler ? m_options.makeHandler(m_state)
                                          : std::make_unique<CommandTable>(m_state);
    }

    ~Core()
    {
        m_gate->close();
        if (m_reader.joinable())
            m_reader.join();
    }

    base::Status run()
    {
        if (!m_wakeOpened)
            return base::fail(m_wakeOpened.error());
        Value ready = {{"type", "ready"}, {"protocol", 1}, {"server", m_options.origin}};
        m_emitter.emit(ready);

        QObject::connect(&m_flushTimer, &QTimer::timeout, &m_anchor, [this] { queueFlush(); });
        m_flushTimer.start(m_options.flushInterval);
        QTimer::singleShot(0, &m_anchor, [this] { queueFlush(); });

        m_reader = std::thread([this] { readerLoop(); });
        m_loop.exec();
        m_reader.join();
        return m_exit;
    }

private:
    // --- reader thread -----------------------------------------------------------------------

    void readerLoop()
    {
        // On a pipe or socket the reader works non-blocking: it reads first and waits (for data
        // or the wake signal) only when nothing is ready. A terminal is left as it is, since its
        // flags are shared with whoever else uses it.
        bool nonBlocking = false;
        struct stat st
        {
        };
        const int flags = ::fcntl(m_options.inFd, F_GETFL);
        if (::fstat(m_options.inFd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            && flags >= 0) {
            nonBlocking
                = (flags & O_NONBLOCK) || ::fcntl(m_options.inFd, F_SETFL, flags | O_NONBLOCK) == 0;
        }
        base::FdReader in(m_options.inFd, m_wake.fd(), nonBlocking);
        for (;;) {
            auto frame = base::ReadNativeSecret(in);
            if (!frame) {
                if (frame.error().kind() == base::ErrorKind::EndOfStream)
                    return readerEnded({});
                if (frame.error().kind() == base::ErrorKind::Canceled)
                    return readerEnded(base::fail("core stopped"));
                return readerEnded(base::fail(frame.error()));
            }
            // Decoding wipes every text of the frame, passwords of any command included.
            auto request = DecodeRequest(*frame);
            frame->clear();
            if (!request)
                return readerEnded(base::fail(request.error()));
            if (m_state.context.isCanceled())
                return readerEnded(base::fail("core stopped"));

            if (CommandTable::isInline(request->command)) {
                auto outcome = m_handler->dispatchInline(*request);
                respond(*request, outcome);
                continue;
            }
            if (!enqueue(std::move(*request)))
                continue;
            QMetaObject::invokeMethod(
                &m_anchor, [this] { pumpWorker(); }, Qt::QueuedConnection);
        }
    }

    // Queues a worker request. With every slot taken the request is answered at once, so the
    // reader keeps reading and native and disconnect keep flowing.
    bool enqueue(Request request)
    {
        {
            std::lock_guard lock(m_queueMutex);
            if (m_queue.size() < kQueueSlots) {
                m_queue.push_back(std::move(request));
                return true;
            }
        }
        if (request.command == "diagnostics-flush")
            return false; // never answered
        respond(
            request, base::fail(base::Error::wrap("OPERATION_FAILED", base::Error("core busy"))));
        return false;
    }

    void readerEnded(base::Status status)
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this, status] { beginShutdown(status); }, Qt::QueuedConnection);
    }

    // --- responses (reader and worker) -------------------------------------------------------

    void respond(Request &request, const base::Result<Value> &outcome,
        const std::optional<Value> &resultOnError = {})
    {
        request.dropSecrets();
        const std::string operation
            = request.command == "host-action" ? "host-action." + request.name : request.command;
        if (!outcome)
            recordCoreFailure(operation, outcome.error());
        if (outcome && (request.command == "host-status" || request.command == "host-action")) {
            std::string text = base::json::Encode(*outcome);
            if (auto parsed = base::json::Parse(text); parsed && parsed->is_object()) {
                auto id = parsed->value("id", Value());
                if (id.is_string() && base::IsDeviceId(id.get<std::string>()))
                    m_state.setHeldDeviceId(id.get<std::string>());
            }
            base::wipe(text);
        }
        m_emitter.emit(MakeResponse(request.id, outcome, resultOnError), operation);
    }

    // Called from the reader, the worker and any thread that emits; the queue has its own lock.
    void recordCoreFailure(const std::string &operation, const base::Error &error)
    {
        if (m_state.context.isCanceled())
            return;
        if (m_options.recordFailure) {
            m_options.recordFailure(operation, error, m_state.heldDeviceId());
            return;
        }
        clientdiag::Event event = clientdiag::New(
            "core", operation, safeError(error), base::VersionText(), base::BuildNumber());
        event.kind = clientdiag::Kind(error);
        event.deviceId = m_state.heldDeviceId();
        // An event that breaks the rules (a command name with capitals) is dropped there.
        m_diagnostics.Record(event);
    }

    void onWriteFailed()
    {
        // The output is gone: nothing can be answered any more. Cancel everything and release a
        // reader that may be blocked on standard input.
        m_state.context.cancel();
        m_wake.signal();
    }

    // --- worker (this thread) ----------------------------------------------------------------

    void queueFlush()
    {
        if (m_stopping)
            return;
        Request flush;
        flush.command = "diagnostics-flush";
        {
            std::lock_guard lock(m_queueMutex);
            if (m_queue.size() >= kQueueSlots) {
                m_flushDeferred = true;
                return;
            }
            m_queue.push_back(std::move(flush));
        }
        pumpWorker();
    }

    std::optional<Request> take()
    {
        std::lock_guard lock(m_queueMutex);
        if (m_queue.empty())
            return std::nullopt;
        Request r = std::move(m_queue.front());
        m_queue.pop_front();
        if (m_flushDeferred && !m_stopping) {
            Request flush;
            flush.command = "diagnostics-flush";
            m_queue.push_back(std::move(flush));
            m_flushDeferred = false;
        }
        return r;
    }

    void pumpWorker()
    {
        if (m_workerBusy)
            return;
        workerLoop();
    }

    QCoro::Task<> workerLoop()
    {
        m_workerBusy = true;
        while (auto request = take()) {
            if (request->command == "diagnostics-flush") {
                // Never answered, whatever happens.
                co_await prepareFlush();
                continue;
            }
            auto outcome = co_await m_handler->dispatch(*request);
            respond(*request, outcome, outcome ? std::nullopt : m_handler->takeResultOnError());
        }
        m_workerBusy = false;
        if (m_stopping)
            finishShutdown();
    }

    // Starts an upload of the oldest queued events unless one is running or nothing waits.
    QCoro::Task<> prepareFlush()
    {
        if (m_state.context.isCanceled() || m_diagnostics.Pending().empty())
            co_return;
        bool idle = false;
        if (!m_flushBusy.compare_exchange_strong(idle, true))
            co_return;
        std::optional<DiagnosticsUploadTarget> target;
        if (m_options.diagnosticsTarget)
            target = co_await m_options.diagnosticsTarget();
        else
            target = co_await accountTarget();
        if (!target || !target->client) {
            endFlush();
            co_return;
        }
        flushDiagnostics(std::move(*target));
    }

    // The signed-in session, else the guest session, made within 5 s when none is known yet.
    QCoro::Task<std::optional<DiagnosticsUploadTarget>> accountTarget()
    {
        Account &account = *m_account;
        if (account.signedIn()) {
            co_return DiagnosticsUploadTarget {
                &account.http(), "/api/client-errors", account.csrf()};
        }
        if (account.guestCsrf().empty()) {
            auto guest = co_await account.EnsureGuest(m_state.context, std::chrono::seconds(5));
            if (!guest)
                co_return std::nullopt;
        }
        co_return DiagnosticsUploadTarget {
            &account.http(), "/api/guest/client-errors", account.guestCsrf()};
    }

    // Runs beside the worker; only the queue (its own lock) and the target's client are shared.
    QCoro::Task<> flushDiagnostics(DiagnosticsUploadTarget target)
    {
        const QDeadlineTimer deadline(m_options.flushLimit);
        auto upload = [this, target, deadline](
                          base::CancellationToken cancel, std::vector<clientdiag::Event> events) {
            return clientdiag::UploadSession(std::move(cancel), deadline, *target.client,
                m_options.origin, target.path, target.csrfToken, std::move(events));
        };
        // Events that were not delivered stay queued for the next flush.
        (void)co_await m_diagnostics.Flush(m_state.context, upload);
        endFlush();
    }

    void endFlush()
    {
        m_flushBusy = false;
        if (m_stopping)
            finishShutdown();
    }

    void beginShutdown(base::Status status)
    {
        if (m_stopping)
            return;
        m_stopping = true;
        m_exit = std::move(status);
        m_state.context.cancel();
        m_flushTimer.stop();
        // Requests already queued still run, with the cancelled context, and are answered.
        if (m_workerBusy)
            return;
        bool pending;
        {
            std::lock_guard lock(m_queueMutex);
            pending = !m_queue.empty();
        }
        if (pending)
            workerLoop();
        else
            finishShutdown();
    }

    void finishShutdown()
    {
        // A running upload ends promptly once the context is cancelled, and comes back here.
        if (m_finished || m_workerBusy || m_flushBusy)
            return;
        if (!sessionsEnded())
            return;
        // The portable host ends on this thread: its loop runs here, so it is waited for by
        // coming back here once it is done.
        if (m_state.portable && !m_state.portable->done().isCanceled()) {
            if (!m_portableWaited) {
                m_portableWaited = true;
                m_state.portable->cancel();
                m_state.portable->done().onCancel([this] {
                    QMetaObject::invokeMethod(
                        &m_anchor, [this] { finishShutdown(); }, Qt::QueuedConnection);
                });
            }
            return;
        }
        if (!directoryEventsEnded())
            return;
        if (!ownerLeaseReleased())
            return;
        m_finished = true;
        // Keys, tokens and cookies go now, not when the process happens to end.
        m_account->Close();
        m_loop.quit();
    }

    // The monitor of the service's sessions ends with the context (closing its bar and chat
    // windows); then the lease goes. False while the monitor is still ending; it comes back here.
    bool ownerLeaseReleased()
    {
        if (m_state.ownerMonitor && !m_state.ownerMonitorDone.isCanceled()) {
            if (!m_monitorWaited) {
                m_monitorWaited = true;
                m_state.ownerMonitorDone.onCancel([this] {
                    QMetaObject::invokeMethod(
                        &m_anchor, [this] { finishShutdown(); }, Qt::QueuedConnection);
                });
            }
            return false;
        }
        if (auto release = std::exchange(m_state.releaseOwnerLease, {}))
            release();
        return true;
    }

    // Stops the directory events and waits, with the event loop running, until every reader has
    // ended: each has a connection of its own, whose network thread must end before the process.
    // False while it waits; it comes back here.
    bool directoryEventsEnded()
    {
        if (auto stop = std::exchange(m_state.stopDirectoryEvents, {}))
            stop();
        const auto left = m_account->directoryEventReadersLeft();
        if (left.empty())
            return true;
        // Each reader's end comes back here, and the loop runs until the last one has ended.
        for (const base::CancellationToken &done : left) {
            done.onCancel([this] {
                QMetaObject::invokeMethod(
                    &m_anchor, [this] { finishShutdown(); }, Qt::QueuedConnection);
            });
        }
        return false;
    }

    // Ends every controller session and waits, with the event loop running, until each is done
    // or a few seconds have passed: those still open and those the application ended that are
    // still cleaning up. Each session cleans up on its own thread (engine, folder) and may still
    // emit until it is done; one that is not done in time finds the gate closed once the core has
    // gone. Its connections end on this thread, which they need the event loop for. False while
    // it waits; it comes back here.
    bool sessionsEnded()
    {
        if (!m_endingSessions) {
            m_endingSessions = true;
            for (base::CancellationToken &done : m_state.sessions.endAll()) {
                const auto id = done.onCancel([this] {
                    QMetaObject::invokeMethod(
                        &m_anchor, [this] { finishShutdown(); }, Qt::QueuedConnection);
                });
                m_endWatches.emplace_back(std::move(done), id);
            }
            QTimer::singleShot(kSessionEndLimit, &m_anchor, [this] {
                m_sessionEndLimitPassed = true;
                finishShutdown();
            });
        }
        const bool allDone = std::all_of(m_endWatches.begin(), m_endWatches.end(),
            [](const auto &watch) { return watch.first.isCanceled(); });
        if (!allDone && !m_sessionEndLimitPassed)
            return false;
        for (auto &[done, id] : m_endWatches)
            done.removeCallback(id);
        m_endWatches.clear();
        return true;
    }

    // Shared with every function handed out that may be called after the core has gone.
    const std::shared_ptr<CallGate> m_gate = std::make_shared<CallGate>();
    RunOptions m_options;
    std::unique_ptr<Account> m_account;
    base::FdWriter m_out;
    Emitter m_emitter;
    CoreState m_state;
    clientdiag::Queue m_diagnostics;
    std::unique_ptr<CommandHandler> m_handler;

    QObject m_anchor;
    QEventLoop m_loop;
    QTimer m_flushTimer;
    std::thread m_reader;
    base::WakeEvent m_wake;
    base::Status m_wakeOpened;

    std::mutex m_queueMutex;
    std::deque<Request> m_queue;
    bool m_flushDeferred = false;

    bool m_workerBusy = false;
    std::atomic<bool> m_flushBusy {false};
    bool m_stopping = false;
    bool m_finished = false;
    bool m_endingSessions = false;
    bool m_sessionEndLimitPassed = false;
    std::vector<std::pair<base::CancellationToken, base::CancellationToken::CallbackId>>
        m_endWatches;
    bool m_portableWaited = false;
    bool m_monitorWaited = false;
    base::Status m_exit;
};

} // namespace

base::Status Run(RunOptions options)
{
    const bool privileged = options.privileged ? options.privileged()
                                               : (platform::IsSystem() || platform::IsElevated());
    if (privileged)
        return base::fail("OWNER_USER_REQUIRED");
    // Refuses an unacceptable origin before anything is written.
    auto account = Account::NewAccount(options.origin, options.account);
    if (!account)
        return base::fail(account.error());
    (*account)->setSessionStore(std::make_shared<protectedAccountSessions>(
        options.account.protection ? *options.account.protection : platform::SystemDataProtection(),
        options.account.configRoot));
    Core core(std::move(options), std::move(*account));
    return core.run();
}

} // namespace desktopcore
