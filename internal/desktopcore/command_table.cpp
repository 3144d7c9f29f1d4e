/*
 * CommandTable routes each Request, by command name, to a coroutine that answers a JSON value or
 * an error code. It works through the shared CoreState: the account client, the session table, the
 * host back ends and the emit callback. It also owns an update manager. dispatch clears
 * m_resultOnError before each command, and some handlers set it so that a failure also carries a
 * value. SessionTable keeps live controller sessions under a mutex and remembers the done tokens
 * of removed sessions still cleaning up. endAll hands those tokens back so the core's end can wait
 * on them.
 */
#include "internal/desktopcore/command_table.h"

#include "internal/desktopcore/client.h"
#include "internal/desktopcore/host_service.h"

#include "internal/base/base64.h"
#include "internal/base/build_info.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wait.h"
#include "internal/desktopcore/account.h"
#include "internal/desktopcore/patterns.h"
#include "internal/diagnosticexport/report.h"
#include "internal/diagnosticexport/seal.h"
#include "internal/ownerpanel/owner_client.h"
#include "internal/platform/folders.h"
#include "internal/updater/manager.h"

#include <array>
#include <charconv>

namespace desktopcore {

using base::json::Value;
using Outcome = base::Result<Value>;

namespace {

// What a command that needs the account and its server answers in a core that has none.
Outcome notServed()
{
    return base::fail("NOT_SUPPORTED");
}

Outcome failWith(const char *code)
{
    return base::fail(code);
}

// A decimal integer of digits only (no sign, no blanks).
bool parseDecimal(const std::string &text, std::int64_t &out)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    // from_chars also refuses values past the int64 range. "9223372036854775808" fails even though
    // it is all digits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A decimal integer with an optional sign.
bool parseSignedDecimal(const std::string &text, std::int64_t &out)
{
    if (text.empty())
        return false;
    // Only one sign is taken. "+5" gives 5, while "-" and "--5" fail because what follows is not
    // all digits. The magnitude must fit int64, so "-9223372036854775808" fails.
    const bool negative = text[0] == '-';
    const std::string digits = (negative || text[0] == '+') ? text.substr(1) : text;
    std::int64_t magnitude = 0;
    if (!parseDecimal(digits, magnitude))
        return false;
    out = negative ? -magnitude : magnitude;
    return true;
}

// Overwrites a copy of a password when the command ends.
struct WipeText
{
    // A reference to the command's own copy. Declared after that string, it is destroyed first, so
    // the wipe runs before the string's storage goes.
    std::string &text;
    ~WipeText() { base::wipe(text); }
};

} // namespace

std::shared_ptr<ControllerSession> SessionTable::find(const std::string &id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    // An unknown id gives nullptr, not an error.
    return it == m_sessions.end() ? nullptr : it->second;
}

void SessionTable::insert(const std::string &id, std::shared_ptr<ControllerSession> session)
{
    std::lock_guard lock(m_mutex);
    m_sessions[id] = std::move(session);
}

bool SessionTable::endAndRemove(const std::string &id)
{
    // The session is taken out and erased under the lock, but end() runs after the lock is
    // released. Its clean-up then does not hold the table's mutex.
    std::shared_ptr<ControllerSession> session;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return false;
        session = std::move(it->second);
        m_sessions.erase(it);
        keepUntilDone(session);
    }
    // Answers true when the id was present. A missing id returns false without ending anything.
    session->end();
    return true;
}

std::vector<base::CancellationToken> SessionTable::endAll()
{
    std::lock_guard lock(m_mutex);
    // Every session is ended with the mutex held. Those not yet done have their tokens kept before
    // the map is cleared.
    for (auto &[id, session] : m_sessions) {
        session->end();
        keepUntilDone(session);
    }
    m_sessions.clear();
    pruneDone();
    // Returns a copy of the tokens of sessions still closing; the table keeps them until they are
    // cancelled.
    return m_closing;
}

void SessionTable::removeEnded()
{
    std::lock_guard lock(m_mutex);
    // Drops sessions that report ended, so they stop counting toward size().
    std::erase_if(m_sessions, [](const auto &entry) { return entry.second->ended(); });
    pruneDone();
}

