#pragma once

// The host's protocol over one signalling connection (host.h's Run), split by job:
// host.cpp signs in, reads the server's messages and shuts down; host_status.cpp reports the
// status and keeps the diagnostics going up; host_metrics.cpp reports the metrics;
// host_admission.cpp decides each controller's request and starts its engine; host_relay.cpp
// relays each accepted session and tells the server how it goes. One object per connection;
// everything of it runs on Run's thread.

#include "internal/agent/chat_history.h"
#include "internal/agent/engine_signals.h"
#include "internal/agent/host.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/wait.h"
#include "internal/clientdiag/queue.h"
#include "internal/net/signal_connection.h"

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The one record every server message is read into.
struct ServerMessage
{
    std::string type;
    std::string clientId;
    std::string payload;
    std::string controllerName;
    std::string controllerId;
};

class hostConnection
{
public:
    hostConnection(base::CancellationToken ctx, Options options);

    // Serves the connection until it ends, then ends everything it started.
    QCoro::Task<base::Status> run();

private:
    // Tasks that run beside the read loop; the shutdown waits until every one has ended, so
    // none outlives the connection it uses.
    class WaitGroup
    {
    public:
        void add() { ++m_count; }
        void done();
        QCoro::Task<> wait(base::Clock &clock);

    private:
        int m_count = 0;
        base::OneShot m_idle;
    };

    // Fired without waiting; several firings before one wait collapse into one.
    class Trigger
    {
    public:
        void fire();
        bool take() { return std::exchange(m_pending, false); }
        base::CancellationToken token() const { return m_wake.token(); }

    private:
        bool m_pending = false;
        base::OneShot m_wake;
    };

    // host.cpp: the connection.
    QCoro::Task<base::Status> serve();
    base::Status checkStart() const;
    QCoro::Task<base::Status> connect();
    QCoro::Task<base::Result<std::vector<std::string>>> signIn();
    base::Status goOnline(const std::vector<std::string> &features);
    QCoro::Task<base::Status> dispatch(const ServerMessage &message);
    QCoro::Task<base::Result<std::string>> read();
    base::Status write(std::string_view json);
    void startTask(QCoro::Task<> task);
    QCoro::Task<> shutdown();

    // host_status.cpp: the status and the diagnostics.
    base::Status sendStatus(bool paused);
    bool available() const;
    void status(std::string_view word) const;
    void record(std::string_view operation, std::string_view code, const base::Error &error);
    QCoro::Task<> flushHostDiagnostics();
    QCoro::Task<> watchAvailability(bool lastSent);

    // host_metrics.cpp: the metrics.
    QCoro::Task<> reportMetrics();
    QCoro::Task<base::Result<devicestats::Snapshot>> takeSample(base::CancellationToken conn);
    QCoro::Task<devicestats::ApplicationList> installedApplications(
        base::CancellationToken conn, bool force);

    // host_admission.cpp: each controller's request.
    base::Status sendDecision(
        std::string_view clientId, bool allow, std::string_view reason, bool withHostMode);
    base::Result<std::string> makeSessionFolder();
    QCoro::Task<base::Status> sessionRequest(const ServerMessage &request);
    EngineStart engineStart(const std::string &folder) const;
    base::Status engineFailed(
        const std::string &clientId, const std::string &folder, const base::Error &error);
    QCoro::Task<base::Status> admit(const ServerMessage &request, std::shared_ptr<Engine> engine,
        std::string folder, std::uint64_t noted);
    void attachHistory(sessionchat::Session &chat, const std::string &controllerId);

    // host_relay.cpp: each accepted session.
    base::Status sendSessionMessage(
        std::string_view type, std::string_view clientId, std::string_view reason = {});
    void sessionClosed(const std::string &clientId);
    void relayToEngine(const std::string &clientId, const std::string &payload);
    QCoro::Task<> relaySession(std::string clientId, std::shared_ptr<Engine> engine,
        std::shared_ptr<hostSession> session, base::CancellationToken sessionCtx,
        std::string folder);

    Options m_options;
    base::CancellationToken m_ctx;
    base::Clock &m_clock;
    clientdiag::Queue m_diagnostics;
    QObject m_anchor; // queued calls onto the connection's thread
    std::shared_ptr<net::SignalConnection> m_server;
    base::json::Document m_doc;

    base::CancellationToken m_conn;
    base::CancellationToken::CallbackId m_closeId = 0;
    base::CancellationToken m_flusherStop;
    base::json::Value m_iceServers = base::json::Value::array();
    bool m_metricsOn = false;
    Trigger m_metricsTrigger;
    std::atomic<bool> m_refreshApplications = false;
    std::map<std::string, std::shared_ptr<Engine>> m_engines;
    std::shared_ptr<sessionGroup> m_group;
    std::shared_ptr<accounts::ChatArchive> m_archive;
    WaitGroup m_relays;
    WaitGroup m_tasks;
};

} // namespace agent
