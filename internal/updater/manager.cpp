/*
 * Checks for, fetches and starts updates. Every HTTP GET goes through get, which streams one
 * response into caller callbacks and resumes the coroutine once, through Fetch::settle. catalog,
 * Check and Versions build on a verified catalog. Download and DownloadBuild pick a release into
 * m_release, then download writes it into a new staging folder while counting and hashing.
 * m_staged is set only once size, digest, fsync, mode and release.json have all succeeded.
 * openStaged checks the staged file again through a descriptor before Launch or LaunchService
 * starts it. Each download first clears m_staged and m_explicitBuild through forgetStaged.
 */
#include "internal/updater/manager.h"

#include "internal/base/atomic_file.h"
#include "internal/base/completion.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/unique_fd.h"
#include "internal/net/http_client.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/updater/staging.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <limits>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

namespace {

// One network chunk is handled in pieces of at most 64 KiB: a 150 KiB chunk becomes 64, 64 and 22
// KiB, each counted, written and hashed in turn.
constexpr std::size_t kPieceBytes = 64 * 1024;
// Progress goes out on the first piece, on the last one, and otherwise at most once per 200 ms.
constexpr std::chrono::milliseconds kProgressInterval {200};

base::Error notVerified(std::string why)
{
    return base::Error::publicFailure("UPDATE_NOT_VERIFIED", base::Error(std::move(why)));
}

std::string lastElement(const std::string &path)
{
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
    // "/downloads/Tovrin-Linux-amd64.deb" gives "Tovrin-Linux-amd64.deb".
    return path.substr(path.rfind('/') + 1);
}

} // namespace

// One GET in flight: the stream, the limit of the whole request and the way back to the
// waiting coroutine. Callbacks hold it weakly; the coroutine owns it.
struct Manager::Fetch
{
    base::Completion completion;
    std::optional<base::Error> error;
    // Makes settle act only once: a later onEnd, timeout or cancellation after a callback error is
    // ignored.
    bool settled = false;
    std::unique_ptr<net::HttpStream> stream;
    // A cancellation from another thread is queued to this object's thread, so settle runs where
    // the rest of Fetch lives.
    QObject anchor; // where a cancellation from another thread is handed over
    // Limits the whole request, body included; it is separate from the timeout given to the
    // stream.
    QTimer limit;

    // Ends the fetch once: closes the stream and resumes the coroutine from the event loop,
    // never from inside a network signal.
    static void settle(const std::weak_ptr<Fetch> &weak, base::Status status)
    {
        // If the coroutine has already returned and dropped the Fetch, the lock fails and nothing
        // happens.
        auto self = weak.lock();
        if (!self || self->settled)
            return;
        self->settled = true;
        if (!status)
            self->error = status.error();
        self->limit.stop();
        if (self->stream)
            self->stream->close();
        // Resuming through a zero-delay timer keeps the coroutine from running inside the stream's
        // own signal.
        QTimer::singleShot(0, [weak] {
            if (auto s = weak.lock())
                s->completion.finish();
        });
    }
};

Manager::Manager() = default;
Manager::~Manager() = default;

net::HttpClient &Manager::client()
{
    // An injected HTTP client takes precedence; otherwise one owned client is made on first use
    // and reused afterwards.
    if (HTTP)
        return *HTTP;
    if (!m_ownClient)
        m_ownClient = std::make_unique<net::HttpClient>();
    return *m_ownClient;
}

void Manager::forgetStaged()
{
    // Only the in-memory record is dropped; an existing staging folder stays on disk until
    // Discard.
    m_staged.clear();
    m_explicitBuild = false;
}

