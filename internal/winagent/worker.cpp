/*
 * Runs as SYSTEM in the console session: RunWorker checks the process, config, TLS, identity and
 * state folder, then runs Worker::mainLoop alongside the control socket until either ends.
 * mainLoop repeats host attempts, each under its own child cancellation token whose cancel is
 * stored in m_cancelRun. Control commands reach applyCommand through handleControlRequest, and
 * pause, password changes, disconnect and update preparation end the current attempt through that
 * stored cancel. The pause marker file and the m_updating flag hold the host back. Each control
 * reply merges the shared status with the identity, chat, autostart, pause, update and pointer
 * state.
 */
#include "internal/winagent/worker.h"

#include "internal/winagent/service_update.h"

#include "internal/agent/client_tls.h"
#include "internal/base/build_info.h"
#include "internal/base/clock.h"
#include "internal/identity/passwords.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/pointercontrol/manager.h"
#include "internal/sessionchat/local_endpoint.h"
#include "internal/winagent/protected_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace winagent {
namespace {

namespace fs = std::filesystem;

// Caller id that marks the system account. handleControlRequest compares it literally.
constexpr const char *kSystemSid = "uid:0";

// Commands only a privileged caller may run. update-prepare and update-cancel are checked
// separately as system-only, while status, pause and disconnect are open to any caller.
bool ownerOnly(const std::string &command)
{
    static const char *const kCommands[] = {"name", "password", "password-mode", "password-random",
        "password-remove", "pointer-remote", "update-start", "autostart", "quit", "resume"};
    for (const char *c : kCommands) {
        if (command == c)
            return true;
    }
    return false;
}

bool identityCommand(const std::string &command)
{
    return command == "name" || command == "password" || command == "password-mode"
        || command == "password-random" || command == "password-remove";
}

std::string systemHostName()
{
    // The zeroed buffer and the size minus one keep a terminating NUL even if the name fills the
    // space. A failing gethostname yields an empty name.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Each accessor prefers the hook when set and falls back to the system's instance.
platform::DataProtection &protectionOf(const WorkerHooks &hooks)
{
    return hooks.protection ? *hooks.protection : platform::SystemDataProtection();
}

platform::ServiceManager &managerOf(const WorkerHooks &hooks)
{
    return hooks.manager ? *hooks.manager : platform::SystemServiceManager();
}

base::Clock &clockOf(const WorkerHooks &hooks)
{
    return hooks.clock ? *hooks.clock : base::SystemClock();
}

std::string markerPath(const std::string &stateDir)
{
    return stateDir + "/" + kPauseMarker;
}

} // namespace

// The name falls back to the host name when no display name is set. The mode is "random" for a
// generated password, "permanent" for a set unattended password, empty otherwise, and any caller
// sees it. The other fields need privilege. Example: privileged, generated, unattended "x", no
// permanent password gives mode random, randomPassword "x", hasPermanentPassword false.
// Unprivileged, the same identity gives mode random but an empty randomPassword and all flags
// false.
Status ownerSnapshot(
    bool privileged, Status status, const identity::Identity &identity, const std::string &hostName)
{
    status.name = identity.displayName.empty() ? hostName : identity.displayName;
    const bool hasUnattended = !identity.unattendedPassword.empty();
    if (identity.generatedPassword)
        status.passwordMode = "random";
    else if (hasUnattended)
        status.passwordMode = "permanent";
    else
        status.passwordMode.clear();
    status.hasPermanentPassword = privileged
        && (!identity.permanentPassword.empty() || (!identity.generatedPassword && hasUnattended));
    status.passwordModesSupported = privileged;
    status.randomPassword
        = privileged && identity.generatedPassword ? identity.unattendedPassword : std::string();
    return status;
}

base::Result<identity::Identity> changeOwnerIdentity(
    const std::string &command, const std::string &argument, const identity::Identity &identity)
{
    // The name is cleaned first. A rejected name returns CleanDeviceName's error and the identity
    // is left untouched.
    if (command == "name") {
        auto name = identity::CleanDeviceName(argument);
        if (!name)
            return base::fail(name.error());
        identity::Identity next = identity;
        next.displayName = std::move(*name);
        return next;
    }
    // Password commands are handed whole to ChangeAccessPassword. The result is only a copy, which
    // the caller must save.
    if (identityCommand(command))
        return identity::ChangeAccessPassword(command, argument, identity);
    return base::fail("unsupported owner setting");
}

base::Status cleanSessions(const std::string &stateDir)
{
    // The state folder must pass the private check before it is listed.
    if (auto ok = protectedPath(stateDir, true); !ok)
        return ok;
    std::error_code ec;
    std::vector<std::string> found;
    // Names are collected before removing anything, so the directory is not changed under the
    // iterator. A listing error stops the loop and is reported as a read failure.
    for (fs::directory_iterator it(stateDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("native-"))
            found.push_back(it->path().string());
    }
    if (ec)
        return base::fail(base::Error::fileOperation("read", stateDir, ec.value()));
    for (const std::string &dir : found) {
        // Each folder is checked again before removal. The first failure leaves the remaining
        // folders in place.
        if (auto ok = protectedPath(dir, true); !ok)
            return ok;
        if (auto ok = agent::removeNativeDir(stateDir, dir); !ok)
            return ok;
    }
    return {};
}

bool pausedMarker(const std::string &stateDir)
{
    struct stat st
    {
    };
    // lstat does not follow a link at the marker path. Any error except a missing file counts as
    // paused.
    return ::lstat(markerPath(stateDir).c_str(), &st) == 0 || errno != ENOENT;
}

base::Status writePauseMarker(const std::string &stateDir)
{
    return identity::atomicPrivateWrite(markerPath(stateDir), "paused\n");
}

base::Status removePauseMarker(const std::string &stateDir)
{
    const std::string path = markerPath(stateDir);
    // A missing marker is success, so resume may be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return base::fail(base::Error::fileOperation("remove", path, errno));
    return {};
}

// m_stopper is built from m_hooks, which the header declares before it, so the hooks have already
// been moved in when managerOf reads them.
Worker::Worker(Config config, identity::Identity identity, QSslConfiguration tls, WorkerHooks hooks)
    : m_config(std::move(config))
    , m_tls(std::move(tls))
    , m_hooks(std::move(hooks))
    , m_stopper(managerOf(m_hooks))
    , m_identity(std::move(identity))
{
    m_status.state = "STARTING";
    m_status.service = true;
    m_status.id = m_identity.deviceId;
    m_status.server = m_config.server;
    // The build's own, so that an updater can tell which release answers.
    m_status.version = base::VersionText();
    m_status.build = base::BuildText();
}

Worker::~Worker() = default;

void Worker::setDiscovery(std::shared_ptr<agent::LocalDiscovery> discovery)
{
    m_discovery = std::move(discovery);
}

Status Worker::record() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::string Worker::hostName() const
{
    return m_hooks.hostName ? m_hooks.hostName() : systemHostName();
}

QCoro::Task<base::Status> Worker::mainLoop(base::CancellationToken context)
{
    base::Clock &clock = clockOf(m_hooks);
    // Without a scripted runner the real host's Run is used.
    const HostRunner run = m_hooks.run ? m_hooks.run : HostRunner(agent::Run);
    while (!context.isCanceled()) {
        // No host runs while an update holds the worker.
        while (m_updating.load() && !context.isCanceled())
            co_await clock.sleep(kUpdateWait, context);
        if (context.isCanceled())
            break;
        // The identity is reread before every attempt, so saved password changes apply. A failed
        // read ends the whole loop with that error.
        auto identity = identity::LoadIdentity(m_config.stateDir, protectionOf(m_hooks));
        if (!identity)
            co_return base::fail(identity.error());

        // A child token, so a command can end this attempt without ending the worker.
        const base::CancellationToken attempt = context.child();
        {
            std::lock_guard lock(m_mutex);
            m_cancelRun = [attempt] { attempt.cancel(); };
            m_status.state = "CONNECTING";
            m_status.online = false;
            // The record's identity follows the copy on disk for the snapshots.
            m_identity = *identity;
        }
        agent::Options options;
        options.Server = m_config.server;
        options.Engine = m_config.engine;
        options.StateDir = m_config.stateDir;
        options.Identity = std::move(*identity);
        options.TLSConfig = m_tls;
        options.Status = [this](std::string_view word) { onStatus(word); };
        options.Available = [this] { return available(); };
        options.SessionUI = [this](controllerlabel::Context label, std::function<void()> stop) {
            return sessionUI(std::move(label), std::move(stop));
        };
        options.Chat = [this](base::CancellationToken chatContext,
                           std::shared_ptr<sessionchat::Session> session) {
            onChat(std::move(chatContext), std::move(session));
        };
        options.hooks = m_hooks.runHooks;
        // The run hooks use the worker's clock unless they bring their own.
        if (!options.hooks.clock)
            options.hooks.clock = m_hooks.clock;

        const base::Status ended = co_await run(attempt, std::move(options));
        if (m_discovery)
            m_discovery->setOnline(false);
        // An attempt ended from outside, or a run reporting cancellation, counts as canceled.
        const bool canceled
            = attempt.isCanceled() || (!ended && ended.error().kind() == base::ErrorKind::Canceled);
        // Cancels the attempt even when the run returned by itself, so nothing tied to its token
        // outlives it.
        attempt.cancel();
        {
            std::lock_guard lock(m_mutex);
            m_status.online = false;
            m_status.connected = false;
            m_disconnect = nullptr;
            m_cancelRun = nullptr;
            // A canceled or successful run goes back to CONNECTING; only a failed one shows
            // OFFLINE.
            m_status.state = (ended || canceled) ? "CONNECTING" : "OFFLINE";
        }
        co_await clock.sleep(kRunPause, context);
    }
    // The loop leaves only through cancellation, so a canceled error is returned.
    co_return base::fail(base::Error::canceled());
}

void Worker::onStatus(std::string_view word)
{
    // Discovery is told outside the lock. Only the online word sets the online flag, and later
    // words leave it set.
    const bool online = word == agent::kStatusOnline;
    if (online && m_discovery)
        m_discovery->setOnline(true);
    std::lock_guard lock(m_mutex);
    m_status.state = std::string(word);
    if (online)
        m_status.online = true;
}

bool Worker::available() const
{
    // Sessions are refused while paused, while the pause state cannot be read, or during an
    // update.
    return !pausedMarker(m_config.stateDir) && !m_updating.load();
}

base::Result<std::function<void()>> Worker::sessionUI(
    controllerlabel::Context, std::function<void()> disconnect)
{
    std::lock_guard lock(m_mutex);
    // Checked under the lock so a session cannot register during an update.
    if (m_updating.load())
        return base::fail("service updating");
    // Each session gets a new generation. Its closer clears state only if no later session has
    // started. Example: session A gets 1 and B gets 2. A's late closer sees 2 and leaves B's
    // disconnect in place.
    const std::uint64_t generation = ++m_generation;
    m_status.connected = true;
    m_disconnect = std::move(disconnect);
    return std::function<void()>([this, generation] {
        std::lock_guard inner(m_mutex);
        if (m_generation != generation)
            return;
        m_status.connected = false;
        m_disconnect = nullptr;
    });
}

void Worker::onChat(base::CancellationToken context, std::shared_ptr<sessionchat::Session> session)
{
    // Without the endpoint the chat still runs; the owner just has no address to open.
    auto url = sessionchat::ServeLocal(std::move(context), session);
    std::lock_guard lock(m_mutex);
    m_chat = std::move(session);
    m_chatUrl = url ? *url : std::string();
}

base::Status Worker::changeIdentity(const std::string &command, const std::string &argument)
{
    // Reads the stored identity, so the change builds on what is on disk.
    auto current = identity::LoadIdentity(m_config.stateDir, protectionOf(m_hooks));
    if (!current)
        return base::fail(current.error());
    auto next = changeOwnerIdentity(command, argument, *current);
    if (!next)
        return base::fail(next.error());
    // Saved under the machine scope before the record changes. A failed save changes nothing.
    if (auto ok = identity::saveIdentity(
            m_config.stateDir, platform::ProtectionScope::Machine, *next, protectionOf(m_hooks));
        !ok)
        return ok;
    std::function<void()> cancel;
    {
        std::lock_guard lock(m_mutex);
        m_identity = std::move(*next);
        // A new name only changes the record. Password changes end the running attempt.
        if (command != "name")
            cancel = m_cancelRun;
    }
    // The host loop comes back with the new passwords after its pause.
    if (cancel)
        cancel();
    return {};
}

base::Status Worker::applyCommand(const std::string &command, const std::string &argument)
{
    // Nothing to do; the reply's snapshot is the answer.
    if (command == "status")
        return {};
    if (command == "pause") {
        // A failed write still ends the run: the marker check then fails, which counts as paused.
        const base::Status written = writePauseMarker(m_config.stateDir);
        std::function<void()> cancel;
        {
            std::lock_guard lock(m_mutex);
            cancel = m_cancelRun;
        }
        if (cancel)
            cancel();
        return written;
    }
    if (command == "resume")
        return removePauseMarker(m_config.stateDir);
    if (command == "disconnect") {
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            // Ends the controller's session when one is registered; otherwise ends the whole
            // attempt.
            action = m_disconnect ? m_disconnect : m_cancelRun;
        }
        if (action)
            action();
        return {};
    }
    if (command == "quit")
        return m_stopper.stopSoon();
    if (command == "autostart") {
        // Arguments other than on or off are rejected before anything is changed.
        if (argument != "on" && argument != "off")
            return base::fail("autostart must be on or off");
        return setServiceAutostart(managerOf(m_hooks), argument == "on");
    }
    if (command == "pointer-remote") {
        if (argument != "on" && argument != "off")
            return base::fail("pointer-remote must be on or off");
        // Refused when pointer control is not active.
        if (!pointercontrol::ActiveState().active)
            return base::fail("pointer control unavailable");
        pointercontrol::SetActiveRemote(argument == "on");
        return {};
    }
    if (identityCommand(command))
        return changeIdentity(command, argument);
    if (command == "update-start")
        return requestServiceUpdate(m_config, argument);
    if (command == "update-prepare")
        return prepareUpdate(argument);
    if (command == "update-cancel") {
        // Releases the host loop; it resumes within kUpdateWait.
        m_updating.store(false);
        return {};
    }
    return base::fail("unknown command");
}

