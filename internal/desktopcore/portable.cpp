/*
 * Runs the portable host in this process. startPortable refuses the service account and an
 * existing service, and finds the engine beside the client. startPortableInDirectory verifies that
 * engine, makes the state folder private, takes its named lock, loads the identity or enrols a new
 * one, and starts runPortable. The run loop repeats agent::Run attempts, each on a child token of
 * the host context, waiting a growing back-off between them; when the context ends it drops
 * discovery, releases the lock and cancels done. Private's flags are shared under mu between the
 * loop's callbacks, snapshot and action, and action ends the running attempt so the next one uses
 * the new state.
 */
#include "internal/desktopcore/portable.h"

#include "internal/agent/engine.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/identity/passwords.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/platform/named_lock.h"
#include "internal/pointercontrol/manager.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace desktopcore {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Every identity save goes through this choice, so a test that injects protection sees all writes
// use it.
platform::DataProtection &protectionOf(const PortableOptions &options)
{
    return options.protection ? *options.protection : platform::SystemDataProtection();
}

std::string systemHostName()
{
    // gethostname may fill at most 255 bytes, so the zero-filled buffer always keeps a terminator,
    // even for a truncated name; a failure gives an empty name.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string hostNameOf(const PortableOptions &options)
{
    return options.hostName ? options.hostName() : systemHostName();
}

std::optional<QSslConfiguration> testingTls()
{
    // An empty roots path gives std::nullopt, so attempts get no TLSConfig of their own. Otherwise
    // the default configuration is copied with its CA list replaced by the certificates from that
    // file.
    const std::string roots = platform::testTlsRootsFile();
    if (roots.empty())
        return std::nullopt;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(roots)));
    return tls;
}

} // namespace

// State of one host. origin, dir, engine and options are fixed before the loop starts; identity
// and the flags from mu down are read and written under mu by action, snapshot and the attempt
// callbacks.
struct PortableHost::Private
{
    std::string origin;
    std::string dir;
    std::string engine;
    PortableOptions options;
    base::CancellationToken context; // the host's; canceling it is `cancel`
    // Canceled by runPortable only after the lock has been released, so whoever sees it may start
    // a host on the same folder again.
    base::CancellationToken done;
    std::function<void()> release; // the portable lock
    std::shared_ptr<agent::LocalDiscovery> discovery; // run loop's thread only

    mutable std::mutex mu;
    identity::Identity identity;
    // Cancels the token of the latest attempt. attemptOptions replaces it at the start of each
    // attempt, and action calls its copy only after mu is released.
    std::function<void()> interrupt;
    bool paused = false;
    bool quitting = false; // once set, the host reports itself offline for good
    bool online = false;
    bool connected = false;
    // The wait after an attempt ends: 1 s, then doubled after each wait up to 30 s (1, 2, 4, 8,
    // 16, 30, 30 …), and back to 1 s whenever an attempt reports online.
    std::chrono::milliseconds backoff = kPortableFirstBackoff;

    // The options of one attempt of the run loop; their callbacks reach the host through weak.
    agent::Options attemptOptions(const std::weak_ptr<PortableHost> &weak,
        const base::CancellationToken &attempt, const std::optional<QSslConfiguration> &tls);
    // The owner's overlay for a connected controller, which also marks the host connected.
    static agent::SessionUI sessionUI(std::weak_ptr<PortableHost> weak, agent::SessionUI show);
};