// A removed session still cleans up (its engine, its connections) until it is done; the core's
// end waits for that, so the table remembers it until then. Called with the mutex held.
void SessionTable::keepUntilDone(const std::shared_ptr<ControllerSession> &session)
{
    pruneDone();
    // A session that has already ended leaves no token to wait for.
    if (!session->ended())
        m_closing.push_back(session->done());
}

void SessionTable::pruneDone()
{
    // A cancelled done token means that session has finished cleaning up.
    std::erase_if(m_closing, [](const base::CancellationToken &done) { return done.isCanceled(); });
}

std::size_t SessionTable::size() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

void CoreState::setHeldDeviceId(std::string id)
{
    std::lock_guard lock(m_heldMutex);
    m_heldDeviceId = std::move(id);
}

std::string CoreState::heldDeviceId() const
{
    std::lock_guard lock(m_heldMutex);
    return m_heldDeviceId;
}

// The update manager is set up once, with the core's origin, the running build and an updates
// folder under the user's data home.
CommandTable::CommandTable(CoreState &state)
    : m_state(state)
    , m_updates(std::make_unique<updater::Manager>())
{
    m_updates->Origin = m_state.origin;
    m_updates->CurrentBuild = base::BuildNumber();
    m_updates->Directory = platform::dataHome() + "/HalcyraRemote/updates";
}

CommandTable::~CommandTable() = default;

bool CommandTable::isManagementCommand(const std::string &command)
{
    return Account::isManagementCommand(command);
}

Outcome CommandTable::dispatchInline(const Request &request)
{
    if (request.command == "native") {
        // The session is looked up by the request's connection id; a missing one answers
        // SESSION_CLOSED.
        auto session = m_state.sessions.find(request.connection);
        if (!session)
            return failWith("SESSION_CLOSED");
        // The answer is true also when the engine refuses the message; the session reports
        // such failures through its own events.
        (void)session->command(request.message.value_or(Value::object()));
        return Value(true);
    }
    if (request.command == "disconnect") {
        // Answers true even when the id is unknown, because endAndRemove's result is ignored.
        m_state.sessions.endAndRemove(request.connection);
        return Value(true);
    }
    return failWith("INVALID_COMMAND");
}

void CommandTable::startDirectoryEvents()
{
    // Any running reader is stopped first, so at most one stop function is held.
    stopDirectoryEvents();
    m_state.stopDirectoryEvents = m_state.account->directoryEvents(m_state.context, m_state.emit);
}

void CommandTable::stopDirectoryEvents()
{
    // The stored function is cleared before it is called, so it runs once even if stopping is
    // asked for again.
    if (auto stop = std::exchange(m_state.stopDirectoryEvents, {}))
        stop();
}

QCoro::Task<Outcome> CommandTable::connect(const Request &request)
{
    // Ended sessions are pruned first so that they do not count against kMaxSessions.
    m_state.sessions.removeEnded();
    if (m_state.sessions.size() >= kMaxSessions)
        co_return failWith("SESSION_LIMIT");
    // The request's password is copied, and WipeText overwrites that copy on every exit, including
    // the early failures.
    std::string password = request.password;
    WipeText wipePassword {password};
    // With no password in the request, the account's stored one is fetched; a core without an
    // account answers PASSWORD_REQUIRED.
    if (password.empty()) {
        if (!m_state.account)
            co_return failWith("PASSWORD_REQUIRED");
        // Whatever the vault reports, the application asks the user for the password.
        auto stored = co_await m_state.account->Password(m_state.context, request.device);
        if (!stored)
            co_return failWith("PASSWORD_REQUIRED");
        password = std::move(*stored);
        // Overwrites what remains in the vault's result after the move.
        base::wipe(*stored);
    }
    // Reached without an account only when the request carried a password.
    if (!m_state.account)
        co_return failWith("NOT_SUPPORTED");
    auto client = co_await StartClient(m_state.context, *m_state.account, m_state.clientPath,
        request.device, password, m_state.emit, request.fps, m_state.clientOptions);
    if (!client)
        co_return base::fail(client.error());
    // The session is registered under the client's own id, which is the connectionId the caller
    // must use for native and disconnect.
    m_state.sessions.insert((*client)->ID(), *client);
    co_return Value {{"connectionId", (*client)->ID()}, {"device", request.device}};
}

