// The signed release catalog and the release downloads.

#include "testbed/server/server_impl.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>

namespace testbed {

namespace {

// How long a catalog is valid; well inside the 180 days a client accepts.
constexpr std::int64_t kCatalogLifetime = 7 * 24 * 3600;

// catalog and download both build paths here, so a path listed in the catalog is exactly the one
// download matches. Example: a history release with build 61 maps to "/downloads/history/61/"
// followed by the artefact name.
std::string releasePath(const std::string &platform, const Release &release, bool current)
{
    const std::string artefact = ArtefactName(platform);
    if (current)
        return "/downloads/" + artefact;
    return "/downloads/history/" + std::to_string(release.build) + "/" + artefact;
}

} // namespace

// Reads or generates a release's bytes once and caches them under "platform/build"; two releases
// of one platform with the same build therefore share bytes. Failures are not cached and are
// retried on the next call.
base::Result<const std::string *> Server::Impl::releaseFile(
    const std::string &platform, const Release &release)
{
    const std::string key = platform + "/" + std::to_string(release.build);
    if (auto it = releaseCache.find(key); it != releaseCache.end())
        return &it->second;
    std::string bytes;
    if (!release.file.empty()) {
        // A relative file name is resolved against the folder of the loaded state file.
        QFile file(QDir(QString::fromStdString(state.baseFolder))
                       .filePath(QString::fromStdString(release.file)));
        if (!file.open(QIODevice::ReadOnly))
            return base::fail("release file missing: " + release.file);
        bytes = file.readAll().toStdString();
    } else {
        // Generated in memory: keep test releases small.
        if (release.size < 1 || release.size > 64 * 1024 * 1024)
            return base::fail("release size out of range");
        // ReleaseBytes gives the same bytes for the same platform, build and size, so cached and
        // fresh copies agree.
        bytes = ReleaseBytes(platform, release.build, release.size);
    }
    // Handed out by address: a release may be 64 MiB, too much to copy for every catalog.
    return &(releaseCache[key] = std::move(bytes));
}

// The digest is computed once per "platform/build" key; bytes must be the ones releaseFile
// returned for that same key.
std::string Server::Impl::releaseDigest(
    const std::string &platform, const Release &release, const std::string &bytes)
{
    const std::string key = platform + "/" + std::to_string(release.build);
    auto it = digestCache.find(key);
    if (it == digestCache.end())
        it = digestCache.emplace(key, base::Sha256Hex(bytes)).first;
    return it->second;
}

// Lists each platform's first release as current under releases and the rest under history, then
// signs the encoded payload. Platforms with no artefact name or no releases are skipped, and one
// unreadable release fails the whole catalog with 500.
HttpReply Server::Impl::catalog(const net::HttpServerRequest &request)
{
    if (!signer)
        return HttpReply::error(404, "UPDATE_UNAVAILABLE");
    Value releases = Value::object();
    Value history = Value::object();
    for (const auto &[platform, list] : state.releases) {
        if (ArtefactName(platform).empty() || list.empty())
            continue;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Release &release = list[i];
            auto bytes = releaseFile(platform, release);
            if (!bytes)
                return HttpReply::error(500, "UPDATE_UNAVAILABLE", bytes.error().text());
            // size is the byte count actually served, not release.size, so a file release reports
            // the file's length; a seeded sha256 is passed through unchecked.
            Value entry = {{"version", release.version}, {"build", release.build},
                {"path", releasePath(platform, release, i == 0)},
                {"sha256",
                    release.sha256.empty() ? releaseDigest(platform, release, **bytes)
                                           : release.sha256},
                {"size", static_cast<std::int64_t>((*bytes)->size())}};
            if (i == 0)
                releases[platform] = entry;
            else
                history[platform].push_back(entry);
        }
    }
    // issued_at is one minute before now: with the fake clock at 1704067200 the test expects
    // 1704067140, and expires_at comes 604800 seconds after that.
    const std::int64_t issued = now() - 60;
    Value payload = {{"schema", 1}, {"server", requestOrigin(request)}, {"issued_at", issued},
        {"expires_at", issued + kCatalogLifetime}, {"releases", releases}};
    if (!history.empty())
        payload["history"] = history;
    const std::string bytes = base::json::Encode(payload);
    // The signature covers exactly these encoded bytes, which are sent base64 encoded; a client
    // verifies the decoded payload before parsing it.
    auto signature = signer->sign(bytes);
    if (!signature)
        return HttpReply::error(500, "UPDATE_UNAVAILABLE");
    return HttpReply::json(200,
        {{"payload", base::Base64Encode(bytes)}, {"signature", base::Base64Encode(*signature)}});
}

// Finds the release whose catalog path equals path, scanning platforms and their releases in
// order, and serves its bytes; no match gives 404.
HttpReply Server::Impl::download(const std::string &path, bool head)
{
    (void)head; // the front end leaves the body out and keeps its length
    for (const auto &[platform, list] : state.releases) {
        if (ArtefactName(platform).empty())
            continue;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (releasePath(platform, list[i], i == 0) != path)
                continue;
            auto bytes = releaseFile(platform, list[i]);
            if (!bytes)
                return HttpReply::error(500, "UPDATE_UNAVAILABLE", bytes.error().text());
            HttpReply reply;
            reply.setHeader("Content-Type", "application/octet-stream");
            // For GET, a stream fault replaces the plain body: "long" sends one byte more than the
            // real size and closes, and any other kind sends only the first cut bytes and then
            // aborts.
            if (auto fault = takeStreamFault(path); fault && !head) {
                QByteArray body = QByteArray::fromStdString(**bytes);
                if (fault->stream == "long") {
                    body += 'x';
                    reply.onStream = [body](std::shared_ptr<EventStream> stream) {
                        stream->send(body);
                        stream->close();
                    };
                } else {
                    // The first bytes get out before the connection drops.
                    body.truncate(qsizetype(std::clamp<std::int64_t>(fault->cut, 0, body.size())));
                    reply.onStream = [body](std::shared_ptr<EventStream> stream) {
                        stream->send(body);
                        // The timer lambda captures the stream, so the stream stays alive until
                        // abort runs 100 ms later.
                        QTimer::singleShot(100, [stream] { stream->abort(); });
                    };
                }
                return reply;
            }
            reply.body = QByteArray::fromStdString(**bytes);
            return reply;
        }
    }
    return HttpReply::error(404, "NOT_FOUND");
}

} // namespace testbed
