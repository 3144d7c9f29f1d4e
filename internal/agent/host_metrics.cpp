// The host's metrics: a snapshot of the machine with its installed applications, at once when
// the server asks or a session starts or ends, and every half minute.

#include "internal/agent/host_connection.h"

#include "internal/devicestats/snapshot.h"

#include <thread>

namespace agent {

// Runs for the life of the connection. Each round waits until either a pending trigger is taken or
// the next tick is due, then samples, adds the installed applications and writes one host_metrics
// message. nextTick advances by kMetricsPeriod from its previous value, not from now, so a late
// wake does not shift later ticks. For example, with a 30 s period starting at 0, a wake at 31 s
// sends one report and the next wait ends at 60 s.
QCoro::Task<> hostConnection::reportMetrics()
{
    m_tasks.add();
    const base::CancellationToken conn = m_conn;
    auto nextTick = m_clock.steadyNow() + kMetricsPeriod;
    for (;;) {
        // take consumes the pending trigger, so several fires that come before this check give a
        // single report.
        while (!m_metricsTrigger.take() && !conn.isCanceled()) {
            const auto now = m_clock.steadyNow();
            if (now >= nextTick) {
                nextTick += kMetricsPeriod;
                break;
            }
            co_await base::waitAny(m_clock,
                std::chrono::ceil<std::chrono::milliseconds>(nextTick - now),
                m_metricsTrigger.token(), conn);
        }
        if (conn.isCanceled())
            break;
        auto sample = co_await takeSample(conn);
        if (conn.isCanceled())
            break;
        // A failed sample is recorded, and the loop goes back to waiting instead of ending the
        // task.
        if (!sample) {
            record("metrics", "OPERATION_FAILED", sample.error());
            continue;
        }
        // exchange clears the refresh request in the same step that reads it, so only one report
        // forces a fresh application list.
        const bool force = m_refreshApplications.exchange(false);
        devicestats::ApplicationList apps = co_await installedApplications(conn, force);
        if (conn.isCanceled())
            break;
        sample->applications = std::move(apps.applications);
        sample->applicationsAt = apps.at;
        sample->applicationsTruncated = apps.truncated;
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("type", "host_metrics");
        w.key("metrics");
        devicestats::WriteSnapshot(w, *sample);
        w.endObject();
        // A failed write ends the task; nothing is retried.
        if (!write(out))
            break;
    }
    m_tasks.done();
}

QCoro::Task<base::Result<devicestats::Snapshot>> hostConnection::takeSample(
    base::CancellationToken conn)
{
    if (m_options.hooks.sample)
        co_return co_await m_options.hooks.sample(conn);
    devicestats::SampleOptions options;
    options.clock = &m_clock;
    co_return co_await devicestats::Sample(conn, options);
}

// The package database is read on a thread of its own so that the connection's thread never
// waits on the disk.
QCoro::Task<devicestats::ApplicationList> hostConnection::installedApplications(
    base::CancellationToken conn, bool force)
{
    if (m_options.hooks.applications)
        co_return m_options.hooks.applications(conn, force);
    struct Reading
    {
        devicestats::ApplicationList list;
        base::OneShot done;
    };
    auto reading = std::make_shared<Reading>();
    // The shared Reading keeps the list and the signal alive for the thread while the coroutine is
    // suspended. Because done fires as the thread's last step, the join afterwards waits only for
    // the thread to return.
    std::thread worker([reading, conn, force] {
        reading->list = devicestats::InstalledApplications(conn, force);
        reading->done.fire();
    });
    co_await base::waitAny(m_clock, std::nullopt, reading->done.token());
    worker.join();
    co_return std::move(reading->list);
}

} // namespace agent