QCoro::Task<Outcome> CommandTable::presence(const Request &request)
{
    // The value must be JSON null or an array of at most 100 strings. With 101 ids, or a number
    // among them, the answer is INVALID_DEVICE. This check runs before the account check, even in
    // a core without an account.
    auto ids = base::json::Parse(request.value);
    if (!ids || !(ids->is_array() || ids->is_null()))
        co_return failWith("INVALID_DEVICE");
    if (ids->is_array()) {
        if (ids->size() > 100)
            co_return failWith("INVALID_DEVICE");
        for (const Value &id : *ids) {
            if (!id.is_string())
                co_return failWith("INVALID_DEVICE");
        }
    }
    if (!m_state.account)
        co_return notServed();
    Account &account = *m_state.account;
    auto path = co_await account.sessionPath(m_state.context, "devices/status");
    if (!path)
        co_return base::fail(path.error());
    // The parsed ids, null included, are sent as {"ids": ...} to the session's devices/status
    // path.
    Value body = Value::object();
    body["ids"] = std::move(*ids);
    std::string text = base::json::Encode(body);
    co_return co_await account.requestValue(m_state.context, "POST", *path, std::move(text));
}

QCoro::Task<Outcome> CommandTable::contactSave(const Request &request)
{
    // The account is used without a check; dispatch reaches this only through accountCommand,
    // after making sure one exists.
    Account &account = *m_state.account;
    // Signed out, the contact goes to the local store together with its password and the remember
    // flag. Signed in, the server stores the contact, and the password is stored after it.
    if (!account.signedIn()) {
        if (auto saved = account.saveLocalContact(
                request.device, request.name, request.password, request.remember);
            !saved)
            co_return base::fail(saved.error());
        co_return Value(true);
    }
    if (!IsDeviceId(request.device))
        co_return failWith("INVALID_DEVICE");
    base::json::Value contact = {{"id", request.device}, {"name", request.name}};
    std::string body = base::json::Encode(contact);
    auto answer = co_await account.requestValue(m_state.context, "PUT", "/api/contacts", body);
    // The server's answer is returned as is when it failed, when remembering is off or when there
    // is no password to store.
    if (!answer || !request.remember || request.password.empty())
        co_return answer;
    // The contact stays saved even when its password cannot be stored.
    if (auto stored
        = co_await account.SavePassword(m_state.context, request.device, request.password);
        !stored)
        co_return base::fail(stored.error());
    co_return answer;
}

QCoro::Task<Outcome> CommandTable::contactDelete(const Request &request)
{
    Account &account = *m_state.account;
    // The answer is true also when the deletion failed; the error travels beside it.
    if (!account.signedIn()) {
        if (auto deleted = account.deleteLocalContact(request.device); !deleted) {
            // The caller gets true together with the error.
            m_resultOnError = Value(true);
            co_return base::fail(deleted.error());
        }
        co_return Value(true);
    }
    if (!IsDeviceId(request.device))
        co_return failWith("INVALID_DEVICE");
    // The device id is checked before it is appended to the path.
    auto answer = co_await account.requestValue(
        m_state.context, "DELETE", "/api/contacts/" + request.device);
    if (!answer) {
        m_resultOnError = Value(true);
        co_return base::fail(answer.error());
    }
    co_return Value(true);
}

// The commands served by the account client; the caller has made sure there is one.
QCoro::Task<Outcome> CommandTable::accountCommand(const Request &request)
{
    Account &account = *m_state.account;
    const base::CancellationToken ctx = m_state.context;
    const std::string &command = request.command;
    if (command == "login") {
        // Directory events are stopped, every session ends and the account is closed before
        // logging in, so nothing from the previous sign-in carries over. Events restart only when
        // the login succeeds.
        stopDirectoryEvents();
        m_state.sessions.endAll();
        account.Close();
        auto answer
            = co_await account.Login(ctx, request.name, request.password, request.registerAccount);
        if (answer)
            startDirectoryEvents();
        co_return answer;
    }
    if (command == "logout") {
        stopDirectoryEvents();
        m_state.sessions.endAll();
        // Sessions and events are already gone, even when the logout itself fails.
        if (auto out = co_await account.Logout(ctx); !out)
            co_return base::fail(out.error());
        co_return Value(true);
    }
    if (command == "account-restore") {
        auto answer = co_await account.RestoreSession(ctx);
        // A reader that ended by itself (on 401) still has its stop function held.
        if (answer && !answer->is_null() && !account.directoryEventsRunning())
            startDirectoryEvents();
        co_return answer;
    }
    if (command == "account-refresh") {
        if (auto refreshed = co_await account.RefreshSession(ctx); !refreshed)
            co_return base::fail(refreshed.error());
        // A successful refresh answers a JSON null.
        co_return Value();
    }
    if (command == "contacts")
        co_return co_await account.Contacts(ctx);
    if (command == "contact-save")
        co_return co_await contactSave(request);
    if (command == "contact-delete")
        co_return co_await contactDelete(request);
    if (command == "lookup-device")
        co_return co_await account.LookupDevice(ctx, request.device);
    // Names not matched here go to management, which rejects any name that is not a management
    // command.
    co_return co_await management(request);
}

