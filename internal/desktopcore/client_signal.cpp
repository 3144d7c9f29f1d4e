/*
 * Runs a loopback WebSocket endpoint through which the native engine reaches the server's
 * signalling for one session. A connection must first send an auth message matching the configured
 * device, client id and local token. The first valid one gets auth_ok with the ICE servers. After
 * that its XML payloads go to the server tagged with the client id, the server's payloads for that
 * id come back, and pings are answered locally. Socket signals and coroutines reach the shared
 * State through weak pointers or their own references. The session's end, on any thread, is queued
 * to the endpoint's thread and shuts everything down.
 */
#include "internal/desktopcore/client_signal.h"
#include "internal/desktopcore/errors.h"

#include "internal/base/crypto.h"
#include "internal/base/utf8.h"
#include "internal/base/wait.h"
#include "internal/net/loopback_server.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <array>
#include <atomic>
#include <vector>

namespace desktopcore {

using base::json::Value;
using net::HttpServerRequest;
using net::HttpServerResponse;

namespace {

// Views the array's bytes without copying, so the view is valid only while the array lives.
std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

// Wraps a ready response in a task, the form the loopback server's handler returns.
QCoro::Task<HttpServerResponse> answerNow(HttpServerResponse response)
{
    co_return response;
}

HttpServerResponse denied()
{
    return HttpServerResponse::text(403, "denied\n");
}

// A signalling payload is XML: after white space it starts with "<".
bool looksLikeMarkup(std::string_view payload)
{
    payload.remove_prefix(base::LeadingWhiteSpace(payload));
    return payload.starts_with('<');
}

class WebSocketPeer final : public LocalPeer
{
public:
    explicit WebSocketPeer(QWebSocket *socket)
        : m_socket(socket)
    { }
    ~WebSocketPeer() override { close(); }

    base::Status send(std::string_view json) override
    {
        if (!m_socket || !m_socket->isValid())
            return base::fail("engine connection closed");
        const QString text = QString::fromUtf8(json.data(), qsizetype(json.size()));
        // An empty text sends zero bytes without failing, so zero counts as failure only for a
        // non-empty message.
        if (m_socket->sendTextMessage(text) <= 0 && !text.isEmpty())
            return base::fail("engine connection closed");
        return {};
    }

    // Clears the pointer first so later sends fail. It drops every signal connection so no
    // disconnected signal reaches the endpoint, and defers deletion because close may run inside
    // one of the socket's own signals.
    void close() override
    {
        if (QWebSocket *socket = m_socket) {
            m_socket = nullptr;
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
    }

private:
    // Becomes null if the socket is deleted elsewhere, which the validity check in send relies on.
    QPointer<QWebSocket> m_socket;
};

} // namespace

std::unique_ptr<LocalPeer> SocketPeer(QWebSocket *socket)
{
    return std::make_unique<WebSocketPeer>(socket);
}

struct LocalSignalEndpoint::State : std::enable_shared_from_this<State>
{
    // One engine connection, from the WebSocket hand-off to its close.
    struct Link
    {
        std::unique_ptr<LocalPeer> peer;
        // Set around the synchronous auth_ok write, so a loss during that write is noted in
        // lostWhileAnswering instead of ending the link mid-write.
        bool answering = false; // auth_ok is being written
        bool lostWhileAnswering = false;
        bool authenticated = false;
        bool ended = false;
        base::CancellationToken done; // ends the wait for authentication
    };

    LocalSignalConfig config;
    Emit emit;
    std::shared_ptr<SessionContext> session;
    std::shared_ptr<net::SignalConnection> server;
    base::Clock &clock;
    std::unique_ptr<net::LoopbackServer> http;
    quint16 port = 0;
    // Set by the first valid authentication, after which any later engine is refused even with the
    // right token.
    std::atomic<bool> used {false};
    // Ends with the session or the endpoint; stops the relay and the waits.
    base::CancellationToken stop;
    base::CancellationToken::CallbackId stopCallback = 0;
    // Its thread receives the queued shutdown, and the state's destructor deletes it with
    // deleteLater.
    QObject *anchor = new QObject; // on the endpoint's thread
    std::vector<std::shared_ptr<Link>> links;
    bool shutDown = false;

    // The stop token is a child of the session's token, so the session's end cancels it too. The
    // clock is the server connection's.
    State(LocalSignalConfig c, Emit e, std::shared_ptr<SessionContext> s,
        std::shared_ptr<net::SignalConnection> connection)
        : config(std::move(c))
        , emit(std::move(e))
        , session(std::move(s))
        , server(std::move(connection))
        , clock(server->clock())
        , stop(session->token().child())
    { }