agent::Options PortableHost::Private::attemptOptions(const std::weak_ptr<PortableHost> &weak,
    const base::CancellationToken &attempt, const std::optional<QSslConfiguration> &tls)
{
    agent::Options run;
    {
        std::lock_guard lock(mu);
        // Installed in the same locked step that copies the identity, so a password change either
        // lands in this copy or finds this interrupt and ends the attempt.
        interrupt = [attempt] { attempt.cancel(); };
        run.Identity = identity;
    }
    run.Server = origin;
    run.Engine = engine;
    run.StateDir = dir;
    run.TLSConfig = tls;
    run.Chat = options.chat;
    run.hooks = options.run;
    // Hooks without a clock of their own get the options' clock, so one injected clock drives both
    // the back-off and the host loop.
    if (!run.hooks.clock)
        run.hooks.clock = options.clock;
    // Only the online word is acted on. It marks the host online and resets the back-off, unless
    // quit has already been chosen, in which case the host stays offline.
    run.Status = [weak](std::string_view word) {
        auto self = weak.lock();
        if (!self || word != agent::kStatusOnline)
            return;
        {
            std::lock_guard lock(self->d->mu);
            if (self->d->quitting)
                return;
            self->d->online = true;
            self->d->backoff = kPortableFirstBackoff;
        }
        // Called outside mu; discovery is only touched on the loop's thread, where these callbacks
        // run.
        if (self->d->discovery)
            self->d->discovery->setOnline(true);
    };
    // Read at each call, so a pause or resume takes effect without a new Options. A host that is
    // already gone answers false.
    run.Available = [weak] {
        auto self = weak.lock();
        if (!self)
            return false;
        std::lock_guard lock(self->d->mu);
        return !self->d->paused;
    };
    run.SessionUI = sessionUI(weak, options.show);
    return run;
}

agent::SessionUI PortableHost::Private::sessionUI(
    std::weak_ptr<PortableHost> weak, agent::SessionUI show)
{
    return [weak, show](controllerlabel::Context context,
               std::function<void()> stop) -> base::Result<std::function<void()>> {
        // Nobody may work on this computer unseen: without the overlay the session ends.
        if (!show)
            return base::fail("session overlay unavailable");
        // The overlay's own failure is passed on unchanged and leaves the connected flag alone.
        auto shown = show(std::move(context), std::move(stop));
        if (!shown)
            return base::fail(shown.error());
        std::function<void()> close = std::move(*shown);
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->d->mu);
            // A session whose overlay appears after quit does not mark the host connected.
            self->d->connected = !self->d->quitting;
        }
        // The close runs during the attempt's clean-up and takes mu, which is why action calls
        // interrupt only after releasing it.
        return std::function<void()>([weak, close = std::move(close)] {
            if (close)
                close();
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->d->mu);
                self->d->connected = false;
            }
        });
    };
}

bool ordinaryUser(platform::Identity *identity)
{
    platform::Identity &id = identity ? *identity : platform::SystemIdentity();
    return !id.isSystem() && !id.isElevated();
}

std::string portableStateDirectory(const std::string &configHome, const std::string &origin)
{
    // The first 12 of the digest's bytes become 24 hex characters, so each origin gets its own
    // folder under the configuration home.
    const auto digest = base::Sha256(origin);
    const std::string hex
        = base::HexEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 12));
    return configHome + "/HalcyraRemote/portable/" + hex;
}

base::Result<std::function<void()>> lockPortable(const std::string &stateDir)
{
    const auto digest = base::Sha256(stateDir);
    // The lock name hashes the folder path, not the origin, using 16 digest bytes (32 hex
    // characters).
    const std::string name = "HalcyraRemotePortable-"
        + base::HexEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 16));
    auto lock = platform::NamedLock::TryAcquire(name);
    if (!lock)
        return base::fail(base::Error::wrap("PORTABLE_ALREADY_RUNNING", lock.error()));
    // Kept in a shared_ptr so the std::function can be copied. Calling one copy drops only that
    // copy's share; the NamedLock is destroyed when no copy holds it any more.
    std::shared_ptr<platform::NamedLock> held = std::move(*lock);
    return std::function<void()>([held]() mutable { held.reset(); });
}

PortableHost::PortableHost(std::unique_ptr<Private> d)
    : d(std::move(d))
{ }

PortableHost::~PortableHost() = default;

void PortableHost::cancel()
{
    // The running attempt and the back-off sleep both use tokens derived from this context, so the
    // loop ends through them rather than here.
    d->context.cancel();
}

base::CancellationToken PortableHost::done() const
{
    return d->done;
}

const std::string &PortableHost::directory() const
{
    return d->dir;
}

