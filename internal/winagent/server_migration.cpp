/*
 * Moves an installation to a new server through a journal file in the state folder, so an
 * interrupted move can be finished later. MigrateServer checks that the caller is the elevated
 * owner, waits for the service to stop, and takes an exclusive lock keyed by the configuration
 * path. It finishes any earlier journal, checks that the new server recognises this host's
 * identity, then writes a journal holding the new configuration and the resealed identity.
 * recoverServerMigration, used by both MigrateServer and the start-up entry
 * RecoverServerMigration, checks the journal against the installed configuration and device. It
 * then writes the identity and then the configuration by temporary file and rename, checks the
 * configuration, and removes the journal. Buffers that hold the sealed identity are wiped after
 * use.
 */
#include "internal/winagent/server_migration.h"

#include "internal/agent/client_tls.h"
#include "internal/agent/host_identity.h"
#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/utf8.h"
#include "internal/identity/identity.h"
#include "internal/identity/passwords.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/winagent/protected_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

namespace winagent {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fail;

std::string stateFile(const Config &config, std::string_view name)
{
    return config.stateDir + "/" + std::string(name);
}

std::string journalPath(const Config &config)
{
    return stateFile(config, kMigrationJournalFile);
}

std::string identityPath(const Config &config)
{
    return stateFile(config, identity::kIdentityFileName);
}

bool https(const std::string &origin)
{
    return origin.starts_with("https://");
}

// The service itself: root with nobody behind it.
bool serviceAccount(platform::Identity &process)
{
    // Root counts as the service only when elevatedOwnerUid reports no user behind it.
    return process.isSystem() && !platform::elevatedOwnerUid();
}

base::Status syncFolder(const std::string &folder)
{
    // Syncing the folder makes an earlier rename or unlink in it durable.
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return fail(Error::fileOperation("sync", folder, errno));
    return {};
}

// Writes, syncs and closes the new file; its mode leaves others no write access. A file this
// call made is removed again when it fails.
base::Status fillTemporary(const std::string &temporary, mode_t mode, std::string_view bytes)
{
    base::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return fail(Error::fileOperation("create", temporary, errno));
    base::Status filled;
    // The file is owned by root, and masking with 0755 drops group and other write bits and
    // special bits. For example, 0664 becomes 0644 and 0600 stays 0600.
    if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), mode & 0755) != 0)
        filled = fail(Error::fileOperation("protect", temporary, errno));
    else if (const int error = base::WriteFully(fd.get(), bytes); error != 0)
        filled = fail(Error::fileOperation("write", temporary, error));
    else if (::fsync(fd.get()) != 0)
        filled = fail(Error::fileOperation("sync", temporary, errno));
    else if (::close(fd.release()) != 0)
        filled = fail(Error::fileOperation("close", temporary, errno));
    // After any failure the half-written temporary is removed.
    if (!filled)
        ::unlink(temporary.c_str());
    return filled;
}

// The journal's bytes: a regular file of at most kMaxMigrationJournalBytes.
base::Result<std::string> readJournal(const std::string &path)
{
    // O_NONBLOCK keeps a FIFO at the path from blocking the open. S_ISREG below then rejects it.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return fail(
            Error::wrap(kMigrationJournalInvalid, Error::fileOperation("open", path, errno)));
    struct stat st
    {
    };
    // The size is checked before reading, and ReadAllCapped caps the read again in case the file
    // grows meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > static_cast<off_t>(kMaxMigrationJournalBytes))
        return fail(kMigrationJournalInvalid);
    auto text = base::ReadAllCapped(fd.get(), kMaxMigrationJournalBytes);
    if (!text)
        return fail(Error::wrap(kMigrationJournalInvalid, text.error()));
    return text;
}

base::Status readNext(simdjson::dom::element element, Config &next)
{
    return ReadConfigRecord(element, next);
}

// The sealed identity of a journal, and what it holds.
struct JournalIdentity
{
    std::string sealed;
    identity::Identity identity;
    // The sealed identity bytes are wiped when the holder is destroyed.
    ~JournalIdentity() { base::wipe(sealed); }
};

