#pragma once

// The update manager: finds the current and earlier releases in the signed catalog, downloads
// one into a private staging folder while hashing it, and starts the staged setup program.
//
// One manager per core (and one for the agent service's self-update, with its own folder).
// Threads: the thread that runs its coroutines, which must have a Qt event loop; calls never
// overlap (the core's single worker). The staged release lives in memory only: a new download
// forgets the previous one first, so a failed download leaves nothing staged.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/updater/catalog.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace net {
class HttpClient;
}
namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace updater {

// LaunchService's error when the setup may have started and was not seen to end: it may still
// be running from the download, which must stay where it is.
inline constexpr const char *kSetupMayRun = "setup may still run";

// (bytes done, bytes in total); called on the manager's thread.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

class Manager
{
public:
    Manager();
    ~Manager();
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // Set before the first call.
    std::string Origin;
    std::int64_t CurrentBuild = 0;
    // <local application data>/HalcyraRemote/updates; made 0700 when a download needs it.
    std::string Directory;
    // The client to use, or null for the manager's own. Must outlive the manager's calls.
    net::HttpClient *HTTP = nullptr;
    // The limit of one request, body included.
    std::chrono::milliseconds RequestLimit {std::chrono::seconds(300)};
    // The limit of a catalog fetch.
    std::chrono::milliseconds CatalogLimit {std::chrono::seconds(15)};
    // Time for the catalog's validity and the progress interval.
    base::Clock *Clock = &base::SystemClock();

    QCoro::Task<base::Result<Status>> Check(base::CancellationToken ctx);
    // The current release, then its history in catalog order.
    QCoro::Task<base::Result<std::vector<Release>>> Versions(base::CancellationToken ctx);
    // Downloads the current release when it is newer than the running build.
    QCoro::Task<base::Status> Download(base::CancellationToken ctx, Progress progress);
    // Downloads the release with that build, which may be older than the running one.
    QCoro::Task<base::Status> DownloadBuild(
        base::CancellationToken ctx, std::int64_t build, Progress progress);
    // The staged file once it has been checked again on disk: a regular file of the release's
    // size and digest. For callers that run it themselves (the agent service).
    base::Result<std::string> verifiedPath() const;
    // Removes the last download's folder from disk and forgets it; nothing when none is staged.
    // For a caller that will not run it, so that its folder does not wait for a pruning.
    void Discard();
    // Starts the staged setup, detached, checking and starting the very same open file, to
    // wait for the process parentPid and apply the update.
    base::Status Launch(std::int64_t parentPid) const;
    // The agent service's update: runs the staged setup with "--service-update" outside the
    // service's own unit (the setup stops that unit, and must outlive the stop) and waits for
    // its exit, in slices of the manager's wait, until stop is canceled. Blocks the calling
    // thread. Errors: "SYSTEM required" and verifiedPath's (the setup did not start), "setup
    // exited with status <n>" (it has ended), kSetupMayRun around the manager's error (its
    // start or its wait failed, so the setup may be running), the cancellation.
    base::Status LaunchService(platform::ServiceManager &manager, platform::Identity &process,
        base::CancellationToken stop) const;

    // The release of the last download (for tests and release.json).
    const Release &release() const { return m_release; }

private:
    struct Fetch;
    // A GET of Origin + path; onHead sees a 200 answer's head, onData the body as it comes.
    // Any other status is UPDATE_UNAVAILABLE.
    QCoro::Task<base::Status> get(base::CancellationToken ctx, const std::string &path,
        std::chrono::milliseconds limit, std::function<base::Status(std::int64_t length)> onHead,
        std::function<base::Status(std::string_view piece)> onData);
    QCoro::Task<base::Result<Catalog>> catalog(base::CancellationToken ctx);
    QCoro::Task<base::Status> download(base::CancellationToken ctx, Progress progress);
    void forgetStaged();
    // The staged file, open and checked, when a download staged one.
    base::Result<base::UniqueFd> openStaged() const;
    net::HttpClient &client();

    std::unique_ptr<net::HttpClient> m_ownClient;
    std::string m_staged;
    Release m_release;
    bool m_explicitBuild = false;
};

} // namespace updater
