// The host's status and diagnostics beside its signalling: whether it is paused, the status
// words for its owner, and the diagnostic events it records and uploads.

#include "internal/agent/host_connection.h"

#include "internal/base/build_info.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/upload.h"
#include "internal/net/http_client.h"

namespace agent {

base::Status hostConnection::sendStatus(bool paused)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("type", "host_status");
    w.field("paused", paused);
    w.endObject();
    return write(out);
}

bool hostConnection::available() const
{
    return !m_options.Available || m_options.Available();
}

void hostConnection::status(std::string_view word) const
{
    if (m_options.Status)
        m_options.Status(word);
}

void hostConnection::record(
    std::string_view operation, std::string_view code, const base::Error &error)
{
    if (m_ctx.isCanceled() || m_options.StateDir.empty())
        return;
    clientdiag::Event event = clientdiag::New(
        "agent", operation, code, base::VersionText(), base::BuildNumber(), m_clock);
    event.kind = clientdiag::Kind(error);
    event.deviceId = m_options.Identity.deviceId;
    m_diagnostics.Record(event);
}

QCoro::Task<> hostConnection::flushHostDiagnostics()
{
    m_tasks.add();
    net::HttpClient client;
    client.setDirectConnection(); // unlike the signalling, never through a proxy
    if (m_options.TLSConfig)
        client.setTlsConfiguration(*m_options.TLSConfig);
    const base::CancellationToken stop = m_flusherStop;
    const std::string origin = m_options.Server;
    const std::string deviceId = m_options.Identity.deviceId;
    // The flusher's one copy of the secret, wiped when it ends; the uploads it runs while it
    // lives borrow it, and each wipes the copy it is given.
    const base::SecureBytes secret(m_options.Identity.secret);
    clientdiag::UploadFunction upload
        = [&client, &origin, &deviceId, &secret](base::CancellationToken cancel,
              std::vector<clientdiag::Event> events) -> QCoro::Task<base::Status> {
        return clientdiag::UploadHost(cancel,
            QDeadlineTimer(std::chrono::milliseconds(kDiagnosticsRequestTimeout)), client, origin,
            deviceId, std::string(secret.view()), std::move(events));
    };
    while (!stop.isCanceled()) {
        (void)co_await m_diagnostics.Flush(stop, upload);
        co_await m_clock.sleep(kDiagnosticsFlushPeriod, stop);
    }
    m_tasks.done();
}

// Tells the server each change of the paused state, looking every second.
QCoro::Task<> hostConnection::watchAvailability(bool lastSent)
{
    m_tasks.add();
    const base::CancellationToken conn = m_conn;
    for (;;) {
        co_await base::waitAny(m_clock, std::chrono::milliseconds(kAvailabilityPoll), conn);
        if (conn.isCanceled())
            break;
        const bool paused = !available();
        if (paused == lastSent)
            continue;
        if (!sendStatus(paused)) {
            m_server->close();
            break;
        }
        lastSent = paused;
    }
    m_tasks.done();
}

} // namespace agent