// Accepted while idle: the updating flag holds the host loop, and the running attempt ends.
base::Status Worker::prepareUpdate(const std::string &mode)
{
    // The state is read under the lock, and prepareWorkerUpdate runs after it is released.
    bool connected = false;
    std::string state;
    std::function<void()> cancel;
    {
        std::lock_guard lock(m_mutex);
        connected = m_status.connected;
        state = m_status.state;
        cancel = m_cancelRun;
    }
    bool updating = false;
    // The flag is up before the attempt ends, so that no new one starts.
    return prepareWorkerUpdate(mode, connected, state, updating, [&] {
        // Stores the value prepareWorkerUpdate left in updating, then ends the attempt.
        m_updating.store(updating);
        if (cancel)
            cancel();
    });
}

Response Worker::handleControlRequest(
    const std::string &command, const std::string &argument, const std::string &callerSid)
{
    // Privileged means the system account or the configured owner. An empty caller id never
    // matches, even when no owner is configured.
    const bool system = callerSid == kSystemSid;
    const bool privileged = system || (!callerSid.empty() && callerSid == m_config.ownerSid);
    const bool systemOnly = command == "update-prepare" || command == "update-cancel";
    // A refused command is not run: the reply is an empty Status with the owner-only text.
    if ((systemOnly && !system) || (ownerOnly(command) && !privileged))
        return Response {Status {}, kOwnerOnlyText};

    const base::Status done = applyCommand(command, argument);

    Response reply;
    std::shared_ptr<sessionchat::Session> chat;
    std::string chatUrl;
    {
        std::lock_guard lock(m_mutex);
        // The snapshot and the chat handles are read under one lock. Snapshot is called on the
        // chat after the lock is released.
        reply.status = ownerSnapshot(privileged, m_status, m_identity, hostName());
        // The chat is only reported while a controller session is connected.
        if (m_chat && reply.status.connected) {
            chat = m_chat;
            chatUrl = m_chatUrl;
        }
    }
    if (chat) {
        const sessionchat::State state = chat->Snapshot();
        if (state.ready) {
            reply.status.chatUrl = chatUrl;
            std::uint64_t newest = 0;
            // chatCount is the number of the last remote message past historyThrough, in the
            // snapshot's order, or 0 when there is none.
            for (const sessionchat::Message &message : state.messages) {
                if (message.from == "remote" && message.number > state.historyThrough)
                    newest = message.number;
            }
            reply.status.chatCount = newest;
        }
    }
    // Read outside the lock, from the service manager and the marker file.
    reply.status.autostart = serviceAutostart(managerOf(m_hooks));
    reply.status.paused = pausedMarker(m_config.stateDir);
    reply.status.manage = privileged;
    reply.status.updateSupported = privileged;
    reply.status.updateVisibilitySupported = privileged;
    reply.status.updateReconnectSupported = privileged;
    // Only privileged callers get the update phase.
    if (privileged)
        reply.status.updateState = readUpdateState(m_config).phase;
    const pointercontrol::ActiveFlags pointer = pointercontrol::ActiveState();
    reply.status.pointerSupported = pointer.active;
    reply.status.pointerRemoteBlocked = pointer.active && pointer.remote;
    // A failed action keeps the full status but adds only a generic error text.
    if (!done)
        reply.error = kLocalActionFailedText;
    return reply;
}