    ~State() { anchor->deleteLater(); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    void emitStage(const char *phase)
    {
        if (emit) {
            emit(Value {
                {"type", "session-stage"}, {"connectionId", config.clientId}, {"phase", phase}});
        }
    }

    // --- requests ----------------------------------------------------------------------------

    std::optional<HttpServerResponse> admit(const HttpServerRequest &request)
    {
        // The server has refused every Host but our own address before this point.
        const QByteArray origin = request.header("origin");
        const bool admitted = request.path() == kLocalSignalPath && !request.target.contains('?')
            && (origin.isEmpty() || origin == "http://" + QByteArray::fromStdString(address()));
        if (admitted)
            return std::nullopt;
        emitStage("local-origin-rejected");
        return denied();
    }

    // Plain requests: only an upgrade is served here.
    HttpServerResponse serveLocalSignal(const HttpServerRequest &request)
    {
        if (auto refusal = admit(request))
            return *refusal;
        // Admitted plain requests never open a link: a GET gets 400, and any other method gets 405
        // with Allow: GET.
        if (request.method != "GET") {
            HttpServerResponse response = HttpServerResponse::text(405, "method not allowed\n");
            response.setHeader("Allow", "GET");
            return response;
        }
        return HttpServerResponse::text(400, "websocket upgrade required\n");
    }

    // --- engine connections ------------------------------------------------------------------

    void accept(QWebSocket *socket)
    {
        auto link = std::make_shared<Link>();
        // A configured peer factory, when set, wraps the socket instead of the WebSocket peer.
        link->peer = config.peer ? config.peer(socket) : SocketPeer(socket);
        // A connection handed over after shutdown is closed at once and never listed.
        if (shutDown) {
            link->peer->close();
            return;
        }
        links.push_back(link);

        // The signal handlers hold only weak pointers, so once a link is erased from links or the
        // state is gone, later messages and disconnects are ignored.
        std::weak_ptr<State> weakState = weak_from_this();
        std::weak_ptr<Link> weakLink = link;
        auto deliver = [weakState, weakLink](QByteArray message) {
            auto state = weakState.lock();
            auto link = weakLink.lock();
            if (state && link)
                state->received(link, message);
        };
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
            [deliver](const QString &text) { deliver(text.toUtf8()); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, deliver);
        QObject::connect(socket, &QWebSocket::disconnected, socket, [weakState, weakLink] {
            auto state = weakState.lock();
            auto link = weakLink.lock();
            if (state && link)
                state->connectionLost(link);
        });
        // A socket already closed at hand-off will not emit disconnected again, so the loss is
        // handled here.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            connectionLost(link);
            return;
        }
        // Started without awaiting; the coroutine keeps its own shared reference to the state.
        authDeadline(shared_from_this(), weakLink);
    }

    static QCoro::Task<> authDeadline(std::shared_ptr<State> state, std::weak_ptr<Link> weak)
    {
        base::CancellationToken done;
        std::vector<base::CancellationToken> tokens;
        if (auto link = weak.lock()) {
            done = link->done;
            tokens = {state->stop};
        } else {
            co_return;
        }
        // The link's end finishes the wait on the spot: the frame holds the state.
        const bool late = co_await base::waitAnyOrEnd(
            state->clock, state->config.authTimeout, done, std::move(tokens));
        // late is true only when the timeout passed before the link's done or the endpoint's stop.
        // In that case a link still open and unauthenticated is rejected.
        if (!late)
            co_return;
        if (auto link = weak.lock(); link && !link->ended && !link->authenticated)
            state->reject(link);
    }

    void received(const std::shared_ptr<Link> &link, QByteArray &message)
    {
        // After a link ends, queued messages from its socket are dropped.
        if (link->ended)
            return;
        if (link->authenticated)
            engineMessage(link, message);
        else
            authenticate(link, message);
    }

    void connectionLost(const std::shared_ptr<Link> &link)
    {
        // A disconnect signalled during the auth_ok write is only noted here. authenticate ends
        // the link once send has returned.
        if (link->answering) {
            link->lostWhileAnswering = true; // settled once the write has returned
            return;
        }
        if (link->ended)
            return;
        if (link->authenticated)
            endLink(link);
        else
            reject(link);
    }

    void reject(const std::shared_ptr<Link> &link)
    {
        emitStage("local-auth-rejected");
        endLink(link);
    }

