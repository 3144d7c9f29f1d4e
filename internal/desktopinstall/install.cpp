/*
 * Runs the default install as the installing user. It rejects root or elevated runs and non-HTTPS
 * servers, checks the payload against the pinned manifest, and reads any existing installation for
 * this uid. It then writes the checked bytes into a fresh private temporary folder. An optional
 * identity record from the source and the existing installation's certificate are added. The
 * helper is started elevated on that folder, with the identity sent through a pipe on its standard
 * input. Last, the installed files are checked against the payload. A FolderGuard removes the
 * staging folder on every return, and each failure becomes a Failure record with its stage.
 */
#include "internal/desktopinstall/install.h"

#include "internal/agent/client_tls.h"
#include "internal/base/build_info.h"
#include "internal/base/crypto.h"
#include "internal/base/native_frame.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/unique_fd.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/queue.h"
#include "internal/desktopinstall/elevation.h"
#include "internal/desktopinstall/existing_install.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/regular_file.h"
#include "internal/identity/identity.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace desktopinstall {

namespace fs = std::filesystem;

namespace {

constexpr const char *kHelperName = "agent/halcyra-install-helper";

// O_EXCL with O_NOFOLLOW means an existing file or link at path makes the open fail, so nothing
// already present is overwritten or followed. Short writes and EINTR are retried until every byte
// is written. Empty bytes yield an empty file. The result of close is returned, so an error
// reported only at close still fails the call.
base::Status writeNewFile(const std::string &path, std::string_view bytes)
{
    base::UniqueFd out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return base::fail(fileError("create", path, errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(fileError("write", path, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return out.close();
}

// Writes one file at its place under staging, making its folder (0700) first.
base::Status stageFile(
    const std::string &staging, const std::string &relative, std::string_view bytes)
{
    // Only one folder level is made. For "desktop/x" that is staging/desktop. EEXIST is accepted
    // because several files share a folder; a deeper relative path fails at mkdir because its own
    // parent is missing.
    const fs::path target = fs::path(staging) / relative;
    if (target.parent_path() != fs::path(staging)) {
        if (::mkdir(target.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
            return base::fail(fileError("create", target.parent_path().string(), errno));
    }
    return writeNewFile(target.string(), bytes);
}

tl::expected<void, Failure> prepare(platform::Identity &process, const std::string &server)
{
    // The helper is raised on this process's behalf; a process that is already system or elevated
    // is refused outright.
    if (process.isSystem() || process.isElevated())
        return tl::unexpected(
            stageFailure("PREPARE", base::Error("run as ordinary installing owner")));
    if (auto valid = base::ValidateServer(server); !valid)
        return tl::unexpected(stageFailure("PREPARE", valid.error()));
    if (!server.starts_with("https://"))
        return tl::unexpected(stageFailure("PREPARE", base::Error("HTTPS server required")));
    return {};
}

// The identity in source as its record, for the helper; it must belong to server.
tl::expected<base::SecureBytes, Failure> carriedIdentity(
    const std::string &source, const std::string &server)
{
    // Both a load failure and an identity of another server are wrapped as "portable identity
    // unavailable"; the inner error tells them apart.
    auto loaded = identity::LoadIdentity(source);
    if (!loaded || loaded->server != server)
        return tl::unexpected(stageFailure("IDENTITY",
            base::Error::wrap("portable identity unavailable",
                loaded ? base::Error("identity of another server") : loaded.error())));
    std::string json = identity::identityJson(*loaded);
    base::SecureBytes record(json);
    // The plain JSON copy is wiped once its bytes are held in SecureBytes.
    base::wipe(json);
    return record;
}

} // namespace

base::Result<InstallRequest> readInstallRequest(base::ByteReader &input)
{
    // A field that is missing or not a string leaves its member empty; only a frame that cannot be
    // read fails.
    auto frame = base::ReadNative(input);
    if (!frame)
        return base::fail(frame.error());
    InstallRequest request;
    if (auto server = frame->find("server"); server != frame->end() && server->is_string())
        request.server = server->get<std::string>();
    if (auto source = frame->find("source"); source != frame->end() && source->is_string())
        request.source = source->get<std::string>();
    return request;
}

tl::expected<std::string, Failure> stagePayload(
    const std::string &root, std::string_view pin, const PayloadFiles &files)
{
    // The manifest once more, as checked: the helper checks the staged copy against the pin.
    auto manifest = readRegularFile(root, kManifestPath, kMaxManifestBytes);
    // The manifest is read again and hashed here, since it may have changed after verifyPayload.
    // The bytes staged are the ones just hashed to the pin. A read failure reports the read error;
    // a hash mismatch reports "installation file changed".
    if (!manifest || base::Sha256Hex(*manifest) != pin)
        return tl::unexpected(makeFailure(kPayloadInvalid, "PAYLOAD",
            base::Error::wrap("invalid installation manifest",
                manifest ? base::Error("installation file changed") : manifest.error())));
    char resolved[PATH_MAX];
    // The helper receives the temporary folder with its links resolved by realpath.
    if (!::realpath(platform::tempDir().c_str(), resolved))
        return tl::unexpected(
            stageFailure("COPY", fileError("resolve", platform::tempDir(), errno)));
    auto staging = makePrivateFolder(resolved, "Halcyra-Install-");
    if (!staging)
        return tl::unexpected(stageFailure("COPY", staging.error()));
    // On any early return the half-written folder is removed; release is called only once every
    // file is in place.
    FolderGuard guard(*staging);
    base::Status written = stageFile(*staging, std::string(kStagedManifestPath), *manifest);
    // The manifest goes first, then each file, then the desktop manifest. The loop condition stops
    // at the first write that fails.
    for (auto it = files.begin(); written && it != files.end(); ++it)
        written = stageFile(*staging, stagedPath(it->first), it->second);
    if (written)
        written = stageFile(*staging, std::string(kDesktopManifestPath), desktopManifest(files));
    if (!written)
        return tl::unexpected(stageFailure("COPY", written.error()));
    // From here the caller owns the folder and its removal.
    guard.release();
    return *staging;
}

tl::expected<std::string, Failure> stageCertificate(
    const std::string &staging, std::string_view certificate)
{
    // The certificate is written first, then loaded by ClientTLS. Bytes that do not load as
    // certificates become a TRUST failure; the file itself goes when the staging folder is
    // removed.
    const std::string file = staging + "/" + std::string(kStagedCertificate);
    base::Status trusted = stageFile(staging, std::string(kStagedCertificate), certificate);
    if (trusted) {
        if (auto tls = agent::ClientTLS(file); !tls)
            trusted = base::fail(tls.error());
    }
    if (!trusted)
        return tl::unexpected(stageFailure("TRUST", trusted.error()));
    return file;
}

tl::expected<void, Failure> stagePathList(const std::string &staging, const PayloadFiles &files)
{
    // One path per line in the map's order. An empty map writes an empty file.
    std::string list;
    for (const auto &entry : files)
        list += entry.first + "\n";
    if (auto written = stageFile(staging, std::string(kStagedPathList), list); !written)
        return tl::unexpected(stageFailure("COPY", written.error()));
    return {};
}

tl::expected<void, Failure> stageOwner(const std::string &staging, std::string_view ownerSid)
{
    const std::string line = std::string(ownerSid) + "\n";
    if (auto written = stageFile(staging, std::string(kStagedOwner), line); !written)
        return tl::unexpected(stageFailure("COPY", written.error()));
    return {};
}

tl::expected<void, Failure> elevate(const InstallContext &context, const std::string &staging,
    const std::string &server, const std::optional<std::string> &identityRecord)
{
    // An explicit helperPath wins; otherwise the helper lies under the payload root.
    const std::string helper
        = context.helperPath.empty() ? context.root + "/" + kHelperName : context.helperPath;
    if (auto trusted = checkHelper(helper); !trusted)
        return trusted;
    platform::ElevatedRun run;
    run.program = helper;
    run.args = {"--server", server, "--staging", staging};
    // The identity travels on the helper's standard input: a pipe filled before it starts.
    base::UniqueFd readEnd;
    if (identityRecord) {
        run.args.push_back("--owner-state");
        base::StringWriter frameWriter;
        std::string &frame = frameWriter.data;
        int fds[2];
        // The frame is written before the helper starts, with nothing reading yet. It must fit in
        // the pipe buffer, so it is capped at 65536 bytes and the buffer is asked to be that
        // large. A larger frame could block the write.
        const bool made = base::WriteNativeText(frameWriter, *identityRecord)
            && frame.size() <= 65536 && ::pipe2(fds, O_CLOEXEC) == 0;
        if (!made) {
            base::wipe(frame);
            return tl::unexpected(
                makeFailure(kUacFailed, "UAC", base::Error("cannot pass identity")));
        }
        // The read end stays open here until the run returns, so the helper can read from it. The
        // write end closes at the end of this block, so the helper sees end of input after the
        // frame.
        readEnd = base::UniqueFd(fds[0]);
        base::UniqueFd writeEnd(fds[1]);
        ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 65536);
        const bool sent = ::write(writeEnd.get(), frame.data(), frame.size())
            == static_cast<ssize_t>(frame.size());
        // The frame holds the identity, so it is wiped whether or not the write succeeded.
        base::wipe(frame);
        if (!sent)
            return tl::unexpected(
                makeFailure(kUacFailed, "UAC", base::Error("cannot pass identity")));
        run.stdinFd = readEnd.get();
    }
    // The helper writes nothing for the core: its messages go to standard error.
    run.stdoutFd = STDERR_FILENO;
    run.stderrFd = STDERR_FILENO;
    // A test may supply runElevated; otherwise the platform's elevation is used.
    auto status = context.runElevated ? context.runElevated(run) : platform::RunElevated(run);
    readEnd.reset();
    if (!status)
        return tl::unexpected(makeFailure(kUacFailed, "UAC", status.error()));
    // Elevation failures, such as the user declining, are reported before the helper's result file
    // is read.
    if (auto failed = elevationFailure(*status))
        return tl::unexpected(std::move(*failed));
    return readInstallationResult(staging, *status);
}

tl::expected<void, Failure> install(
    const InstallContext &context, const std::string &server, const std::string &source)
{
    // Uses the process identity from the context when one is given, else the system's.
    platform::Identity &process = context.process ? *context.process : platform::SystemIdentity();
    if (auto prepared = prepare(process, server); !prepared)
        return prepared;
    auto files = verifyPayload(context.root, context.pin);
    if (!files)
        return tl::unexpected(files.error());
    // The owner is written as "uid:<n>"; for uid 1000 that is "uid:1000". An existing installation
    // must name this same owner.
    const std::string owner = "uid:" + std::to_string(process.currentUid());
    auto existing = readExistingInstallation(server, owner, false);
    if (!existing)
        return tl::unexpected(existing.error());
    auto staged = stagePayload(context.root, context.pin, *files);
    if (!staged)
        return tl::unexpected(staged.error());
    // Const and never released, so the staging folder goes on every return, success included.
    const FolderGuard guard(*staged);

    std::optional<base::SecureBytes> record;
    if (!source.empty()) {
        auto carried = carriedIdentity(source, server);
        if (!carried)
            return tl::unexpected(carried.error());
        record = std::move(*carried);
    }
    if (existing->certificate) {
        if (auto trusted = stageCertificate(*staged, *existing->certificate); !trusted)
            return tl::unexpected(trusted.error());
    }
    std::optional<std::string> text;
    // The record travels as text. The copy is wiped right after elevate, whatever the outcome.
    if (record)
        text.emplace(record->view());
    auto elevated = elevate(context, *staged, server, text);
    if (text)
        base::wipe(*text);
    if (!elevated)
        return elevated;
    // The helper's success counts only once the installed files match the payload checked at the
    // start.
    if (auto verified = verifyInstalledPayload(*files, installationFolder()); !verified)
        return tl::unexpected(stageFailure("VERIFY", verified.error()));
    return {};
}

void recordInstallFailure(
    const std::string &server, const std::string &source, const Failure &failure)
{
    // The event carries the failure's code, stage, exit and system codes with this build's
    // version. The device id is added only when the source identity loads, and a load failure is
    // ignored.
    clientdiag::Event event = clientdiag::New(
        "installer", "install", failure.code, base::VersionText(), base::BuildNumber());
    event.kind = clientdiag::Kind(failure.cause);
    event.stage = failure.stage;
    event.exitCode = failure.exitCode;
    event.systemCode = failure.systemCode;
    if (!source.empty()) {
        if (auto loaded = identity::LoadIdentity(source))
            event.deviceId = loaded->deviceId;
    }
    clientdiag::Queue(clientdiag::UserDirectory(server)).Record(event);
}

} // namespace desktopinstall