base::Result<std::unique_ptr<JournalIdentity>> openJournalIdentity(const ServerMigration &journal)
{
    auto result = std::make_unique<JournalIdentity>();
    // journal.identity is the Base64 text of the sealed identity.
    auto sealed = base::Base64Decode(journal.identity);
    if (!sealed)
        return fail(sealed.error());
    result->sealed = std::move(*sealed);
    auto opened = identity::Decode(result->sealed);
    if (!opened)
        return fail(opened.error());
    result->identity = std::move(*opened);
    return result;
}

// Applying the journal may change the server and nothing else of the installation.
base::Status sameInstallation(const Config &current, const ServerMigration &journal)
{
    const Config &next = journal.next;
    // Only version 1 is accepted, and it must actually change the server. The current server may
    // be the old one, before the configuration was written, or the new one, after an interrupted
    // apply. The state folder, engine and owner must be unchanged, while the CA file may differ.
    if (journal.version != 1 || journal.from == next.server
        || (current.server != journal.from && current.server != next.server)
        || next.stateDir != current.stateDir || next.engine != current.engine
        || next.ownerSid != current.ownerSid)
        return fail(kMigrationJournalMismatch);
    return {};
}

base::Status sameDevice(const identity::Identity &current, const identity::Identity &moved,
    const ServerMigration &journal)
{
    // The installed identity may still name the old server or already name the new one, but the
    // journal's identity must name the new server.
    const bool servers = (current.server == journal.from || current.server == journal.next.server)
        && moved.server == journal.next.server;
    // The secrets are compared in constant time. The device id, secret and unattended password
    // must all be unchanged by the move.
    const bool device = current.deviceId == moved.deviceId
        && base::ConstantTimeEqual(current.secret, moved.secret)
        && base::ConstantTimeEqual(current.unattendedPassword, moved.unattendedPassword);
    if (!servers || !device)
        return fail(kMigrationKeepsDevice);
    return {};
}

// The journal of a migration to toServer with the checked identity.
base::Result<std::string> buildJournal(const Config &config, identity::Identity moved,
    const std::string &toServer, const std::string &caFile)
{
    // The new configuration is a copy of the current one with only the server and CA file
    // replaced.
    ServerMigration journal;
    journal.from = config.server;
    journal.next = config;
    journal.next.server = toServer;
    journal.next.caFile = caFile;
    // moved is a copy taken by value, so the caller's identity keeps its server. The sealed bytes
    // are wiped once encoded.
    moved.server = toServer;
    auto sealed = identity::encode(platform::ProtectionScope::Machine, moved);
    if (!sealed)
        return fail(sealed.error());
    journal.identity = base::Base64Encode(*sealed);
    base::wipe(*sealed);
    return encodeServerMigration(journal);
}

// Everything MigrateServer checks before it asks the new server.
base::Status checkRequest(
    const Config &config, const std::string &fromServer, const std::string &toServer)
{
    // The request must name the configured server as its source, a different target, and https for
    // both.
    if (fromServer == toServer || fromServer != config.server || !https(fromServer)
        || !https(toServer))
        return fail(kMigrationOutdated);
    return base::ValidateServer(toServer);
}

base::Result<identity::Identity> loadOwnedIdentity(const Config &config)
{
    // The identity file must pass protectedPath before it is loaded.
    if (auto ok = protectedPath(identityPath(config), true); !ok)
        return fail(ok.error());
    auto loaded = identity::LoadIdentity(config.stateDir);
    if (!loaded)
        return fail(loaded.error());
    // An identity for another server means the configuration and identity disagree, so no move is
    // started.
    if (loaded->server != config.server)
        return fail(kMigrationIdentityMismatch);
    if (auto ok = identity::ValidateAccessPassword(loaded->unattendedPassword); !ok)
        return fail(ok.error());
    return loaded;
}

base::Status noJournalYet(const Config &config)
{
    struct stat st
    {
    };
    // Any existing entry, or an lstat error other than ENOENT, counts as a pending migration.
    if (::lstat(journalPath(config).c_str(), &st) == 0 || errno != ENOENT)
        return fail(kMigrationPending);
    return {};
}

} // namespace

ServerMigration::~ServerMigration()
{
    base::wipe(identity);
}