    void authenticate(const std::shared_ptr<Link> &link, QByteArray &message)
    {
        // The first message decides the link either way, so the auth deadline stops here.
        link->done.cancel();
        std::string type, role, device, clientId, token;
        bool readable = false;
        {
            base::json::Document doc;
            base::json::RecordReader reader;
            reader.field("type", type)
                .field("role", role)
                .field("device_id", device)
                .field("client_id", clientId)
                .field("signal_token", token);
            // The block scope frees the parsed document before the message and the token are
            // wiped.
            readable = doc.parse(view(message)) && reader.read(doc.root());
        }
        base::wipe(message);
        const std::string_view expected = config.localToken.view();
        // Lengths are compared first, so the constant-time comparison only sees equal-length
        // inputs.
        const bool tokenMatches
            = token.size() == expected.size() && base::ConstantTimeEqual(token, expected);
        base::wipe(token);
        const bool valid = readable && type == "auth" && role == "client" && device == config.device
            && clientId == config.clientId && tokenMatches;
        bool unused = false;
        // compare_exchange_strong lets exactly one valid authentication set used. The flag is not
        // reset when that link later ends.
        if (!valid || !used.compare_exchange_strong(unused, true))
            return reject(link);

        emitStage("local-authenticated");
        std::string authOk;
        base::json::Writer w(authOk);
        w.beginObject();
        w.field("type", "auth_ok");
        w.key("ice_servers");
        w.value(config.iceServers.is_array() ? config.iceServers : Value::array());
        w.endObject();
        link->answering = true;
        auto sent = link->peer->send(authOk);
        link->answering = false;
        if (!sent) {
            // The used flag admits no other engine, so this session could never connect.
            session->end(base::Error::wrap(
                "cannot answer the engine's authentication", std::move(sent.error())));
            endLink(link);
            return;
        }
        link->authenticated = true;
        // A loss noted during the write ends the link now, and through it the session, since the
        // link already counts as authenticated.
        if (link->lostWhileAnswering)
            return endLink(link);
        relayServerSignal(shared_from_this(), link);
    }

    void engineMessage(const std::shared_ptr<Link> &link, const QByteArray &message)
    {
        std::string type, payload;
        base::json::Document doc;
        base::json::RecordReader reader;
        reader.field("type", type).field("payload", payload);
        // An unreadable message from an admitted engine ends the link and, through endLink, the
        // session.
        if (!doc.parse(view(message)) || !reader.read(doc.root()))
            return endLink(link);
        if (type == "ping") {
            std::string pong;
            base::json::Writer w(pong);
            w.beginObject();
            w.field("type", "pong");
            w.field("server_time",
                std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                    clock.now().time_since_epoch())
                                 .count()));
            w.endObject();
            if (!link->peer->send(pong))
                endLink(link);
            return;
        }
        // Only XML-looking payloads are forwarded; anything else ends the link and so the session.
        if (!looksLikeMarkup(payload))
            return endLink(link);
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("client_id", config.clientId);
        w.field("payload", payload);
        w.endObject();
        if (!server->writeText(out))
            endLink(link);
    }

    // The connection is closed; an admitted engine's connection takes the session with it.
    void endLink(const std::shared_ptr<Link> &link)
    {
        if (link->ended)
            return;
        // Marking ended first makes repeated calls do nothing.
        link->ended = true;
        link->done.cancel();
        link->peer->close();
        // Erasing drops the list's reference, while the caller's reference keeps the link alive to
        // the end of this call.
        std::erase(links, link);
        if (link->authenticated)
            session->end();
    }

    static QCoro::Task<> relayServerSignal(std::shared_ptr<State> state, std::weak_ptr<Link> weak)
    {
        const base::CancellationToken stop = state->stop;
        for (;;) {
            // A failed read, including one ended by the stop token, ends the session.
            auto message = co_await state->server->readObject(stop);
            if (!message) {
                state->session->end();
                co_return;
            }
            // Each message, even one skipped below, pushes the server read deadline forward.
            state->server->extendReadDeadline(state->config.serverReadTimeout);
            if (state->serverEnded(*message)) {
                state->session->end();
                co_return;
            }
            const auto payload = message->find("payload");
            const auto clientId = message->find("client_id");
            // Messages without a non-empty text payload, or for another client id, are skipped
            // rather than treated as errors.
            if (payload == message->end() || !payload->is_string()
                || payload->get_ref<const std::string &>().empty() || clientId == message->end()
                || !clientId->is_string() || *clientId != state->config.clientId)
                continue;
            std::string out;
            base::json::Writer w(out);
            w.beginObject();
            w.field("client_id", state->config.clientId);
            w.field("payload", payload->get_ref<const std::string &>());
            w.endObject();
            const auto link = weak.lock();
            // The engine's link having ended, or a failed send to it, ends the session and this
            // relay.
            if (!link || link->ended || !link->peer->send(out)) {
                state->session->end();
                co_return;
            }
        }
    }