Value PortableHost::snapshot() const
{
    // Queried before mu is taken, so the pointer-control call is never made while the lock is
    // held.
    const pointercontrol::ActiveFlags pointer = pointercontrol::ActiveState();
    std::lock_guard lock(d->mu);
    const identity::Identity &id = d->identity;
    const bool hasUnattended = !id.unattendedPassword.empty();
    std::string mode;
    // mode stays empty without an unattended password; a generated one is "random", one set by the
    // owner is "permanent".
    if (hasUnattended)
        mode = id.generatedPassword ? "random" : "permanent";
    return Value {
        {"pointer_supported", pointer.active},
        {"pointer_remote_blocked", pointer.active && pointer.remote},
        {"name", id.displayName.empty() ? hostNameOf(d->options) : id.displayName},
        {"id", id.deviceId},
        {"server", id.server},
        {"random_password", id.generatedPassword ? id.unattendedPassword : std::string()},
        {"password_mode", mode},
        {"has_permanent_password",
            !id.permanentPassword.empty() || (hasUnattended && !id.generatedPassword)},
        {"password_modes_supported", true},
        {"online", d->online},
        {"paused", d->paused},
        {"connected", d->connected},
        {"manage", true},
        {"service", false},
        {"autostart", false},
    };
}

base::Result<Value> PortableHost::action(const std::string &name, const std::string &value)
{
    // Ending an attempt runs its clean-up at once on this thread, and that takes the mutex
    // again (the overlay's close): the attempt is ended after the mutex is released.
    std::function<void()> interrupt;
    {
        std::lock_guard lock(d->mu);
        if (name == "quit") {
            // The loop notices the cancel later on its own thread: a status asked for in between
            // must not still say online.
            d->quitting = true;
            d->online = false;
            d->connected = false;
            // Quit cancels the whole host context, not just the attempt, so the loop stops instead
            // of signing in again.
            interrupt = [context = d->context] { context.cancel(); };
        } else if (name == "pause") {
            // The attempt ends and the host signs in again, paused: until then it is not online,
            // or a status asked for in between would still promise the old connection.
            d->paused = true;
            d->online = false;
            interrupt = d->interrupt;
        } else if (name == "resume") {
            // Resume ends no attempt: the host loop sees paused cleared the next time it calls
            // Available.
            d->paused = false;
        } else if (name == "disconnect") {
            // Only the current attempt ends; the loop signs in again after its back-off wait.
            interrupt = d->interrupt;
        } else if (name == "autostart") {
            return base::fail("INSTALL_SERVICE_REQUIRED");
        } else if (name == "pointer-remote") {
            // The value must be exactly "on" or "off", and pointer control must be active at this
            // moment.
            if ((value != "on" && value != "off") || !pointercontrol::ActiveState().active)
                return base::fail("POINTER_UNAVAILABLE");
            pointercontrol::SetActiveRemote(value == "on");
        } else if (name == "name") {
            auto clean = identity::CleanDeviceName(value);
            if (!clean)
                return base::fail("INVALID_NAME");
            // The change is built on a copy and saved first, so a failed save leaves the identity
            // in memory unchanged.
            identity::Identity next = d->identity;
            next.displayName = std::move(*clean);
            if (auto saved = identity::saveIdentity(
                    d->dir, platform::ProtectionScope::User, next, protectionOf(d->options));
                !saved)
                return base::fail(saved.error());
            d->identity = std::move(next);
        } else if (name == "password" || name == "password-mode" || name == "password-random"
            || name == "password-remove") {
            // ChangeAccessPassword works on the current identity and returns the changed copy,
            // which is saved before it replaces the one in memory.
            auto next = identity::ChangeAccessPassword(name, value, d->identity);
            if (!next)
                return base::fail(next.error());
            if (auto saved = identity::saveIdentity(
                    d->dir, platform::ProtectionScope::User, *next, protectionOf(d->options));
                !saved)
                return base::fail(saved.error());
            d->identity = std::move(*next);
            // The next attempt authenticates with the new password.
            interrupt = d->interrupt;
        } else {
            return base::fail("INVALID_COMMAND");
        }
    }
    if (interrupt)
        interrupt();
    // The snapshot is taken after interrupt has run, so it reports the flags the action set
    // together with whatever the attempt's clean-up cleared.
    return snapshot();
}

