#pragma once

// The desktop wallpaper is off while the indicator bar is up. A marker in the user's settings
// (Tovrin/SessionWallpaper: RestoreEnabled, and the placement to restore) records that a restore
// is owed, so that the next bar pays it when the process died with the wallpaper off.
//
// hideWallpaper blocks on the wallpaper backend; the bar runs it, and its restore, on the
// overlay's wallpaper thread (WallpaperWorker), never on the GUI thread.

#include "internal/base/result.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
class Wallpaper;
}

namespace hostui {

// The marker file in the user's configuration folder.
QString wallpaperMarkerPath();

// Pays an owed restore, then switches a shown wallpaper off and returns the function that
// switches it on again (once; a failed restore keeps the marker for the next time). Without a
// shown wallpaper the function does nothing. The function holds the wallpaper until it runs.
// Errors: "wallpaper requires the interactive user" (touching nothing) for the service account,
// the backend's and the marker's errors.
base::Result<std::function<void()>> hideWallpaper(
    std::shared_ptr<platform::Wallpaper> wallpaper, bool serviceAccount, const QString &marker);

// One thread that runs wallpaper jobs in order, so a restore always follows its hide. Lives for
// the process; the destructor runs what is queued and joins the thread.
class WallpaperWorker
{
public:
    static WallpaperWorker &instance();
    WallpaperWorker();
    ~WallpaperWorker();
    void post(std::function<void()> job);

private:
    void run();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace hostui