    // The server's session_ended or error: emits session-ended with its code.
    bool serverEnded(const Value &message)
    {
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string()
            || (*type != "session_ended" && *type != "error"))
            return false;
        // Example: a code listed in kSessionEndCodes is emitted as is, an unlisted code XYZ
        // becomes CONNECTION_ENDED, and terminal is false only when the given text is
        // TRANSPORT_LOST, whether listed or not.
        std::string code = "CONNECTION_ENDED";
        bool terminal = true;
        if (const auto given = message.find("code"); given != message.end() && given->is_string()) {
            const auto &text = given->get_ref<const std::string &>();
            if (std::find(kSessionEndCodes.begin(), kSessionEndCodes.end(), text)
                != kSessionEndCodes.end())
                code = text;
            terminal = text != "TRANSPORT_LOST";
        }
        if (config.recordFailure)
            config.recordFailure("session-event", base::Error(code));
        if (emit) {
            emit(Value {{"type", "session-ended"}, {"connectionId", config.clientId},
                {"code", code}, {"terminal", terminal}});
        }
        return true;
    }

    // --- the end -------------------------------------------------------------------------------

    void shutdown()
    {
        // Runs once; later calls, from the destructor or the queued stop, return at once.
        if (shutDown)
            return;
        shutDown = true;
        if (http) {
            // Answers already made still go out; requests still on their way get 404. The
            // server itself may be running further up the stack, so it goes a turn later.
            http->close();
            http->setHandler(nullptr);
            http->setWebSocketCheck(nullptr);
            http->setWebSocketHandler(nullptr);
            // Moving the server into a shared pointer held by a zero-delay timer lambda destroys
            // it on a later event-loop turn, when that lambda is released.
            std::shared_ptr<net::LoopbackServer> server(std::move(http));
            QTimer::singleShot(0, [server] {});
        }
        // Iterates a copy because endLink erases from links.
        for (const auto &link : std::vector(links))
            endLink(link);
    }
};

LocalSignalEndpoint::LocalSignalEndpoint(LocalSignalConfig config, Emit emit,
    std::shared_ptr<SessionContext> session, std::shared_ptr<net::SignalConnection> server)
    : m_state(std::make_shared<State>(
        std::move(config), std::move(emit), std::move(session), std::move(server)))
{
    net::LoopbackServerLimits limits;
    limits.headerTimeout = m_state->config.headerTimeout;
    limits.maxWebSocketMessageBytes = kMaxLocalSignalMessage;
    m_state->http = std::make_unique<net::LoopbackServer>(limits);
    net::LoopbackServer &http = *m_state->http;

    http.setCheckedHeaders({"Origin"});
    std::weak_ptr<State> weak = m_state;
    // A request naming a Host other than the endpoint's own address is refused with 403 and
    // reported as an origin rejection.
    http.setHostRefusalHandler([weak](const HttpServerRequest &) {
        if (auto state = weak.lock())
            state->emitStage("local-origin-rejected");
        return denied();
    });
    http.setHandler([weak](HttpServerRequest request) {
        auto state = weak.lock();
        return answerNow(state ? state->serveLocalSignal(request) : denied());
    });
    http.setWebSocketCheck([weak](const HttpServerRequest &request) {
        auto state = weak.lock();
        return state ? state->admit(request) : std::optional(denied());
    });
    http.setWebSocketHandler([weak](QWebSocket *socket) {
        // With no state left, the handed-over socket is closed through a plain WebSocket peer.
        if (auto state = weak.lock())
            state->accept(socket);
        else
            SocketPeer(socket)->close();
    });

    // The session may end on any thread; its end is served here.
    QObject *anchor = m_state->anchor;
    // The cancel callback can run on any thread, so it only queues shutdown onto the anchor's
    // thread. The weak pointer makes it do nothing once the state is gone.
    m_state->stopCallback = m_state->stop.onCancel([anchor, weak] {
        QMetaObject::invokeMethod(
            anchor,
            [weak] {
                if (auto state = weak.lock())
                    state->shutdown();
            },
            Qt::QueuedConnection);
    });
}

LocalSignalEndpoint::~LocalSignalEndpoint()
{
    // Removing the callback first keeps the cancel below from queuing a second shutdown.
    m_state->stop.removeCallback(m_state->stopCallback);
    m_state->shutdown();
    m_state->stop.cancel(); // the relay and the waits hold the state until they see it
}

base::Status LocalSignalEndpoint::listen()
{
    if (!m_state->http)
        return base::fail("local signalling endpoint closed");
    if (auto listening = m_state->http->listen(); !listening)
        return listening;
    // The port is known only after a successful listen; before that, address() shows port 0.
    m_state->port = m_state->http->port();
    return {};
}

quint16 LocalSignalEndpoint::port() const
{
    return m_state->port;
}

std::string LocalSignalEndpoint::address() const
{
    return m_state->address();
}

std::string LocalSignalEndpoint::serverUrl() const
{
    return "ws://" + address();
}

bool LocalSignalEndpoint::used() const
{
    return m_state->used.load();
}

} // namespace desktopcore