QCoro::Task<Outcome> CommandTable::management(const Request &request)
{
    if (!isManagementCommand(request.command))
        co_return failWith("INVALID_COMMAND");
    if (!m_state.account)
        co_return notServed();
    // Worked out before the call: a contact-update while signed out whose value is empty or equals
    // the device id.
    const bool localRename = request.command == "contact-update" && !m_state.account->signedIn()
        && (request.value.empty() || request.value == request.device);
    auto answer = co_await m_state.account->management(m_state.context, request);
    // These two change what the directory reader should follow, so it is restarted on success.
    if (answer && (request.command == "workspace-select" || request.command == "profile-change"))
        startDirectoryEvents();
    // Renaming a local contact answers true together with the store's error.
    if (!answer && localRename)
        m_resultOnError = Value(true);
    co_return answer;
}

// The portable host first, then an attached owner panel, then the installed service. The
// owner-UI lease is tried first, at every call until it is held.
QCoro::Task<Outcome> CommandTable::hostStatus()
{
    // A failed lease fails the whole status, before any back end is asked.
    if (auto leased = co_await takeOwnerLease(); !leased)
        co_return base::fail(leased.error());
    if (m_state.portable)
        co_return m_state.portable->snapshot();
    if (m_state.owner)
        co_return co_await m_state.owner->snapshot(m_state.context);
    co_return co_await serviceStatus();
}

QCoro::Task<Outcome> CommandTable::serviceStatus()
{
    const PortableOptions &options = m_state.portableOptions;
    co_return co_await desktopcore::hostStatus(
        options.identity, options.serviceStatus, options.servicePresence);
}

// Held until the core ends; from then on the monitor shows the service's sessions.
QCoro::Task<base::Status> CommandTable::takeOwnerLease()
{
    // A stored release function means the lease is already held.
    if (m_state.releaseOwnerLease)
        co_return base::Status {};
    auto lease
        = co_await desktopUILease(m_state.serviceControl, m_state.portableOptions.serviceStatus);
    if (!lease)
        co_return base::fail(lease.error());
    // An empty answer means the lease was not granted. The status goes on, and the lease is tried
    // again at the next call.
    if (!*lease)
        co_return base::Status {};
    m_state.releaseOwnerLease = std::move(**lease);
    // When monitorOwnerService returns, the monitor cancels ownerMonitorDone, so the core's end
    // can tell that it has finished.
    auto monitor = [](base::CancellationToken context, ServiceControlOptions options,
                       base::CancellationToken done) -> QCoro::Task<> {
        co_await monitorOwnerService(std::move(context), std::move(options));
        done.cancel();
    };
    m_state.ownerMonitor.emplace(
        monitor(m_state.context, m_state.serviceControl, m_state.ownerMonitorDone));
    co_return base::Status {};
}

QCoro::Task<Outcome> CommandTable::serviceAction(const std::string &name, const std::string &value)
{
    ServiceActionAnswer answer
        = co_await desktopcore::hostAction(m_state.serviceControl, name, value);
    // On failure, a status that came with the error is kept as the value that goes beside it.
    if (!answer.answer && answer.statusOnError)
        m_resultOnError = std::move(answer.statusOnError);
    co_return std::move(answer.answer);
}

