#pragma once

// Moving an installed agent to another server while it keeps its device ID, secret and
// passwords. The installing owner runs "tovrin-service --migrate-server" elevated while the
// service is stopped, and the new server must accept the device as a host before anything
// changes. The change is first written to a journal in the state folder
// ("server-migration.json"), then applied: the identity, then "service.json". Both writes can be
// repeated and the checks accept the old and the new server, so a journal that an interruption
// left behind is applied again, with the same result, at the next service start or the next
// run of the mode. Until then no new migration starts.
//
// Migrations and recoveries of one configuration are serialised across processes by a lock file
// in the system run folder that only root can take. Texts for the owner are Polish.
//
// Threads: MigrateServer is a coroutine on a thread with a Qt event loop; everything else is
// synchronous and keeps no state.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/winagent/config.h"

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {
class Clock;
}
namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace winagent {

inline constexpr const char *kMigrationJournalFile = "server-migration.json";
inline constexpr std::size_t kMaxMigrationJournalBytes = 32768;
inline constexpr std::chrono::seconds kMigrationVerifyLimit {15};
// Longer than the unit's stop time-out, after which the service manager kills what is left.
inline constexpr std::chrono::seconds kMigrationStopWaitLimit {35};
inline constexpr std::chrono::milliseconds kMigrationStopWaitPause {200};

inline constexpr const char *kMigrationOwnerRequired
    = "Zmianę serwera musi zatwierdzić właściciel instalacji w oknie UAC.";
inline constexpr const char *kMigrationServiceRunning
    = "Najpierw zatrzymaj usługę Tovrin. Konfiguracja nie została zmieniona.";
inline constexpr const char *kMigrationOutdated
    = "Nieaktualna konfiguracja migracji. Otwórz instalator ponownie.";
inline constexpr const char *kMigrationIdentityMismatch
    = "Tożsamość nie odpowiada dotychczasowemu serwerowi.";
inline constexpr const char *kMigrationPending
    = "Niedokończona migracja wymaga odzyskania przed kolejną zmianą.";
inline constexpr const char *kMigrationLockDenied
    = "Odzyskanie migracji wymaga usługi albo zatwierdzenia UAC.";
inline constexpr const char *kMigrationBusy
    = "Trwa inna aktualizacja. Poczekaj na jej zakończenie.";
inline constexpr const char *kMigrationJournalInvalid = "Nieprawidłowy dziennik migracji.";
inline constexpr const char *kMigrationNeedsHttps = "Migracja wymaga HTTPS.";
inline constexpr const char *kMigrationJournalMismatch
    = "Niezgodny dziennik migracji; nic nie zmieniono.";
inline constexpr const char *kMigrationKeepsDevice
    = "Migracja nie może zmieniać ID, sekretu ani hasła urządzenia.";

// The journal. Its identity is wiped when the record goes.
struct ServerMigration
{
    std::int64_t version = 1; // "version"
    std::string from; // "from": the old server
    Config next; // "next": the whole new configuration
    std::string identity; // "identity": the sealed identity (machine scope), standard Base64

    ServerMigration() = default;
    ServerMigration(const ServerMigration &) = default;
    ServerMigration(ServerMigration &&) noexcept = default;
    ServerMigration &operator=(const ServerMigration &) = default;
    ServerMigration &operator=(ServerMigration &&) noexcept = default;
    ~ServerMigration();
};

// The journal as compact JSON (the caller wipes it), and back. A decoding error is the JSON's.
std::string encodeServerMigration(const ServerMigration &journal);
base::Result<ServerMigration> decodeServerMigration(std::string_view json);

// "service.json" as a migration writes it: indented by two spaces.
std::string encodeConfigIndented(const Config &config);

// How applyMigration puts a file in place.
using MigrationWrite = std::function<base::Status(const std::string &path, std::string_view bytes)>;

// Replaces path through a new ".migration-<random>" file in its folder, owned by root with the
// target's mode (0600 for a new file, write for others never): written, synced, renamed over
// path, folder synced. The temporary file is gone on every path.
base::Status writeMigrationFile(const std::string &path, std::string_view bytes);

// "migration-<SHA-256 of the cleaned, lower-cased path in hex>.lock" in the system run folder's
// TovrinAgent.
std::string migrationLockPath(const std::string &configPath);

// Takes the migration lock of the configuration without waiting; closing the descriptor
// releases it. Errors: kMigrationLockDenied for a process that is neither the service account
// nor elevated, the folder's check, the lock file's check as "migration lock" (root's, nobody
// else with access), kMigrationBusy while another process holds it.
base::Result<base::UniqueFd> lockServerMigration(
    const std::string &configPath, platform::Identity &process);

// The process is elevated on behalf of the installation's owner (platform::elevatedOwnerUid()
// equals owner_sid), else kMigrationOwnerRequired.
base::Status requireMigrationOwner(const Config &config, platform::Identity &process);
// The agent's unit has stopped, else kMigrationServiceRunning; the manager's errors as they
// come. A unit still stopping is waited for, up to kMigrationStopWaitLimit, asking every
// kMigrationStopWaitPause.
QCoro::Task<base::Status> requireStoppedService(
    platform::ServiceManager &manager, base::Clock &clock);

// Checks the journal against the current configuration and identity, all before writing
// anything, then writes the identity and the configuration with write. Errors:
// kMigrationNeedsHttps, kMigrationJournalMismatch, ValidateServer's, the identities' load and
// decode errors, kMigrationKeepsDevice, ValidateAccessPassword's, write's.
base::Status applyMigration(const std::string &configPath, const MigrationWrite &write,
    const Config &current, const ServerMigration &journal);

// Validates and applies a pending journal, checks the result and removes the journal. The
// caller holds the lock; without a journal there is nothing to do. Errors: LoadConfig's, the
// owner's check (for anyone but the service itself), the path checks, kMigrationJournalInvalid,
// applyMigration's, CheckConfig's (the journal then stays for the next try).
base::Status recoverServerMigration(const std::string &configPath, platform::Identity &process);

// The service's start: finishes a pending journal under the lock. A configuration that names
// no state folder where a journal lies is left to the configuration's own check.
base::Status RecoverServerMigration(const std::string &configPath, platform::Identity &process);

// What MigrateServer works with; unset members are the system's.
struct MigrationDeps
{
    platform::Identity *process = nullptr;
    platform::ServiceManager *manager = nullptr;
    base::Clock *clock = nullptr;
};

// The maintenance mode "--migrate-server": the owner's checks, the lock, a journal left from
// before, the new server's proof that it knows the device (15 s at most), then the journal and
// its application.
QCoro::Task<base::Status> MigrateServer(base::CancellationToken context, std::string configPath,
    std::string fromServer, std::string toServer, std::string caFile, MigrationDeps deps = {});

} // namespace winagent