QCoro::Task<base::Status> Manager::get(base::CancellationToken ctx, const std::string &path,
    std::chrono::milliseconds limit, std::function<base::Status(std::int64_t length)> onHead,
    std::function<base::Status(std::string_view piece)> onData)
{
    // A request that is already canceled never opens a stream.
    if (ctx.isCanceled())
        co_return base::fail(base::Error::canceled());
    auto fetch = std::make_shared<Fetch>();
    const std::weak_ptr<Fetch> weak = fetch;

    net::HttpRequest request;
    // The path is appended to Origin as text, so it must begin with '/'.
    request.url = QUrl(QString::fromStdString(Origin + path));
    request.timeout = limit;
    net::HttpStreamHandlers handlers;
    handlers.onResponse = [weak, onHead](const net::HttpResponse &head) {
        // Any status other than 200 ends the fetch as UPDATE_UNAVAILABLE, with the HTTP status as
        // its cause.
        if (head.status != 200) {
            Fetch::settle(weak,
                base::fail(base::Error::publicFailure(
                    "UPDATE_UNAVAILABLE", base::Error::httpStatus(head.status))));
            return;
        }
        // −1 tells onHead that no length was sent; a present length must parse as a non-negative
        // integer.
        std::int64_t length = -1;
        if (const QByteArray text = head.header("content-length"); !text.isEmpty()) {
            bool ok = false;
            length = text.toLongLong(&ok);
            if (!ok || length < 0) {
                Fetch::settle(weak, base::fail("invalid content length"));
                return;
            }
        }
        if (auto accepted = onHead(length); !accepted)
            Fetch::settle(weak, std::move(accepted));
    };
    handlers.onData = [weak, onData](QByteArrayView chunk) {
        // Data arriving after the fetch has ended is dropped, not passed to onData.
        if (auto self = weak.lock(); !self || self->settled)
            return;
        if (auto taken = onData(std::string_view(chunk.data(), std::size_t(chunk.size()))); !taken)
            Fetch::settle(weak, std::move(taken));
    };
    handlers.onEnd = [weak](base::Status end) { Fetch::settle(weak, std::move(end)); };

    fetch->limit.setSingleShot(true);
    QObject::connect(&fetch->limit, &QTimer::timeout, &fetch->anchor, [weak] {
        Fetch::settle(weak, base::fail(base::Error::network("request timed out", true)));
    });
    // The limit starts before the stream opens, so time spent opening counts against it too.
    fetch->limit.start(limit);
    fetch->stream = client().openStream(std::move(request), std::move(handlers));
    // onCancel may call back from any thread; the queued invocation moves settle onto the anchor's
    // thread.
    const auto callback = ctx.onCancel([anchor = &fetch->anchor, weak] {
        QMetaObject::invokeMethod(
            anchor, [weak] { Fetch::settle(weak, base::fail(base::Error::canceled())); },
            Qt::QueuedConnection);
    });
    co_await fetch->completion.wait();
    // Once resumed, the cancel callback is removed before the stream and the Fetch go away, so a
    // late cancellation finds nothing to settle.
    ctx.removeCallback(callback);
    fetch->stream.reset();
    if (fetch->error)
        co_return base::fail(std::move(*fetch->error));
    co_return base::Status();
}

QCoro::Task<base::Result<Catalog>> Manager::catalog(base::CancellationToken ctx)
{
    std::string body;
    auto fetched = co_await get(
        ctx, "/api/updates", CatalogLimit, [](std::int64_t) { return base::Status(); },
        [&body](std::string_view piece) -> base::Status {
            // A body beyond the cap can never verify; reading stops there.
            if (body.size() + piece.size() > kMaxCatalogBytes)
                return base::fail(notVerified("catalog too large"));
            body.append(piece);
            return {};
        });
    if (!fetched)
        co_return base::fail(fetched.error());
    // The validity window is checked in Unix seconds from the injected Clock.
    const auto now
        = std::chrono::duration_cast<std::chrono::seconds>(Clock->now().time_since_epoch()).count();
    co_return Verify(body, Origin, now);
}

QCoro::Task<base::Result<Status>> Manager::Check(base::CancellationToken ctx)
{
    auto verified = co_await catalog(ctx);
    if (!verified)
        co_return base::fail(verified.error());
    auto current = verified->releases.find(std::string(kPlatformKey));
    if (current == verified->releases.end())
        co_return base::fail(base::Error::publicFailure(
            "UPDATE_UNAVAILABLE", base::Error("no release for this platform")));
    const Release &release = current->second;
    // An update is available only when the running build is strictly lower than the catalog's.
    co_return Status {CurrentBuild < release.build, release.version, release.build, release.size};
}