std::string encodeServerMigration(const ServerMigration &journal)
{
    // Room for every field escaped, so the text never moves and leaves no copy of the identity.
    const Config &next = journal.next;
    std::string text;
    // Escaping writes at most 6 bytes per input byte, and 256 bytes cover keys and punctuation.
    // For example, fields totalling 1000 bytes reserve 6256 bytes.
    text.reserve(6
            * (journal.identity.size() + journal.from.size() + next.server.size()
                + next.engine.size() + next.stateDir.size() + next.caFile.size()
                + next.ownerSid.size())
        + 256);
    base::json::Writer w(text);
    w.beginObject();
    w.field("version", journal.version);
    w.field("from", journal.from);
    w.key("next");
    WriteConfigRecord(w, journal.next);
    w.field("identity", journal.identity);
    w.endObject();
    return text;
}

base::Result<ServerMigration> decodeServerMigration(std::string_view json)
{
    base::json::Document doc;
    if (auto ok = doc.parse(json, kMaxMigrationJournalBytes); !ok)
        return fail(ok.error());
    ServerMigration journal;
    // The version starts at 0, so a journal without a version key stays at 0 and sameInstallation
    // rejects it.
    journal.version = 0;
    base::json::RecordReader reader;
    reader.field("version", journal.version)
        .field("from", journal.from)
        .field("next",
            [&journal](simdjson::dom::element element) { return readNext(element, journal.next); })
        .field("identity", journal.identity);
    if (auto ok = reader.read(doc.root()); !ok)
        return fail(ok.error());
    return journal;
}

std::string encodeConfigIndented(const Config &config)
{
    // Keys are written in this order, one per line with two-space indent.
    const std::pair<const char *, const std::string *> fields[]
        = {{"server", &config.server}, {"engine", &config.engine}, {"state_dir", &config.stateDir},
            {"ca_file", &config.caFile}, {"owner_sid", &config.ownerSid}};
    std::string text = "{\n";
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        text += "  ";
        base::json::AppendString(text, fields[i].first);
        text += ": ";
        base::json::AppendString(text, *fields[i].second);
        // Every field but the last is followed by a comma.
        text += i + 1 < std::size(fields) ? ",\n" : "\n";
    }
    text += "}\n";
    return text;
}

base::Status writeMigrationFile(const std::string &path, std::string_view bytes)
{
    const std::string folder = fs::path(path).parent_path().string();
    auto suffix = base::RandomHex(16);
    if (!suffix)
        return fail(suffix.error());
    // The temporary sits in the target's folder, so the rename stays within one file system and
    // replaces the target in one step.
    const std::string temporary = folder + "/.migration-" + *suffix;
    struct stat st
    {
    };
    // An existing regular file keeps its mode, with fillTemporary still masking it; otherwise the
    // new file gets 0600.
    const mode_t mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode : 0600;
    if (auto filled = fillTemporary(temporary, mode, bytes); !filled)
        return filled;
    // If the rename fails, the target is left as it was and the temporary is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(Error::fileOperation("rename", path, error));
    }
    // The folder is synced so the rename survives a crash.
    return syncFolder(folder);
}

std::string migrationLockPath(const std::string &configPath)
{
    // The path is normalised lexically and lowercased before hashing, so "/etc/A/../x.conf" and
    // "/etc/x.conf" share one lock.
    const std::string key = base::AsciiLower(fs::path(configPath).lexically_normal().string());
    return platform::systemRunDir() + "/TovrinAgent/migration-" + base::Sha256Hex(key) + ".lock";
}

base::Result<base::UniqueFd> lockServerMigration(
    const std::string &configPath, platform::Identity &process)
{
    // Only root or an elevated process may take the lock.
    if (!process.isSystem() && !process.isElevated())
        return fail(kMigrationLockDenied);
    const std::string path = migrationLockPath(configPath);
    const std::string folder = fs::path(path).parent_path().string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(Error::fileOperation("create", folder, ec.value()));
    if (auto ok = protectedPath(folder, false); !ok)
        return fail(ok.error());
    // O_NOFOLLOW refuses a symlink at the lock path, and the checks below require a regular,
    // protected file.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return fail(Error::fileOperation("open", path, errno));
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("migration lock is not a regular file");
    auto descriptor = readDescriptor(path);
    if (!descriptor)
        return fail(descriptor.error());
    if (auto ok = protectedDescriptor(*descriptor, true, "migration lock"); !ok)
        return fail(ok.error());
    // The lock is non-blocking, so a second holder gets kMigrationBusy at once. The lock lasts as
    // long as the returned descriptor is open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(kMigrationBusy);
        return fail(Error::fileOperation("lock", path, errno));
    }
    return fd;
}

