/*
 * Turns the desktop wallpaper off for a session and returns a closure that turns it back on. An
 * INI marker records that a restore is owed, so a later call can pay it after a crash.
 * hideWallpaper first settles any owed restore, then writes the marker before switching the
 * wallpaper off, and rolls the marker back if either of those steps fails. WallpaperWorker is a
 * single process-wide thread that runs posted jobs in FIFO order, so a restore posted after its
 * hide runs after it.
 */
#include "internal/hostui/wallpaper.h"

#include "internal/platform/wallpaper.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>
#include <memory>

namespace hostui {
namespace {

constexpr char kRestore[] = "RestoreEnabled";
constexpr char kPlacement[] = "Placement";

base::Status syncMarker(QSettings &settings)
{
    // sync forces the write to disk, and its status is the only sign that the marker was not
    // written.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return base::fail("wallpaper marker not written: " + settings.fileName().toStdString());
    return {};
}

} // namespace

QString wallpaperMarkerPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Tovrin/SessionWallpaper.ini");
}

base::Result<std::function<void()>> hideWallpaper(
    std::shared_ptr<platform::Wallpaper> wallpaper, bool serviceAccount, const QString &marker)
{
    // This returns before the folder or the settings file is created, so the service account
    // leaves no marker.
    if (serviceAccount)
        return base::fail("wallpaper requires the interactive user");
    QDir().mkpath(QFileInfo(marker).absolutePath());
    auto settings = std::make_shared<QSettings>(marker, QSettings::IniFormat);

    // A session that ended without its restore owes one: pay it before deciding again.
    if (settings->value(kRestore).toInt() == 1) {
        const std::string owed = settings->value(kPlacement).toString().toStdString();
        if (!owed.empty() && owed != platform::kWallpaperOff) {
            if (auto status = wallpaper->setPlacement(owed); !status)
                return base::fail(status.error());
        }
        settings->remove(kRestore);
        settings->remove(kPlacement);
        if (auto status = syncMarker(*settings); !status)
            return base::fail(status.error());
    }

    auto placement = wallpaper->placement();
    if (!placement)
        return base::fail(placement.error());
    // An empty or off placement needs no restore and gets no marker, and the returned function
    // does nothing.
    if (*placement == platform::kWallpaperOff || placement->empty())
        return std::function<void()>([] {});

    // The marker is written and synced before the wallpaper is switched off, so a process that
    // dies right after the switch still leaves the restore on record.
    settings->setValue(kRestore, 1);
    settings->setValue(kPlacement, QString::fromStdString(*placement));
    if (auto status = syncMarker(*settings); !status) {
        // This is a rollback: the wallpaper was not touched, so the marker must not claim that a
        // restore is owed.
        settings->remove(kRestore);
        settings->remove(kPlacement);
        settings->sync();
        return base::fail(status.error());
    }
    if (auto status = wallpaper->setPlacement(platform::kWallpaperOff); !status) {
        settings->remove(kRestore);
        settings->remove(kPlacement);
        settings->sync();
        return base::fail(status.error());
    }
    // The flag is shared by every copy of the closure, so only the first call of any copy
    // restores.
    auto once = std::make_shared<std::atomic<bool>>(false);
    return std::function<void()>([wallpaper, settings, once, shown = *placement] {
        if (once->exchange(true))
            return;
        // The marker is cleared only after a successful restore.
        if (!wallpaper->setPlacement(shown))
            return; // the marker stays: the next session start tries again
        settings->remove(kRestore);
        settings->remove(kPlacement);
        settings->sync();
    });
}

WallpaperWorker &WallpaperWorker::instance()
{
    static WallpaperWorker worker;
    return worker;
}

// m_thread is declared last, so the mutex, condition variable and queue are constructed before
// run() starts.
WallpaperWorker::WallpaperWorker()
    : m_thread([this] { run(); })
{ }

WallpaperWorker::~WallpaperWorker()
{
    {
        std::lock_guard lock(m_mutex);
        // Setting m_stop under the mutex keeps the waiting thread from missing the change.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void WallpaperWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void WallpaperWorker::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            // The thread exits only when stop is set and the queue is empty, so queued jobs drain
            // before the destructor's join returns.
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Jobs run outside the lock, so post can queue more work while a job blocks on the
        // backend.
        job();
    }
}

} // namespace hostui