QCoro::Task<base::Result<std::vector<Release>>> Manager::Versions(base::CancellationToken ctx)
{
    auto verified = co_await catalog(ctx);
    if (!verified)
        co_return base::fail(verified.error());
    const std::string key(kPlatformKey);
    auto current = verified->releases.find(key);
    if (current == verified->releases.end())
        co_return base::fail(base::Error::publicFailure(
            "UPDATE_UNAVAILABLE", base::Error("no release for this platform")));
    // The current release comes first, followed by the history list in its verified newest-first
    // order.
    std::vector<Release> list {current->second};
    if (auto history = verified->history.find(key); history != verified->history.end())
        list.insert(list.end(), history->second.begin(), history->second.end());
    co_return list;
}

QCoro::Task<base::Status> Manager::Download(base::CancellationToken ctx, Progress progress)
{
    forgetStaged();
    auto versions = co_await Versions(ctx);
    if (!versions)
        co_return base::fail(versions.error());
    // The front of the list is always the current release.
    m_release = versions->front();
    // An equal or older current build is refused before anything is fetched or written.
    if (CurrentBuild >= m_release.build)
        co_return base::fail(base::Error::publicFailure(
            "UPDATE_NOT_NEWER", base::Error("the running build is current")));
    co_return co_await download(ctx, std::move(progress));
}

QCoro::Task<base::Status> Manager::DownloadBuild(
    base::CancellationToken ctx, std::int64_t build, Progress progress)
{
    forgetStaged();
    auto versions = co_await Versions(ctx);
    if (!versions)
        co_return base::fail(versions.error());
    // The search covers the current release and the history. Marking the build explicit lets
    // openStaged accept an older build than the running one.
    for (const Release &release : *versions) {
        if (release.build != build)
            continue;
        m_release = release;
        m_explicitBuild = true;
        co_return co_await download(ctx, std::move(progress));
    }
    co_return base::fail(notVerified("no release with build " + std::to_string(build)));
}

QCoro::Task<base::Status> Manager::download(base::CancellationToken ctx, Progress progress)
{
    // A copy, so the callbacks keep the release they started with even if m_release changes during
    // the download.
    const Release release = m_release;
    const std::string name = lastElement(release.path);
    std::string folder;
    std::string file;
    base::UniqueFd fd;
    base::Sha256Stream hash;
    std::int64_t count = 0;
    bool reported = false;
    std::chrono::steady_clock::time_point lastReport;

    const auto onHead = [&](std::int64_t length) -> base::Status {
        // A stated length must match the catalog size; a missing length is allowed because onData
        // still stops at the size.
        if (length >= 0 && length != release.size)
            return base::fail(notVerified("download has another length"));
        // The staging folder and file are made only once the response head has been accepted.
        auto made = staging::MakeReleaseFolder(Directory);
        if (!made)
            return base::fail(made.error());
        folder = *made;
        file = folder + "/" + name;
        auto created = staging::CreateFile(folder, name);
        if (!created)
            return base::fail(created.error());
        fd = std::move(*created);
        return {};
    };
    const auto onData = [&](std::string_view chunk) -> base::Status {
        while (!chunk.empty()) {
            const std::string_view piece = chunk.substr(0, kPieceBytes);
            chunk.remove_prefix(piece.size());
            count += std::int64_t(piece.size());
            // Counted before anything is written: a longer body never reaches the disk.
            if (count > release.size)
                return base::fail(notVerified("download is longer than the release"));
            if (auto written = staging::WriteAll(fd.get(), piece, file); !written)
                return written;
            hash.update(piece);
            const auto now = Clock->steadyNow();
            // With a 4096-byte release in one chunk, the only piece is both the first and the
            // last, so progress is reported once, as (4096, 4096).
            if (!reported || count == release.size || now - lastReport >= kProgressInterval) {
                reported = true;
                lastReport = now;
                if (progress)
                    progress(count, release.size);
            }
        }
        return {};
    };
    auto finished = co_await get(ctx, release.path, RequestLimit, onHead, onData);

    // The steps run in order and stop at the first failure, so release.json is written only for a
    // file that is synced, fully checked and read-only.
    auto outcome = [&]() -> base::Status {
        if (!finished)
            return finished;
        // An invalid descriptor means onHead never ran, so the response finished without a head
        // being accepted.
        if (!fd.valid())
            return base::fail("download has no body");
        if (::fsync(fd.get()) != 0)
            return base::fail(base::Error::fileOperation("fsync", file, errno));
        // A short body fails here on its count, and one of the right length fails on its digest.
        if (count != release.size || hash.finishHex() != release.sha256)
            return base::fail(notVerified("download does not match the catalog"));
        // Nobody writes to a verified setup again, its owner included.
        if (::fchmod(fd.get(), 0500) != 0)
            return base::fail(base::Error::fileOperation("chmod", file, errno));
        // release() hands the descriptor over, so the reset below does not close it a second time.
        if (::close(fd.release()) != 0)
            return base::fail(base::Error::fileOperation("close", file, errno));
        const std::string record = base::json::Encode(ToJson(release));
        return base::WritePrivateFile(folder + "/release.json", record);
    }();
    // On failure paths this closes a still-open descriptor before its folder is removed.
    fd.reset();
    if (!outcome) {
        if (!folder.empty())
            staging::RemoveFolder(folder);
        co_return outcome;
    }
    m_staged = file;
    co_return base::Status();
}

