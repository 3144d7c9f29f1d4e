// The signalling WebSocket /v1/realtime/signal: hosts and controllers authenticate, the host
// decides each session request, payloads are relayed with their client_id, and both sides
// hear when a session ends. The host hears session_closed for every session it approved, so
// it can drop the engine it keeps for it.

#include "testbed/server/server_impl.h"

#include "internal/base/crypto.h"

namespace testbed {

namespace {

// Yields true only for a JSON boolean true under the key; a missing key, a string "true" or the
// number 1 all count as false, so a host must send real booleans for "paused" and "allow".
bool flagOf(const Value &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// Registers a fresh peer and arms its authentication deadline. Every callback captures the numeric
// id, not the peer, and looks it up in peers each time, so a callback that fires after the peer is
// erased finds nothing and does nothing.
void Server::Impl::acceptSignal(QWebSocket *socket, const net::HttpServerRequest &upgrade)
{
    auto peer = std::make_unique<SignalPeer>();
    const std::uint64_t id = nextPeer++;
    peer->id = id;
    peer->socket = socket;
    peer->principal = principalOf(upgrade);
    peer->authTimer.setSingleShot(true);
    // Fires only if neither authenticate nor onSignalClosed stopped the timer first, so an
    // authenticated or refused peer never gets this second error.
    QObject::connect(&peer->authTimer, &QTimer::timeout, [this, id] {
        sendTo(id, {{"type", "error"}, {"code", "AUTH_REQUIRED"}});
        // A graceful close, so the error goes out first.
        if (auto it = peers.find(id); it != peers.end() && it->second->socket)
            it->second->socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
        [this, id](const QString &text) { onSignalText(id, text); });
    // Any binary frame drops the peer at once: this protocol is text JSON only.
    QObject::connect(
        socket, &QWebSocket::binaryMessageReceived, socket, [this, id] { dropPeer(id); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, id] { onSignalClosed(id); });
    peer->authTimer.start(options.signalAuthTimeout);
    peers[id] = std::move(peer);
}

// Messages to an unknown, closed or socketless peer are discarded silently, so callers can send
// without checking whether the other side is still there.
void Server::Impl::sendTo(std::uint64_t peerId, const Value &message)
{
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second->closed || !it->second->socket)
        return;
    it->second->socket->sendTextMessage(QString::fromStdString(base::json::Encode(message)));
}

// A device id with no entry in hosts, or whose peer was cleared to 0 when its host disconnected,
// has no host; so does one whose peer entry is already gone.
SignalPeer *Server::Impl::hostPeer(const std::string &deviceId)
{
    auto host = hosts.find(deviceId);
    if (host == hosts.end() || host->second.peer == 0)
        return nullptr;
    auto it = peers.find(host->second.peer);
    return it == peers.end() ? nullptr : it->second.get();
}

// Aborts without a close handshake, then runs the close bookkeeping straight away instead of
// waiting for the disconnected signal; when that signal arrives later, onSignalClosed sees closed
// and returns.
bool Server::Impl::dropPeer(std::uint64_t peerId)
{
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second->closed)
        return false;
    if (it->second->socket)
        it->second->socket->abort();
    onSignalClosed(peerId);
    return true;
}

// Counts only sessions the host approved that are still running: Requested and Ended ones are left
// out.
std::size_t Server::Impl::openSessionsOf(const std::string &deviceId) const
{
    std::size_t n = 0;
    for (const auto &[id, s] : remoteSessions) {
        if (s.record.deviceId == deviceId
            && (s.phase == RemoteSession::Phase::Approved
                || s.phase == RemoteSession::Phase::Active))
            ++n;
    }
    return n;
}

void Server::Impl::onSignalText(std::uint64_t peerId, const QString &text)
{
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second->closed)
        return;
    SignalPeer &peer = *it->second;
    auto message = base::json::Parse(text.toStdString());
    // Anything that is not a JSON object is a protocol error from any role and drops the peer
    // without an error message.
    if (!message || !message->is_object()) {
        dropPeer(peerId);
        return;
    }
    // The role stays Unknown until authenticate accepts the peer, so authentication is the only
    // message an unidentified peer can send.
    switch (peer.role) {
    case SignalPeer::Role::Unknown:
        // A refused peer is on its way out; it gets no second try.
        if (peer.authTimer.isActive())
            authenticate(peer, *message);
        return;
    case SignalPeer::Role::Host:
        return onHostMessage(peer, *message);
    case SignalPeer::Role::Client:
        return onClientMessage(peer, *message);
    }
}

void Server::Impl::authenticate(SignalPeer &peer, const Value &message)
{
    const std::uint64_t id = peer.id;
    const std::string role = textOf(message, "role");
    const std::string deviceId = textOf(message, "device_id");
    // Stopping the timer here keeps the timeout from sending a second error, and makes
    // onSignalText ignore whatever else the refused peer sends before its close completes.
    auto refuse = [&](const std::string &code) {
        sendTo(id, {{"type", "error"}, {"code", code}});
        if (auto it = peers.find(id); it != peers.end() && it->second->socket)
            it->second->socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        peer.authTimer.stop();
    };
    if (textOf(message, "type") != "auth" || (role != "host" && role != "client"))
        return refuse("AUTH_REQUIRED");
    // Injected faults. The first fault that matches wins, and an empty role or device id matches
    // any. A positive remaining counts down and the fault is erased when it reaches zero; with
    // remaining 2, the first match leaves 1 and the second erases it. A fault whose remaining is
    // zero or less is never erased. The code is copied first because erase invalidates f.
    for (auto f = authFaults.begin(); f != authFaults.end(); ++f) {
        if ((!f->role.empty() && f->role != role)
            || (!f->deviceId.empty() && f->deviceId != deviceId))
            continue;
        const std::string code = f->code;
        if (f->remaining > 0 && --f->remaining == 0)
            authFaults.erase(f);
        return refuse(code);
    }

    if (role == "host") {
        Device *device = state.findDevice(deviceId);
        // An unknown device and a wrong secret give the same code, so the reply does not reveal
        // which device ids exist.
        if (!device || !base::ConstantTimeEqual(device->secret, textOf(message, "device_secret")))
            return refuse("AUTH_REQUIRED");
        // A new connection of the same computer replaces the old one.
        if (SignalPeer *old = hostPeer(deviceId); old && old->id != id)
            dropPeer(old->id);
        peer.authTimer.stop();
        peer.role = SignalPeer::Role::Host;
        peer.deviceId = deviceId;
        peer.multiSession = textOf(message, "multi_session");
        HostState &host = hosts[deviceId];
        host.peer = id;
        // Every new host connection starts unpaused; the host has to send host_status again to
        // pause.
        host.paused = false;
        sendTo(id,
            {{"type", "auth_ok"}, {"ice_servers", state.iceServers},
                {"features", state.hostFeatures}});
        notifyPresence(deviceId);
        return;
    }

    const std::string clientId = textOf(message, "client_id");
    auto token = signalTokens.find(textOf(message, "signal_token"));
    // The token must exist and not be expired (expiresAt equal to now counts as expired). It must
    // be for this device and belong to the handshake's principal, matching both the guest flag and
    // the id. A handshake without a principal is refused too, as is a client_id that isClientId
    // rejects.
    if (token == signalTokens.end() || token->second.expiresAt <= now()
        || token->second.deviceId != deviceId || !peer.principal
        || token->second.owner.guest != peer.principal->guest
        || token->second.owner.id != peer.principal->id || !isClientId(clientId))
        return refuse("AUTH_REQUIRED");
    // A valid token is used up at this point, even if the request is then refused as DENIED or
    // TRANSPORT_LOST. A refusal in the checks above leaves it in place.
    signalTokens.erase(token);
    // A client_id may be reused only once its earlier session has Ended; the Ended entry is then
    // overwritten below.
    if (auto existing = remoteSessions.find(clientId);
        existing != remoteSessions.end() && existing->second.phase != RemoteSession::Phase::Ended)
        return refuse("DENIED");
    SignalPeer *host = hostPeer(deviceId);
    // The host went away after the token was given. The core knows only a fixed set of codes
    // here and turns any other into a bare "connection ended".
    if (!host)
        return refuse("TRANSPORT_LOST");

    peer.authTimer.stop();
    peer.role = SignalPeer::Role::Client;
    peer.deviceId = deviceId;
    peer.clientId = clientId;
    RemoteSession session;
    session.record.clientId = clientId;
    session.record.deviceId = deviceId;
    session.record.userId = peer.principal->id;
    session.record.username = peer.principal->name;
    session.record.requested = now();
    session.controller = *peer.principal;
    session.clientPeer = id;
    remoteSessions[clientId] = session;
    // The controller gets no reply at this point; its auth_ok or error comes only from
    // applyDecision.
    sendTo(host->id,
        {{"type", "session_request"}, {"client_id", clientId},
            {"controller_name", peer.principal->name}, {"controller_id", peer.principal->id}});
}

void Server::Impl::onHostMessage(SignalPeer &peer, const Value &message)
{
    const std::string type = textOf(message, "type");
    const std::string clientId = textOf(message, "client_id");
    const std::string deviceId = peer.deviceId;
    auto session = remoteSessions.find(clientId);
    // A host may act only on sessions of its own device; any other client_id is treated as
    // unknown.
    const bool ours
        = session != remoteSessions.end() && session->second.record.deviceId == deviceId;

    if (type == "host_status") {
        HostState &host = hosts[deviceId];
        const bool paused = flagOf(message, "paused");
        // Presence is pushed only when the paused flag actually changes.
        if (paused != host.paused) {
            host.paused = paused;
            notifyPresence(deviceId);
        }
        return;
    }
    if (type == "host_metrics") {
        auto metrics = message.find("metrics");
        if (metrics != message.end() && metrics->is_object())
            hosts[deviceId].metrics = *metrics;
        return;
    }
    if (type == "session_decision") {
        const bool allow = flagOf(message, "allow");
        const std::string reason = textOf(message, "reason");
        // This uses the same match-and-count rule as authFaults. The delayed call captures copies
        // of the ids because the message and even the host peer may be gone when it fires.
        // applyDecision looks everything up again. Using keepAliveTimer as the context means the
        // call is not made once that object is destroyed.
        for (auto d = decisionDelays.begin(); d != decisionDelays.end(); ++d) {
            if (!d->deviceId.empty() && d->deviceId != deviceId)
                continue;
            const int ms = d->ms;
            if (d->remaining > 0 && --d->remaining == 0)
                decisionDelays.erase(d);
            QTimer::singleShot(ms, &keepAliveTimer, [this, deviceId, clientId, allow, reason] {
                applyDecision(deviceId, clientId, allow, reason);
            });
            return;
        }
        return applyDecision(deviceId, clientId, allow, reason);
    }
    if (type == "session_active") {
        // Only Approved moves to Active; a repeated or early session_active is ignored.
        if (ours && session->second.phase == RemoteSession::Phase::Approved) {
            session->second.phase = RemoteSession::Phase::Active;
            session->second.record.started = now();
        }
        return;
    }
    if (type == "session_end") {
        if (ours) {
            const std::string reason = textOf(message, "reason");
            session->second.hostEndReason = reason;
            // The host's own reason is kept separately. An end without a reason reaches the
            // controller as TRANSPORT_LOST.
            endRemoteSession(session->second, reason.empty() ? "TRANSPORT_LOST" : reason);
        }
        return;
    }
    // Any other message, including one without a type, counts as a relay payload. For example,
    // {client_id, payload} from the host reaches the controller as a "signal" message, but only
    // while the session is Approved or Active.
    const std::string payload = textOf(message, "payload");
    if (payload.empty() || !ours)
        return;
    const RemoteSession &s = session->second;
    if (s.phase == RemoteSession::Phase::Approved || s.phase == RemoteSession::Phase::Active)
        sendTo(s.clientPeer, {{"type", "signal"}, {"client_id", clientId}, {"payload", payload}});
}

void Server::Impl::applyDecision(
    const std::string &deviceId, const std::string &clientId, bool allow, const std::string &reason)
{
    auto it = remoteSessions.find(clientId);
    // Tells the host to release an engine it created on approval when there is no live session
    // left for that engine.
    auto closeOnHost = [&] {
        if (SignalPeer *host = hostPeer(deviceId))
            sendTo(host->id, {{"type", "session_closed"}, {"client_id", clientId}});
    };
    // The request is unknown or belongs to another device. A refusal needs no answer, but an
    // approval means the host built an engine, so it is told to close it.
    if (it == remoteSessions.end() || it->second.record.deviceId != deviceId) {
        if (allow)
            closeOnHost();
        return;
    }
    RemoteSession &session = it->second;
    if (session.phase == RemoteSession::Phase::Ended) {
        // The controller gave up while the host decided: the host's engine must go again.
        if (allow)
            closeOnHost();
        return;
    }
    // The session was already decided; a second decision is ignored.
    if (session.phase != RemoteSession::Phase::Requested)
        return;
    if (allow) {
        session.phase = RemoteSession::Phase::Approved;
        // Marks that the host now holds an engine, so endRemoteSession will send it session_closed
        // at any later end.
        session.hostHolds = true;
        sendTo(session.clientPeer, {{"type", "auth_ok"}, {"ice_servers", state.iceServers}});
        return;
    }
    // A refusal ends the session without hostHolds and outside endRemoteSession, so the host gets
    // no session_closed and the session is not added to history. With an empty reason the
    // controller sees DENIED.
    session.phase = RemoteSession::Phase::Ended;
    session.record.ended = now();
    session.record.endCode = reason.empty() ? "DENIED" : reason;
    sendTo(session.clientPeer, {{"type", "error"}, {"code", session.record.endCode}});
    if (auto peer = peers.find(session.clientPeer); peer != peers.end() && peer->second->socket)
        peer->second->socket->close();
}

void Server::Impl::onClientMessage(SignalPeer &peer, const Value &message)
{
    auto it = remoteSessions.find(peer.clientId);
    // Ignored if the session under this client_id now belongs to a newer connection, or if there
    // is none.
    if (it == remoteSessions.end() || it->second.clientPeer != peer.id)
        return;
    RemoteSession &session = it->second;
    const bool running = session.phase == RemoteSession::Phase::Approved
        || session.phase == RemoteSession::Phase::Active;
    // The controller can send nothing to the host until the host has approved.
    if (!running)
        return;
    const std::string type = textOf(message, "type");
    if (type == "session_stats") {
        const Value stats = message.value("stats", Value());
        if (!stats.is_object() || textOf(message, "client_id") != peer.clientId)
            return;
        SessionRecord &r = session.record;
        // A field that is present but not numeric keeps the previous total.
        const std::int64_t received = stats.value("received_bytes", Value(0)).is_number()
            ? stats["received_bytes"].get<std::int64_t>()
            : r.receivedBytes;
        const std::int64_t sent = stats.value("sent_bytes", Value(0)).is_number()
            ? stats["sent_bytes"].get<std::int64_t>()
            : r.sentBytes;
        const std::int64_t at = nowMs();
        // The first sample only stores totals and time; the rates need two. For example, 1000
        // bytes received at 10000 ms and then 3000 at 12000 ms gives (3000-1000)/2.0 = 1000 bytes
        // per second. Requiring at to be greater than statsAtMs avoids dividing by zero.
        if (session.statsAtMs && at > session.statsAtMs) {
            const double seconds = double(at - session.statsAtMs) / 1000.0;
            r.receivedRate = double(received - r.receivedBytes) / seconds;
            r.sentRate = double(sent - r.sentBytes) / seconds;
        }
        session.statsAtMs = at;
        r.receivedBytes = received;
        r.sentBytes = sent;
        // An empty route keeps the last known one.
        if (const std::string route = textOf(stats, "route"); !route.empty())
            r.route = route;
        return;
    }
    const std::string payload = textOf(message, "payload");
    if (payload.empty() || textOf(message, "client_id") != peer.clientId)
        return;
    // Without a connected host the payload is dropped.
    if (SignalPeer *host = hostPeer(session.record.deviceId)) {
        sendTo(host->id, {{"type", "signal"}, {"client_id", peer.clientId}, {"payload", payload}});
    }
}

void Server::Impl::endRemoteSession(RemoteSession &session, const std::string &code)
{
    // Ending a session twice is a no-op, so the many callers need no guard of their own.
    if (session.phase == RemoteSession::Phase::Ended)
        return;
    const bool wasRequested = session.phase == RemoteSession::Phase::Requested;
    session.phase = RemoteSession::Phase::Ended;
    session.record.ended = now();
    session.record.endCode = code;
    // A controller that already closed gets no message; session_ended goes only to a socket that
    // is still open. A normal close follows it.
    if (auto peer = peers.find(session.clientPeer);
        peer != peers.end() && !peer->second->closed && peer->second->socket) {
        sendTo(session.clientPeer, {{"type", "session_ended"}, {"code", code}});
        peer->second->socket->close();
    }
    if (session.hostHolds) {
        // Cleared before sending so each engine is released at most once.
        session.hostHolds = false;
        if (SignalPeer *host = hostPeer(session.record.deviceId)) {
            sendTo(host->id, {{"type", "session_closed"}, {"client_id", session.record.clientId}});
        }
    }
    // Requests that ended before approval never became sessions and stay out of history.
    if (!wasRequested) {
        state.history.push_back(session.record);
        changed();
    }
}

void Server::Impl::onSignalClosed(std::uint64_t peerId)
{
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second->closed)
        return;
    SignalPeer &peer = *it->second;
    peer.closed = true;
    peer.authTimer.stop();
    if (peer.role == SignalPeer::Role::Host) {
        HostState &host = hosts[peer.deviceId];
        // Only the device's current host connection clears the host state and ends the device's
        // sessions.
        if (host.peer == peerId) {
            host.peer = 0;
            host.paused = false;
            for (auto &[clientId, session] : remoteSessions) {
                if (session.record.deviceId != peer.deviceId)
                    continue;
                session.hostHolds = false; // the host's engines went with its connection
                endRemoteSession(session, "TRANSPORT_LOST");
            }
            notifyPresence(peer.deviceId);
        }
    } else if (peer.role == SignalPeer::Role::Client) {
        auto session = remoteSessions.find(peer.clientId);
        // Only the connection that still owns the session ends it, so a closing stale connection
        // cannot end a session its client_id now names again.
        if (session != remoteSessions.end() && session->second.clientPeer == peerId)
            endRemoteSession(session->second, "CLIENT_CLOSED");
    }
    // Deleted through the event loop, because this can run inside one of the socket's own signal
    // handlers.
    if (peer.socket)
        peer.socket->deleteLater();
    // Callers up the stack may still hold the peer.
    QTimer::singleShot(0, &keepAliveTimer, [this, peerId] { peers.erase(peerId); });
}

} // namespace testbed