QCoro::Task<> runPortable(std::shared_ptr<PortableHost> host)
{
    PortableHost::Private &d = *host->d;
    const std::weak_ptr<PortableHost> weak = host;
    auto discovery = agent::StartDiscovery(d.context, d.origin, d.identity.deviceId,
        d.options.discoveryPort.value_or(agent::DiscoveryPort()));
    // Without discovery (the port is taken) the host works as before.
    if (discovery)
        d.discovery = *discovery;
    // The back-off uses the injected clock when one is given, otherwise the system's.
    base::Clock &clock = d.options.clock ? *d.options.clock : base::SystemClock();
    {
        std::lock_guard lock(d.mu);
        d.backoff = kPortableFirstBackoff;
    }
    const std::optional<QSslConfiguration> tls = testingTls();

    while (!d.context.isCanceled()) {
        // Each attempt runs on its own child token, so pause, disconnect and password changes end
        // it without ending the host.
        const base::CancellationToken attempt = d.context.child();
        agent::Options options = d.attemptOptions(weak, attempt, tls);

        // A failed attempt is not reported: the loop waits and tries again.
        (void)co_await agent::Run(attempt, std::move(options));
        // Canceled even after Run has returned, so nothing started under this attempt's token
        // outlives it into the next one.
        attempt.cancel();
        if (d.discovery)
            d.discovery->setOnline(false);
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(d.mu);
            // Cleared here as well, because an attempt can end without its overlay's close having
            // run.
            d.online = false;
            d.connected = false;
            wait = d.backoff;
        }
        // A false answer from sleep ends the loop at once, without another attempt or a further
        // back-off step.
        if (!co_await clock.sleep(wait, d.context))
            break;
        std::lock_guard lock(d.mu);
        // Doubling happens after the wait, so the first wait after start or after an online report
        // is 1 s.
        d.backoff = std::min<std::chrono::milliseconds>(d.backoff * 2, kPortableMaxBackoff);
    }
    d.discovery.reset();
    // exchange leaves release empty, so the lock is released once only, and before done is
    // canceled.
    if (auto release = std::exchange(d.release, {}))
        release();
    d.done.cancel();
}