base::Result<base::UniqueFd> Manager::openStaged() const
{
    // Besides a staged path, the release must be newer than the running build unless it was chosen
    // explicitly; the file is then checked again against the catalog size and digest.
    if (m_staged.empty() || !(m_explicitBuild || CurrentBuild < m_release.build))
        return base::fail(notVerified("nothing staged"));
    return staging::OpenVerified(m_staged, m_release.size, m_release.sha256);
}

base::Result<std::string> Manager::verifiedPath() const
{
    auto opened = openStaged();
    if (!opened)
        return base::fail(opened.error());
    return m_staged;
}

void Manager::Discard()
{
    if (!m_staged.empty())
        staging::RemoveFolder(m_staged.substr(0, m_staged.rfind('/')));
    forgetStaged();
}

base::Status Manager::Launch(std::int64_t parentPid) const
{
    // The pid must be positive and must fit in pid_t, since it is passed on to the setup.
    if (parentPid <= 0 || parentPid > std::numeric_limits<pid_t>::max())
        return base::fail("INVALID_UPDATE_PARENT");
    // Checked and started through one descriptor: the file cannot be swapped in between.
    auto opened = openStaged();
    if (!opened)
        return base::fail(opened.error());
    platform::DetachedStart start;
    start.program = m_staged;
    start.imageFd = opened->get();
    // The setup waits for the parent process to end, then applies the update against the same
    // server Origin.
    start.args = {"--wait-parent", std::to_string(parentPid), "--server", Origin, "--apply-update",
        "--show-after-update"};
    if (auto started = platform::StartDetached(start); !started)
        return base::fail(started.error());
    return {};
}

namespace {

// The setup's environment: a fixed search path, and in testing builds the testing switches of
// this process, so that the setup finds the same testing root and service manager.
std::map<std::string, std::string> setupEnvironment()
{
    // The setup does not inherit this process's PATH.
    std::map<std::string, std::string> env {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
#ifdef HALCYRA_TESTING
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Only entries with a '=' are copied, split at the first one.
        if (text.starts_with("HALCYRA_TEST_") && equals != std::string_view::npos)
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
#endif
    return env;
}

} // namespace

base::Status Manager::LaunchService(platform::ServiceManager &manager, platform::Identity &process,
    base::CancellationToken stop) const
{
    // Only a process with the system identity may hand the setup to the service manager.
    if (!process.isSystem())
        return base::fail("SYSTEM required");
    auto path = verifiedPath();
    if (!path)
        return base::fail(path.error());
    auto id = manager.runDetached({*path, "--service-update"}, setupEnvironment());
    // A failed call may still have started it: the answer can be lost after the manager acted.
    if (!id)
        return base::fail(base::Error::wrap(kSetupMayRun, id.error()));
    // Short slices, so that a stop of the service (which the setup itself asks for) is seen.
    constexpr std::chrono::milliseconds kSlice {250};
    while (!stop.isCanceled()) {
        auto exit = manager.waitDetached(*id, kSlice);
        // The text "timeout" only means the slice ran out while the setup is still running, so the
        // loop waits again.
        if (!exit && exit.error().text() == "timeout")
            continue;
        if (!exit)
            return base::fail(base::Error::wrap(kSetupMayRun, exit.error()));
        // A setup that ran but exited nonzero is reported with its status and is not wrapped in
        // kSetupMayRun.
        if (*exit != 0)
            return base::fail("setup exited with status " + std::to_string(*exit));
        return {};
    }
    // A stop ends the wait, but the setup may still be running.
    return base::fail(base::Error::canceled());
}

} // namespace updater
