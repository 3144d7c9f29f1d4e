#pragma once

// The worker: "tovrin-service --worker" in the active console session, started as root by the
// supervisor. It runs the host loop with the installed identity, keeps the status record, serves
// the session's control socket and carries out the owner's settings.
//
// Threads: RunWorker, the host loop's callbacks and the control socket's handler all run on the
// calling thread's Qt event loop; the shared fields are still kept under one mutex, which is
// never held while waiting or while calling out (the run's cancel and the session's disconnect
// are taken under it and called after). The service manager, the pause marker and the identity
// file are used outside it.

#include "internal/agent/discovery.h"
#include "internal/agent/host.h"
#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/identity/identity.h"
#include "internal/winagent/config.h"
#include "internal/winagent/control_socket.h"
#include "internal/winagent/records.h"
#include "internal/winagent/service_control.h"

#include <QCoroTask>
#include <QSslConfiguration>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class ConsoleSessions;
class DataProtection;
class Identity;
class ServiceManager;
} // namespace platform

namespace winagent {

inline constexpr const char *kOwnerOnlyText
    = "Only the installing owner can change access settings";
inline constexpr const char *kLocalActionFailedText = "Local action failed";
inline constexpr const char *kPauseMarker = "paused";
inline constexpr std::chrono::seconds kRunPause {2};
inline constexpr std::chrono::seconds kUpdateWait {1};

// The host loop's Run, replaced by a scripted runner in tests.
using HostRunner
    = std::function<QCoro::Task<base::Status>(base::CancellationToken, agent::Options)>;

// What the worker is handed; the defaults are the system's.
struct WorkerHooks
{
    HostRunner run; // agent::Run when empty
    base::Clock *clock = nullptr;
    platform::Identity *process = nullptr;
    platform::ServiceManager *manager = nullptr;
    platform::ConsoleSessions *sessions = nullptr;
    platform::DataProtection *protection = nullptr;
    std::function<std::string()> hostName; // gethostname when empty
    std::optional<quint16> discoveryPort; // DiscoveryPort() when unset
    agent::RunHooks runHooks;
};

// The owner fields of a status copy: name, password mode, the random password and the flags
// that only privileged callers see.
Status ownerSnapshot(bool privileged, Status status, const identity::Identity &identity,
    const std::string &hostName);

// "name" and the password commands applied to a copy of the identity. Errors: "invalid device
// name", ChangeAccessPassword's, "unsupported owner setting".
base::Result<identity::Identity> changeOwnerIdentity(
    const std::string &command, const std::string &argument, const identity::Identity &identity);

// Removes the "native-" folders of engines that outlived their worker. The state folder and each
// such entry must pass the private check before anything is removed there; the first failure
// ends the cleaning.
base::Status cleanSessions(const std::string &stateDir);

// The pause marker: paused while the file exists, or when that cannot be told.
bool pausedMarker(const std::string &stateDir);
base::Status writePauseMarker(const std::string &stateDir);
base::Status removePauseMarker(const std::string &stateDir);

class Worker
{
public:
    Worker(Config config, identity::Identity identity, QSslConfiguration tls, WorkerHooks hooks);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // The host loop runs until context ends or an identity reload fails.
    QCoro::Task<base::Status> mainLoop(base::CancellationToken context);

    Response handleControlRequest(
        const std::string &command, const std::string &argument, const std::string &callerSid);

    // The host loop's callbacks.
    void onStatus(std::string_view word);
    bool available() const;
    base::Result<std::function<void()>> sessionUI(
        controllerlabel::Context context, std::function<void()> disconnect);
    void onChat(base::CancellationToken context, std::shared_ptr<sessionchat::Session> session);

    void setDiscovery(std::shared_ptr<agent::LocalDiscovery> discovery);
    // A copy of the record as it stands, without the reply's additions.
    Status record() const;

private:
    base::Status applyCommand(const std::string &command, const std::string &argument);
    base::Status changeIdentity(const std::string &command, const std::string &argument);
    base::Status prepareUpdate(const std::string &mode);
    std::string hostName() const;

    Config m_config;
    QSslConfiguration m_tls;
    WorkerHooks m_hooks;
    ServiceStopper m_stopper;
    std::atomic<bool> m_updating {false};
    std::shared_ptr<agent::LocalDiscovery> m_discovery;

    mutable std::mutex m_mutex;
    Status m_status;
    identity::Identity m_identity;
    std::function<void()> m_cancelRun;
    std::function<void()> m_disconnect;
    std::uint64_t m_generation = 0;
    std::shared_ptr<sessionchat::Session> m_chat;
    std::string m_chatUrl;
};

// The worker's whole life: the start checks, then the host loop and the control socket until the
// context ends or a step fails. Start errors: "worker requires SYSTEM in the console session",
// LoadConfig's, ClientTLS's, LoadIdentity's, "identity/server mismatch", the unattended
// password's, protectedPath's for the identity file and the state folder, the saves' and
// cleanSessions'.
QCoro::Task<base::Status> RunWorker(
    base::CancellationToken context, std::string configPath, WorkerHooks hooks = {});

} // namespace winagent