// The portable host, if one runs, stops and hands its folder over; a failed installation
// brings it back unless a service now exists or that cannot be told.
QCoro::Task<Outcome> CommandTable::installService()
{
    std::string source;
    // The portable host is moved out of the state, so other commands stop seeing it while the
    // installation runs.
    std::shared_ptr<PortableHost> stopped = std::move(m_state.portable);
    if (stopped) {
        source = stopped->directory();
        stopped->cancel();
        (void)co_await base::waitAny(base::SystemClock(), std::nullopt, stopped->done());
        stopped.reset();
    }
    const PortableOptions &options = m_state.portableOptions;
    base::Status installed = co_await installDesktop(
        m_state.context, m_state.origin, m_state.clientPath, source, options.identity);
    if (!installed && !source.empty()) {
        // Without a presence check, the service counts as absent.
        auto present
            = options.servicePresence ? options.servicePresence() : base::Result<bool>(false);
        // The portable host is restarted only when the check succeeded and found no service. A
        // failed restart is ignored, and the installer's error is still returned below.
        if (present && !*present) {
            auto host = co_await startPortable(
                m_state.context, m_state.origin, m_state.clientPath, options);
            if (host)
                m_state.portable = std::move(*host);
        }
    }
    if (!installed)
        co_return base::fail(installed.error());
    // After a successful installation, the answer is the installed service's status.
    co_return co_await serviceStatus();
}

QCoro::Task<Outcome> CommandTable::hostAction(const Request &request)
{
    const std::string &name = request.name;
    // The installation is asked for whatever back end is attached.
    if (name == "install")
        co_return co_await installService();
    // Back ends are tried in order: the portable host, then an attached owner panel, then the
    // installed service.
    if (m_state.portable)
        co_return m_state.portable->action(name, request.value);
    if (m_state.owner)
        co_return co_await m_state.owner->action(m_state.context, name, request.value);
    if (name != "start")
        co_return co_await serviceAction(name, request.value);
    // Copied because it is moved into startPortable.
    PortableOptions options = m_state.portableOptions;
    // A service that exists, even stopped, or cannot be asked about, is started instead.
    if (options.servicePresence) {
        auto present = options.servicePresence();
        if (!present || *present)
            co_return co_await serviceAction(name, request.value);
    }
    // Only a start with no service present launches a portable host, which then becomes the back
    // end for later actions.
    auto host = co_await startPortable(
        m_state.context, m_state.origin, m_state.clientPath, std::move(options));
    if (!host)
        co_return base::fail(host.error());
    m_state.portable = std::move(*host);
    co_return m_state.portable->snapshot();
}

QCoro::Task<Outcome> CommandTable::attachOwner(const Request &request)
{
    auto client = ownerpanel::attachOwner(request.value);
    if (!client)
        co_return base::fail(client.error());
    // The panel is kept only if its snapshot succeeds and names this core's origin as its server.
    std::shared_ptr<ownerpanel::OwnerClient> panel = std::move(*client);
    auto snapshot = co_await panel->snapshot(m_state.context);
    if (!snapshot)
        co_return snapshot;
    const Value server = snapshot->value("server", Value());
    // A missing or non-string "server" counts as a mismatch.
    if (!server.is_string() || server.get<std::string>() != m_state.origin)
        co_return failWith("OWNER_SERVER_MISMATCH");
    m_state.owner = std::move(panel);
    co_return snapshot;
}

QCoro::Task<Outcome> CommandTable::updates(const Request &request)
{
    const std::string &command = request.command;
    updater::Manager &manager = *m_updates;
    if (command == "update-check") {
        auto status = co_await manager.Check(m_state.context);
        if (!status)
            co_return base::fail(status.error());
        co_return updater::ToJson(*status);
    }
    if (command == "update-versions") {
        auto versions = co_await manager.Versions(m_state.context);
        if (!versions)
            co_return base::fail(versions.error());
        Value list = Value::array();
        for (const updater::Release &release : *versions)
            list.push_back(updater::ToJson(release));
        co_return list;
    }
    if (command == "update-download") {
        std::int64_t build = 0;
        // An empty value downloads through Download. Otherwise the value must be a positive
        // decimal build, so "0", "-3" and "7a" fail.
        if (!request.value.empty() && (!parseDecimal(request.value, build) || build < 1))
            co_return failWith("INVALID_COMMAND");
        // Each report goes out at once; the download holds the worker until it ends.
        auto emit = m_state.emit;
        // The lambda holds its own copy of emit and skips reports when emit is empty.
        updater::Progress progress = [emit](std::int64_t done, std::int64_t total) {
            if (emit)
                emit(Value {{"type", "update-progress"}, {"done", done}, {"total", total}});
        };
        base::Status downloaded;
        if (request.value.empty())
            downloaded = co_await manager.Download(m_state.context, progress);
        else
            downloaded = co_await manager.DownloadBuild(m_state.context, build, progress);
        if (!downloaded)
            co_return base::fail(downloaded.error());
        co_return Value();
    }
    if (command == "update-launch") {
        std::int64_t pid = 0;
        // The pid may carry a sign, but an empty value fails.
        if (!parseSignedDecimal(request.value, pid))
            co_return failWith("INVALID_COMMAND");
        if (auto launched = manager.Launch(pid); !launched)
            co_return base::fail(launched.error());
        co_return Value();
    }
    // Other update- names go on to management.
    co_return co_await management(request);
}

