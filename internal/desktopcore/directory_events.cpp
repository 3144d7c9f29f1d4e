/*
 * Turns one workspace's server-sent event stream into core events and keeps reconnecting around
 * it. readDirectoryEvents checks the workspace id, builds the URL and calls readOnce in a loop,
 * sleeping on the injected clock between tries. Each readOnce opens one HTTP stream whose
 * callbacks feed bytes to a DirectoryEventStream and emit what it yields, then end the shared
 * Connection with Retry or End. The coroutine waits on the Connection's Awaiter until end()
 * resumes it from a zero-delay timer, and only then drops the stream. Account::directoryEvents
 * fills a setup from the account and keeps the done tokens of readers still running.
 */
#include "internal/desktopcore/directory_events.h"

#include "internal/desktopcore/patterns.h"
#include "internal/net/http_client.h"

#include <QNetworkCookieJar>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <utility>

namespace desktopcore {

using base::json::Value;

namespace {

// Only the starting capacity of the line buffer; the length limit is kMaxLineBytes, checked in
// feed.
constexpr std::size_t kInitialLineBytes = 4096;

// Both a 401 head and an auth_required event emit this same object.
Value accountExpired(const std::string &accountId)
{
    return Value {{"type", "account-expired"}, {"account_id", accountId}};
}

// A key holding a number, such as account_id 1, fails the is_string check and so never matches.
bool textEquals(const Value &object, const char *key, const std::string &expected)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

// One connection to the stream: the reader waits here until it ends one way or another. The
// waiter is always resumed from the event loop, never from inside the client's callbacks,
// because it destroys the stream (and, at the end, the client) when it resumes.
struct Connection : std::enable_shared_from_this<Connection>
{
    enum class Next { Retry, End };

    explicit Connection(const DirectoryEventsSetup &setup)
        : parser(setup.accountId, setup.workspaceId)
    { }

    struct Awaiter
    {
        Connection *connection;
        // If end()'s timer has already fired, the coroutine does not suspend and reads next at
        // once.
        bool await_ready() const noexcept { return connection->resumable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { connection->waiter = h; }
        Next await_resume() const noexcept { return connection->next; }
    };

    void end(Next how)
    {
        // Only the first end counts; later calls from other callbacks or from cancellation are
        // dropped, so the first reason chosen is the one returned.
        if (std::exchange(ended, true))
            return;
        next = how;
        // The lambda's shared_ptr keeps the Connection alive until the timer fires, even if
        // readOnce has nothing else holding it.
        QTimer::singleShot(0, [self = shared_from_this()] {
            // Set before resuming so that an Awaiter not yet suspended finds it ready rather than
            // waiting with no one to wake it.
            self->resumable = true;
            if (auto h = std::exchange(self->waiter, {}))
                h.resume();
        });
    }