base::Status requireMigrationOwner(const Config &config, platform::Identity &process)
{
    const auto owner = parseSid(config.ownerSid);
    const auto behind = platform::elevatedOwnerUid();
    // The process must be elevated and the user behind it must be the configured owner. A missing
    // or unparsable owner fails.
    if (!process.isElevated() || !behind || !owner || *behind != *owner)
        return fail(kMigrationOwnerRequired);
    return {};
}

QCoro::Task<base::Status> requireStoppedService(
    platform::ServiceManager &manager, base::Clock &clock)
{
    auto status = manager.status(platform::kAgentUnit);
    // While the service reports stopping, its status is re-read after each pause until
    // kMigrationStopWaitLimit.
    const auto deadline = clock.steadyNow() + kMigrationStopWaitLimit;
    // The owner who has just stopped the service need not wait for its end before asking.
    while (status && status->stopping && clock.steadyNow() < deadline) {
        co_await clock.sleep(kMigrationStopWaitPause);
        status = manager.status(platform::kAgentUnit);
    }
    if (!status)
        co_return fail(status.error());
    // A service still stopping at the deadline, or running, fails here.
    if (!status->stopped())
        co_return fail(kMigrationServiceRunning);
    co_return base::Status();
}

base::Status applyMigration(const std::string &configPath, const MigrationWrite &write,
    const Config &current, const ServerMigration &journal)
{
    // Both servers in the journal must use https.
    if (!https(journal.from) || !https(journal.next.server))
        return fail(kMigrationNeedsHttps);
    if (auto ok = sameInstallation(current, journal); !ok)
        return ok;
    // Both servers are validated again here, because the journal is read from disk.
    for (const std::string &server : {journal.from, journal.next.server}) {
        if (auto ok = base::ValidateServer(server); !ok)
            return ok;
    }
    auto installed = identity::LoadIdentity(current.stateDir);
    if (!installed)
        return fail(installed.error());
    auto moved = openJournalIdentity(journal);
    if (!moved)
        return fail(moved.error());
    if (auto ok = sameDevice(*installed, (*moved)->identity, journal); !ok)
        return ok;
    if (auto ok = identity::ValidateAccessPassword((*moved)->identity.unattendedPassword); !ok)
        return ok;
    // The identity is written before the configuration. After a crash between the two,
    // sameInstallation and sameDevice still accept the journal, and recovery writes both again.
    if (auto ok = write(identityPath(current), (*moved)->sealed); !ok)
        return ok;
    return write(configPath, encodeConfigIndented(journal.next));
}

