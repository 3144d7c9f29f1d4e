// Each admitted session: the engine's signalling payloads go to the server, the server's to
// the engine; the server hears when the session becomes active and when it ends.

#include "internal/agent/host_connection.h"

namespace agent {

// Builds one session control message. The reason field is omitted when it is empty, which is how
// session_active is sent.
base::Status hostConnection::sendSessionMessage(
    std::string_view type, std::string_view clientId, std::string_view reason)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("type", type);
    w.field("client_id", clientId);
    if (!reason.empty())
        w.field("reason", reason);
    w.endObject();
    return write(out);
}

// A closed session also asks for a fresh metrics report when metrics are on. The engine is moved
// out and erased from the map before Close is called, and the ended status is reported only once
// the last engine has gone.
void hostConnection::sessionClosed(const std::string &clientId)
{
    if (m_metricsOn)
        m_metricsTrigger.fire();
    auto it = m_engines.find(clientId);
    if (it == m_engines.end())
        return;
    std::shared_ptr<Engine> engine = std::move(it->second);
    m_engines.erase(it);
    engine->Close();
    if (m_engines.empty())
        status(kStatusEnded);
}

void hostConnection::relayToEngine(const std::string &clientId, const std::string &payload)
{
    auto it = m_engines.find(clientId);
    if (it == m_engines.end())
        return;
    // If the engine refuses a payload, only that engine is closed; the connection stays up.
    if (!it->second->Send(payload, clientId))
        it->second->Close();
}

// Relays one engine's outgoing payloads to the server until the engine is done, the connection
// ends or a write fails. Any queued payload is sent before the connected check is made. Once the
// loop ends, the session leaves the group and session_end goes out with OWNER_DISCONNECTED or
// TRANSPORT_LOST. The engine then gets kEngineCleanupTimeout to finish before its folder is
// removed, and sessionCtx is cancelled last.
QCoro::Task<> hostConnection::relaySession(std::string clientId, std::shared_ptr<Engine> engine,
    std::shared_ptr<hostSession> session, base::CancellationToken sessionCtx, std::string folder)
{
    m_relays.add();
    const base::CancellationToken conn = m_conn;
    bool active = false;
    for (;;) {
        if (engine->Done().isCanceled())
            break;
        if (conn.isCanceled()) {
            engine->Close();
            break;
        }
        // changed is read before tryPop, so a payload queued after an empty pop still ends the
        // wait below.
        const base::CancellationToken changed = engine->Messages().changed();
        if (auto payload = engine->Messages().tryPop()) {
            std::string out;
            base::json::Writer w(out);
            w.beginObject();
            w.field("client_id", clientId);
            w.field("payload", *payload);
            w.endObject();
            if (!write(out)) {
                engine->Close();
                break;
            }
            continue;
        }
        // session_active is sent once, when Connected first fires. If the session UI fails, the
        // engine is closed and the session ends.
        if (!active && engine->Connected().isCanceled()) {
            active = true;
            (void)sendSessionMessage("session_active", clientId);
            if (auto s = m_group->connected(sessionCtx, session, m_options.SessionUI); !s) {
                record("session-ui", "OPERATION_FAILED", s.error());
                engine->Close();
                break;
            }
            continue;
        }
        std::vector<base::CancellationToken> tokens {changed, engine->Done(), conn};
        // Connected is waited on only until the session is active. Once it has fired it stays
        // cancelled, so including it afterwards would end every wait at once.
        if (!active)
            tokens.push_back(engine->Connected());
        co_await base::waitAny(m_clock, std::nullopt, std::move(tokens));
    }
    m_group->remove(session);
    (void)sendSessionMessage(
        "session_end", clientId, session->ownerEnded ? "OWNER_DISCONNECTED" : "TRANSPORT_LOST");
    co_await base::waitAny(
        m_clock, std::chrono::milliseconds(kEngineCleanupTimeout), engine->Finished());
    (void)removeNativeDir(m_options.StateDir, folder);
    m_relays.done();
    sessionCtx.cancel();
}

} // namespace agent