QCoro::Task<Outcome> CommandTable::diagnosticsSeal(const Request &request)
{
    // Checked before decoding: no more than this much Base64 is ever decoded.
    constexpr std::size_t kMaxSealValueChars = 524288;
    if (request.value.size() > kMaxSealValueChars)
        co_return failWith("INVALID_COMMAND");
    // Any decoding failure answers INVALID_COMMAND, like a value that is too long.
    auto decoded = base::Base64Decode(request.value);
    if (!decoded)
        co_return failWith("INVALID_COMMAND");
    std::string data = std::move(*decoded);
    std::string password = request.password;
    WipeText wipeData {data};
    WipeText wipePassword {password};
    auto sealed = co_await diagnosticexport::SealAsync(data, password);
    // Every sealing error is reported as INVALID_COMMAND.
    if (!sealed)
        co_return failWith("INVALID_COMMAND");
    co_return Value {{"data", base::Base64Encode(*sealed)}};
}

QCoro::Task<Outcome> CommandTable::diagnosticsUpload(const Request &request)
{
    // The report is decoded only to validate it. The Base64 text from the request is what gets
    // uploaded.
    auto decoded = base::Base64Decode(request.value);
    if (!decoded || !diagnosticexport::ValidateReport(*decoded))
        co_return failWith("INVALID_DIAGNOSTIC");
    if (!m_state.account)
        co_return notServed();
    Account &account = *m_state.account;
    auto path = co_await account.sessionPath(m_state.context, "diagnostics");
    if (!path)
        co_return base::fail(path.error());
    // The platform comes from the request's name field and the version from its device field.
    Value body = {{"data", request.value}, {"platform", request.name}, {"version", request.device}};
    std::string text = base::json::Encode(body);
    co_return co_await account.requestValue(m_state.context, "POST", *path, std::move(text));
}

QCoro::Task<Outcome> CommandTable::dispatch(const Request &request)
{
    // Cleared first, so that a value set by the previous command never goes out with this one's
    // result.
    m_resultOnError.reset();
    const std::string &command = request.command;
    if (isInline(command))
        co_return dispatchInline(request);
    if (command == "connect")
        co_return co_await connect(request);
    if (command == "presence")
        co_return co_await presence(request);
    // Every update- prefixed name goes to updates, including ones it passes on.
    if (command.starts_with("update-"))
        co_return co_await updates(request);
    if (command == "diagnostics-seal")
        co_return co_await diagnosticsSeal(request);
    if (command == "diagnostics-upload")
        co_return co_await diagnosticsUpload(request);
    if (command == "host-status")
        co_return co_await hostStatus();
    if (command == "host-action")
        co_return co_await hostAction(request);
    if (command == "attach-owner")
        co_return co_await attachOwner(request);
    // These commands need the account client. Without one, they answer NOT_SUPPORTED before any
    // work is done.
    static constexpr std::array kAccount = {
        "login",
        "logout",
        "account-restore",
        "account-refresh",
        "contacts",
        "contact-save",
        "contact-delete",
        "lookup-device",
    };
    for (const char *name : kAccount) {
        if (command != name)
            continue;
        if (!m_state.account)
            co_return notServed();
        co_return co_await accountCommand(request);
    }
    // Any other name goes to management, which answers INVALID_COMMAND for names that are not
    // management commands.
    co_return co_await management(request);
}

} // namespace desktopcore