base::Status recoverServerMigration(const std::string &configPath, platform::Identity &process)
{
    Config config;
    if (auto ok = LoadConfig(configPath, config); !ok)
        return ok;
    const std::string journalFile = journalPath(config);
    struct stat st
    {
    };
    // With no journal there is nothing to recover.
    if (::lstat(journalFile.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(Error::fileOperation("inspect", journalFile, errno));
    }
    // The service itself may recover without the owner check, but any other caller must be the
    // elevated owner.
    if (!serviceAccount(process)) {
        if (auto ok = requireMigrationOwner(config, process); !ok)
            return ok;
    }
    for (const std::string &file : {journalFile, identityPath(config)}) {
        if (auto ok = protectedPath(file, true); !ok)
            return ok;
    }
    auto text = readJournal(journalFile);
    if (!text)
        return fail(text.error());
    auto journal = decodeServerMigration(*text);
    // The text holds the Base64 identity, so it is wiped whether or not it decodes.
    base::wipe(*text);
    if (!journal)
        return fail(Error::wrap(kMigrationJournalInvalid, journal.error()));
    // A new CA file named by the journal must also pass protectedPath.
    if (!journal->next.caFile.empty()) {
        if (auto ok = protectedPath(journal->next.caFile, false); !ok)
            return ok;
    }
    if (auto ok = applyMigration(configPath, writeMigrationFile, config, *journal); !ok)
        return ok;
    // If the written configuration fails its check, the journal stays, so a later start tries
    // again.
    if (auto ok = CheckConfig(configPath); !ok)
        return ok;
    // The journal is removed only after both files are written and the configuration checks out.
    if (::unlink(journalFile.c_str()) != 0)
        return fail(Error::fileOperation("remove", journalFile, errno));
    return syncFolder(config.stateDir);
}

base::Status RecoverServerMigration(const std::string &configPath, platform::Identity &process)
{
    // A configuration that does not load is reported by its own check; only a journal in the
    // state folder it names is this one's.
    Config config;
    (void)LoadConfig(configPath, config);
    if (config.stateDir.empty() || config.stateDir.front() != '/')
        return {};
    struct stat st
    {
    };
    // This check runs without the lock, so a start-up with no journal never creates the lock
    // folder.
    if (::lstat(journalPath(config).c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(Error::fileOperation("inspect", journalPath(config), errno));
    }
    // The lock keeps start-up recovery and MigrateServer from applying the same journal at once.
    auto lock = lockServerMigration(configPath, process);
    if (!lock)
        return fail(lock.error());
    return recoverServerMigration(configPath, process);
}

QCoro::Task<base::Status> MigrateServer(base::CancellationToken context, std::string configPath,
    std::string fromServer, std::string toServer, std::string caFile, MigrationDeps deps)
{
    // Each dependency left unset falls back to the system implementation.
    platform::Identity &process = deps.process ? *deps.process : platform::SystemIdentity();
    platform::ServiceManager &manager
        = deps.manager ? *deps.manager : platform::SystemServiceManager();
    base::Clock &clock = deps.clock ? *deps.clock : base::SystemClock();
    Config config;
    if (auto ok = LoadConfig(configPath, config); !ok)
        co_return ok;
    if (auto ok = requireMigrationOwner(config, process); !ok)
        co_return ok;
    // The service must be stopped before the lock is taken and any file changes.
    if (auto ok = co_await requireStoppedService(manager, clock); !ok)
        co_return ok;
    auto lock = lockServerMigration(configPath, process);
    if (!lock)
        co_return base::fail(lock.error());
    // Any earlier journal is finished first. The configuration is then reloaded, because recovery
    // may have changed its server.
    if (auto ok = recoverServerMigration(configPath, process); !ok)
        co_return ok;
    if (auto ok = LoadConfig(configPath, config); !ok)
        co_return ok;
    if (auto ok = checkRequest(config, fromServer, toServer); !ok)
        co_return ok;
    auto installed = loadOwnedIdentity(config);
    if (!installed)
        co_return base::fail(installed.error());
    if (!caFile.empty()) {
        if (auto ok = protectedPath(caFile, false); !ok)
            co_return ok;
    }
    auto tls = agent::ClientTLS(caFile);
    if (!tls)
        co_return base::fail(tls.error());
    const auto deadline = clock.steadyNow() + kMigrationVerifyLimit;
    // The new server must recognise this host's identity before any journal is written.
    const base::Status verified
        = co_await agent::VerifyHostIdentity(context, deadline, toServer, *tls, *installed, &clock);
    if (!verified)
        co_return verified;
    // The journal is built from the reloaded configuration and the checked identity, with the new
    // server and CA file.
    auto journal = buildJournal(config, *installed, toServer, caFile);
    if (!journal)
        co_return base::fail(journal.error());
    // The journal is checked for absence again under the lock. Only if that succeeds is it
    // written.
    base::Status written = noJournalYet(config);
    if (written)
        written = writeMigrationFile(journalPath(config), *journal);
    // The journal text holds the sealed identity, so it is wiped whether or not it was written.
    base::wipe(*journal);
    if (!written)
        co_return written;
    // The new journal is applied at once by the same path that start-up recovery uses.
    co_return recoverServerMigration(configPath, process);
}

} // namespace winagent