QCoro::Task<base::Result<std::shared_ptr<PortableHost>>> startPortableInDirectory(
    base::CancellationToken context, std::string origin, std::string enginePath,
    std::string stateDir, PortableOptions options)
{
    using Outcome = base::Result<std::shared_ptr<PortableHost>>;
    if (auto verified = agent::VerifyEngine(enginePath); !verified)
        co_return Outcome(base::fail(verified.error()));
    {
        std::error_code ec;
        // owner_all with replace limits the folder to its owner, also when it already existed with
        // wider rights.
        fs::create_directories(stateDir, ec);
        if (!ec)
            fs::permissions(stateDir, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            co_return Outcome(base::fail(base::Error::publicFailure("PORTABLE_STATE_WRITE_FAILED",
                base::Error::fileOperation("create state folder", stateDir, ec.value()))));
        }
    }
    auto locked = lockPortable(stateDir);
    if (!locked)
        co_return Outcome(base::fail(locked.error()));
    std::function<void()> release = std::move(*locked);
    // From here on every failure frees the lock before it is returned.
    auto failed = [&release](base::Error error) {
        release();
        return Outcome(base::fail(std::move(error)));
    };

    platform::DataProtection &protection = protectionOf(options);
    auto identity = identity::LoadIdentity(stateDir, protection);
    // Only a missing identity file leads to enrolment; any other load error becomes
    // PORTABLE_IDENTITY_UNAVAILABLE.
    if (!identity && identity::isMissingFile(identity.error())) {
        agent::EnrollSettings enroll = options.enroll;
        // Without a roots file of its own, enrolment is given the testing roots path, which can be
        // empty.
        if (enroll.rootCertificatesFile.isEmpty())
            enroll.rootCertificatesFile = QString::fromStdString(platform::testTlsRootsFile());
        auto enrolled = co_await agent::EnrollTLS(context, origin, enroll);
        if (!enrolled)
            co_return failed(
                base::Error::publicFailure("PORTABLE_ENROLL_FAILED", enrolled.error()));
        identity::Identity fresh = std::move(*enrolled);
        // The first kGeneratedPasswordLength characters are kept as the unattended password, and
        // the full temporary string is wiped once they are copied.
        std::string password = identity::TemporaryPassword();
        fresh.unattendedPassword = password.substr(0, identity::kGeneratedPasswordLength);
        base::wipe(password);
        fresh.generatedPassword = true;
        fresh.displayName = hostNameOf(options);
        if (auto saved
            = identity::saveIdentity(stateDir, platform::ProtectionScope::User, fresh, protection);
            !saved)
            co_return failed(
                base::Error::publicFailure("PORTABLE_STATE_WRITE_FAILED", saved.error()));
        identity = std::move(fresh);
    } else if (!identity) {
        co_return failed(
            base::Error::publicFailure("PORTABLE_IDENTITY_UNAVAILABLE", identity.error()));
    }
    // A stored identity that belongs to another server is refused rather than replaced.
    if (identity->server != origin)
        co_return failed(base::Error("PORTABLE_IDENTITY_UNAVAILABLE"));
    // The identity is saved again only when UpgradeRandomPassword reports that it changed it.
    if (identity::UpgradeRandomPassword(*identity)) {
        if (auto saved = identity::saveIdentity(
                stateDir, platform::ProtectionScope::User, *identity, protection);
            !saved)
            co_return failed(saved.error());
    }

    auto d = std::make_unique<PortableHost::Private>();
    d->origin = std::move(origin);
    d->dir = std::move(stateDir);
    d->engine = std::move(enginePath);
    d->options = std::move(options);
    // A child of the caller's token, so the host ends when the caller's context does.
    d->context = context.child();
    d->release = std::move(release);
    d->identity = std::move(*identity);
    auto host = std::make_shared<PortableHost>(std::move(d));
    // The loop's coroutine holds its own shared_ptr to host, so the host stays alive until the
    // loop ends, even if the caller drops its reference.
    runPortable(host);
    co_return host;
}

QCoro::Task<base::Result<std::shared_ptr<PortableHost>>> startPortable(
    base::CancellationToken context, std::string origin, std::string clientPath,
    PortableOptions options)
{
    using Outcome = base::Result<std::shared_ptr<PortableHost>>;
    platform::Identity &identity
        = options.identity ? *options.identity : platform::SystemIdentity();
    // The service account is refused before anything else is checked.
    if (identity.isSystem())
        co_return Outcome(base::fail("HOST_ATTACHMENT_UNAVAILABLE"));
    // With no presence check given, no existing service is looked for.
    if (options.servicePresence) {
        auto present = options.servicePresence();
        if (!present)
            co_return Outcome(base::fail(
                base::Error::publicFailure("EXISTING_SERVICE_UNAVAILABLE", present.error())));
        if (*present)
            co_return Outcome(base::fail("EXISTING_SERVICE_UNAVAILABLE"));
    }
    // The host engine must sit in the client engine's folder under the fixed name brisko_host.
    const std::string engine = (fs::path(clientPath).parent_path() / "brisko_host").string();
    if (auto verified = agent::VerifyEngine(engine); !verified)
        co_return Outcome(
            base::fail(base::Error::publicFailure("NATIVE_BUNDLE_INVALID", verified.error())));
    // The folder depends only on the configuration home and the origin, so every start for one
    // origin uses the same identity and the same lock.
    std::string stateDir = portableStateDirectory(platform::configHome(), origin);
    co_return co_await startPortableInDirectory(
        std::move(context), std::move(origin), engine, std::move(stateDir), std::move(options));
}

} // namespace desktopcore