QCoro::Task<base::Status> RunWorker(
    base::CancellationToken context, std::string configPath, WorkerHooks hooks)
{
    platform::Identity &process = hooks.process ? *hooks.process : platform::SystemIdentity();
    // The session must be known before anything else, because the control socket is served for it.
    const std::int64_t session = process.currentSession();
    if (!process.isSystem() || session == 0)
        co_return base::fail("worker requires SYSTEM in the console session");

    Config config;
    if (auto ok = LoadConfig(configPath, config); !ok)
        co_return ok;
    auto tls = agent::ClientTLS(config.caFile);
    if (!tls)
        co_return base::fail(tls.error());
    platform::DataProtection &protection = protectionOf(hooks);
    auto identity = identity::LoadIdentity(config.stateDir, protection);
    if (!identity)
        co_return base::fail(identity.error());
    // The stored identity must belong to the configured server.
    if (identity->server != config.server)
        co_return base::fail("identity/server mismatch");
    if (auto ok = identity::ValidateAccessPassword(identity->unattendedPassword); !ok)
        co_return ok;
    if (auto ok
        = protectedPath(config.stateDir + "/" + std::string(identity::kIdentityFileName), true);
        !ok)
        co_return ok;
    // An upgraded random password is saved before the host starts, so the first attempt reloads
    // it.
    if (identity::UpgradeRandomPassword(*identity)) {
        if (auto ok = identity::saveIdentity(
                config.stateDir, platform::ProtectionScope::Machine, *identity, protection);
            !ok)
            co_return ok;
    }
    if (auto ok = cleanSessions(config.stateDir); !ok)
        co_return ok;

    // One token for the host loop and the socket: whichever ends first cancels the other.
    const base::CancellationToken running = context.child();
    // Copied out before config and identity are moved into the worker.
    const std::string server = config.server;
    const std::string deviceId = identity->deviceId;
    Worker worker(std::move(config), std::move(*identity), std::move(*tls), hooks);
    // The worker works without discovery when its port is taken.
    auto discovery = agent::StartDiscovery(
        running, server, deviceId, hooks.discoveryPort.value_or(agent::DiscoveryPort()));
    // A failed discovery start is ignored.
    if (discovery)
        worker.setDiscovery(*discovery);

    std::optional<base::Status> served;
    // The lambda refers to locals by reference, which is why serving is awaited before RunWorker
    // returns.
    auto serve = [&]() -> QCoro::Task<> {
        IpcOptions ipc;
        ipc.clock = hooks.clock;
        ipc.sessions = hooks.sessions;
        served = co_await serveIPC(
            running, session,
            [&worker](const std::string &command, const std::string &argument,
                const std::string &caller) {
                return worker.handleControlRequest(command, argument, caller);
            },
            ipc);
        // Without its socket the worker is of no use to anyone.
        running.cancel();
    };
    QCoro::Task<> serving = serve();
    // Canceling running after the loop ends the socket as well.
    base::Status ended = co_await worker.mainLoop(running);
    running.cancel();
    co_await serving;
    // The socket's own failure wins over the loop's result unless it was only a cancellation.
    if (served && !*served && served->error().kind() != base::ErrorKind::Canceled)
        co_return *served;
    co_return ended;
}

} // namespace winagent