    // Context object for the queued cancel call; because it lives in the Connection, Qt drops a
    // queued call whose anchor is already destroyed.
    QObject anchor;
    DirectoryEventStream parser;
    std::unique_ptr<net::HttpStream> stream;
    std::coroutine_handle<> waiter;
    Next next = Next::Retry;
    bool ended = false;
    bool resumable = false;
};

// Completes with Retry or End once the one stream finishes; the callbacks hold only a weak_ptr, so
// they do nothing once the Connection is gone.
QCoro::Task<Connection::Next> readOnce(
    net::HttpClient &client, const QUrl &url, const DirectoryEventsSetup &setup)
{
    auto connection = std::make_shared<Connection>(setup);
    const std::weak_ptr<Connection> weak = connection;
    // The callbacks capture copies rather than references into setup.
    const EmitFunction emit = setup.emit;
    const std::string accountId = setup.accountId;

    net::HttpRequest request;
    request.url = url;
    request.timeout = setup.headTimeout;
    request.headers.append(
        qMakePair(QByteArray("Origin"), QByteArray::fromStdString(setup.origin)));
    request.headers.append(
        qMakePair(QByteArray("X-Workspace-ID"), QByteArray::fromStdString(setup.workspaceId)));

    const auto deliver = [emit](std::vector<Value> &events) {
        for (const Value &event : events)
            emit(event);
        events.clear();
    };
    net::HttpStreamHandlers handlers;
    handlers.onResponse = [weak, emit, accountId](const net::HttpResponse &head) {
        auto c = weak.lock();
        if (!c || c->ended)
            return;
        // A 401 emits account-expired and stops the reader for good, with no further connection.
        if (head.status == 401) {
            emit(accountExpired(accountId));
            c->end(Connection::Next::End);
        } else if (head.status != 200
            || !head.header("content-type").startsWith("text/event-stream")) {
            c->end(Connection::Next::Retry);
        }
    };
    handlers.onData = [weak, deliver](QByteArrayView chunk) {
        auto c = weak.lock();
        if (!c || c->ended)
            return;
        std::vector<Value> events;
        // Chunks may split lines anywhere; the parser carries the partial line across calls.
        const auto outcome
            = c->parser.feed(std::string_view(chunk.data(), std::size_t(chunk.size())), events);
        deliver(events);
        // AuthRequired or LineTooLong retries after delivering the events completed before it, so
        // an auth_required event reconnects, unlike a 401 head.
        if (outcome != DirectoryEventStream::Outcome::Reading)
            c->end(Connection::Next::Retry);
    };
    handlers.onEnd = [weak, deliver](base::Status end) {
        auto c = weak.lock();
        if (!c || c->ended)
            return;
        // Only a clean end flushes a last line without LF; a failed end drops the partial line,
        // and both retry.
        if (end) {
            std::vector<Value> events;
            c->parser.finish(events);
            deliver(events);
        }
        c->end(Connection::Next::Retry);
    };
    connection->stream = client.openStream(std::move(request), std::move(handlers));

    // The token may be cancelled on any thread; the connection is ended on its own.
    const auto callback = setup.token.onCancel([anchor = &connection->anchor, weak] {
        QMetaObject::invokeMethod(
            anchor,
            [weak] {
                if (auto c = weak.lock())
                    c->end(Connection::Next::End);
            },
            Qt::QueuedConnection);
    });
    Connection::Awaiter awaiter {connection.get()};
    const Connection::Next next = co_await awaiter;
    // Removed before the Connection is released so a late cancel finds nothing to end.
    setup.token.removeCallback(callback);
    // Destroying the stream here, after a resume from the event loop, keeps the destruction out of
    // the client's own callbacks.
    connection->stream.reset();
    co_return next;
}

} // namespace

DirectoryEventStream::DirectoryEventStream(std::string accountId, std::string workspaceId)
    : m_accountId(std::move(accountId))
    , m_workspaceId(std::move(workspaceId))
{
    m_line.reserve(kInitialLineBytes);
}

DirectoryEventStream::Outcome DirectoryEventStream::feed(
    std::string_view bytes, std::vector<Value> &events)
{
    // Stops as soon as an outcome other than Reading is set, even in the middle of a chunk; the
    // rest of the bytes are ignored.
    while (m_outcome == Outcome::Reading && !bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view part = bytes.substr(0, lf);
        // Counts the held bytes plus this piece without its LF, so a line of exactly 262144 bytes
        // passes and 262145 fails, even before its LF arrives.
        if (m_line.size() + part.size() > kMaxLineBytes)
            return m_outcome = Outcome::LineTooLong;
        m_line.append(part);
        // No LF yet: the piece stays in m_line for the next feed.
        if (lf == std::string_view::npos)
            break;
        bytes.remove_prefix(lf + 1);
        endLine(events);
    }
    return m_outcome;
}

DirectoryEventStream::Outcome DirectoryEventStream::finish(std::vector<Value> &events)
{
    // An empty remainder yields nothing.
    if (m_outcome == Outcome::Reading && !m_line.empty())
        endLine(events);
    return m_outcome;
}

void DirectoryEventStream::endLine(std::vector<Value> &events)
{
    std::string_view line = m_line;
    // Only one CR right before the LF is dropped.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    m_outcome = handleLine(line, events);
    m_line.clear();
}

DirectoryEventStream::Outcome DirectoryEventStream::handleLine(
    std::string_view line, std::vector<Value> &events)
{
    constexpr std::string_view kEvent = "event: ";
    constexpr std::string_view kData = "data: ";
    if (line.starts_with(kEvent)) {
        // The name is everything after the prefix, trailing spaces included, so "directory " would
        // not match.
        m_event = line.substr(kEvent.size());
        return Outcome::Reading;
    }
    // "data:" without the space, comments and other fields fall here and are ignored.
    if (!line.starts_with(kData))
        return Outcome::Reading;
    const std::string_view data = line.substr(kData.size());
    // The data's content does not matter; the outcome ends the stream and later lines are never
    // handled.
    if (m_event == "auth_required") {
        events.push_back(accountExpired(m_accountId));
        return Outcome::AuthRequired;
    }
    if (m_event != "directory")
        return Outcome::Reading;
    // Text that is not JSON, a non-object, or ids that differ or are not strings are skipped and
    // reading continues.
    auto object = base::json::Parse(data);
    if (!object || !object->is_object() || !textEquals(*object, "account_id", m_accountId)
        || !textEquals(*object, "workspace_id", m_workspaceId))
        return Outcome::Reading;
    (*object)["type"] = "directory";
    events.push_back(std::move(*object));
    return Outcome::Reading;
}

QCoro::Task<> readDirectoryEvents(DirectoryEventsSetup setup)
{
    // Its own token tells whoever holds it that the reader no longer runs, whatever ended it.
    struct Ended
    {
        base::CancellationToken token;
        base::CancellationToken done;
        // Runs on every co_return and on frame destruction; declared first, it is destroyed after
        // the client, so done is cancelled once the connection has closed.
        ~Ended()
        {
            token.cancel();
            done.cancel();
        }
    } ended {setup.token, setup.done};
    // The followed id comes from the server (the user's id) or from the application; only a
    // well-formed workspace id ever becomes part of a URL.
    if (!IsWorkspaceId(setup.workspaceId) || !setup.clock || !setup.emit)
        co_return;
    const QUrl url(
        QString::fromStdString(setup.origin + "/api/workspaces/" + setup.workspaceId + "/events"),
        QUrl::StrictMode);
    // A URL that fails strict parsing ends the reader without a request.
    if (!url.isValid())
        co_return;
    // One client serves every connection of this reader and sends the jar's cookies.
    net::HttpClient client;
    client.setCookieJar(setup.jar.get());
    for (;;) {
        if (setup.token.isCanceled())
            co_return;
        if (co_await readOnce(client, url, setup) == Connection::Next::End)
            co_return;
        // A false answer, as when the token is cancelled during the wait, ends the reader.
        if (!co_await setup.clock->sleep(setup.retry, setup.token))
            co_return;
    }
}

std::function<void()> Account::directoryEvents(base::CancellationToken ctx, EmitFunction emit)
{
    DirectoryEventsSetup setup;
    setup.origin = m_origin;
    // With no workspace selected the account id is followed.
    setup.workspaceId = m_workspace.empty() ? m_id : m_workspace;
    setup.accountId = m_id;
    setup.jar = m_jar;
    setup.emit = std::move(emit);
    // The returned function cancels only this child token.
    setup.token = ctx.child();
    setup.clock = m_clock;
    setup.retry = m_options.eventsRetry;
    setup.headTimeout = m_options.requestLimit;
    const base::CancellationToken stop = setup.token;
    // Tracks the most recently started reader.
    m_eventsToken = stop;
    // Readers whose done token is cancelled have finished and are pruned before the new one is
    // added.
    std::erase_if(m_eventReadersDone, [](const auto &done) { return done.isCanceled(); });
    m_eventReadersDone.push_back(setup.done);
    // Started without being awaited; the reader continues from the event loop until its own end.
    readDirectoryEvents(std::move(setup));
    return [stop] { stop.cancel(); };
}

bool Account::directoryEventsRunning() const
{
    return m_eventsToken && !m_eventsToken->isCanceled();
}

std::vector<base::CancellationToken> Account::directoryEventReadersLeft()
{
    // Prunes finished readers, then returns copies of the tokens still running.
    std::erase_if(m_eventReadersDone, [](const auto &done) { return done.isCanceled(); });
    return m_eventReadersDone;
}

} // namespace desktopcore
