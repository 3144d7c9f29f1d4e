// The host's decision on each controller's session request: refused while busy or paused,
// denied without an unattended password or when the owner has just stopped every session,
// else one native host engine in a private "native-" folder, and the session admitted.

#include "internal/agent/host_connection.h"

#include "internal/base/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace agent {
namespace {

// Returned for any path that fails the containment, prefix or real-folder checks.
constexpr std::string_view kOutsideSessionFolder
    = "refusing to remove a path outside agent session directory";

std::string hostName()
{
    // The zeroed buffer, and one byte held back from gethostname, keep the name terminated even
    // when it is truncated. A failure gives an empty name.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

base::Status hostConnection::sendDecision(
    std::string_view clientId, bool allow, std::string_view reason, bool withHostMode)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("type", "session_decision");
    w.field("client_id", clientId);
    w.field("allow", allow);
    // host_mode is sent as an empty string, and only on the decisions that ask for it.
    if (withHostMode)
        w.field("host_mode", "");
    w.field("reason", reason);
    w.endObject();
    return write(out);
}

// A new "native-" folder in the state folder, its path absolute.
base::Result<std::string> hostConnection::makeSessionFolder()
{
    if (auto s = base::EnsurePrivateDir(m_options.StateDir); !s)
        return base::fail(s.error());
    std::error_code ec;
    // An absolute path lets the engine and removeNativeDir see the same folder whatever the
    // working directory is.
    fs::path state = fs::absolute(m_options.StateDir, ec);
    if (ec)
        return base::fail(base::Error::system(ec.value(), "state folder"));
    std::string pattern = (state / "native-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder, so pattern is the
    // final path.
    if (!::mkdtemp(pattern.data()))
        return base::fail(base::Error::fileOperation("mkdir", pattern, errno));
    return pattern;
}

QCoro::Task<base::Status> hostConnection::sessionRequest(const ServerMessage &request)
{
    // Taken before any await: if the owner stops every session while the engine starts, admit sees
    // the count change and denies the request.
    const std::uint64_t noted = m_group->ownerStops();
    const std::string clientId = request.clientId;
    // Refused with four engines running, with a client id that already has one, or while
    // unavailable. The reason is HOST_PAUSED only when the Available callback says false, and
    // DEVICE_BUSY otherwise.
    if (m_engines.size() >= std::size_t(kMaxSessions) || m_engines.count(clientId)
        || !available()) {
        const bool paused = m_options.Available && !m_options.Available();
        co_return sendDecision(clientId, false, paused ? "HOST_PAUSED" : "DEVICE_BUSY", false);
    }
    const bool approved
        = !m_options.Identity.unattendedPassword.empty() && m_group->ownerStops() == noted;
    if (!approved) {
        // A denial that cannot be written ends the connection; a denial that was sent keeps it
        // going.
        if (auto s = sendDecision(clientId, false, "DENIED", true); !s)
            co_return s;
        status(kStatusDenied);
        co_return base::Status {};
    }
    auto folder = makeSessionFolder();
    // A folder that cannot be made ends the whole connection, not just this request.
    if (!folder)
        co_return base::fail(folder.error());
    auto started = co_await StartEngine(m_conn, engineStart(*folder), m_options.hooks.engine);
    if (!started)
        co_return engineFailed(clientId, *folder, started.error());
    co_return co_await admit(request, std::move(*started), *folder, noted);
}

EngineStart hostConnection::engineStart(const std::string &folder) const
{
    EngineStart start;
    start.enginePath = m_options.Engine;
    start.sessionFolder = folder;
    start.deviceId = m_options.Identity.deviceId;
    // The password is copied into SecureBytes for the engine.
    start.accessPassword = base::SecureBytes(m_options.Identity.unattendedPassword);
    start.iceServers = m_iceServers;
    return start;
}

// The engine did not start: recorded, its folder removed, the controller denied.
base::Status hostConnection::engineFailed(
    const std::string &clientId, const std::string &folder, const base::Error &error)
{
    record("engine-start", "ENGINE_FAILED", error);
    status(kStatusEngineFailed);
    (void)removeNativeDir(m_options.StateDir, folder);
    if (auto s = sendDecision(clientId, false, "ENGINE_FAILED", true); !s)
        return s;
    status(kStatusDenied);
    return {};
}

// Admits the session with its running engine, unless the owner stopped every session since
// the request came: then the engine goes again and the controller is denied.
QCoro::Task<base::Status> hostConnection::admit(const ServerMessage &request,
    std::shared_ptr<Engine> engine, std::string folder, std::uint64_t noted)
{
    const std::string &clientId = request.clientId;
    auto session = std::make_shared<hostSession>();
    session->engine = engine;
    session->controllerName = request.controllerName;
    // Without a controller id, the client id stands in as the session's controller.
    session->controllerID = request.controllerId.empty() ? clientId : request.controllerId;
    // On refusal, the engine gets up to kEngineCleanupTimeout to exit before its folder is
    // removed, so the folder is not pulled from under a running process.
    if (!m_group->accept(session, noted)) {
        engine->Close();
        co_await base::waitAny(
            m_clock, std::chrono::milliseconds(kEngineCleanupTimeout), engine->Finished());
        (void)removeNativeDir(m_options.StateDir, folder);
        co_return sendDecision(clientId, false, "DENIED", false);
    }
    // The engine is registered before the decision goes out, so payloads relayed right after
    // acceptance find it.
    m_engines[clientId] = engine;

    const std::shared_ptr<sessionchat::Session> &chat = engine->Chat();
    const std::string owner
        = m_options.Identity.displayName.empty() ? hostName() : m_options.Identity.displayName;
    chat->Participants(owner, request.controllerName);
    attachHistory(*chat, request.controllerId);

    // A child of the connection context, so the session's chat context ends when the session or
    // the connection does.
    base::CancellationToken sessionCtx = m_conn.child();
    if (m_options.Chat)
        m_options.Chat(sessionCtx, chat);
    startTask(relaySession(clientId, engine, session, sessionCtx, folder));

    if (auto s = sendDecision(clientId, true, "DENIED", true); !s)
        co_return s;
    if (m_metricsOn)
        m_metricsTrigger.fire();
    status(kStatusApproved);
    co_return base::Status {};
}

void hostConnection::attachHistory(sessionchat::Session &chat, const std::string &controllerId)
{
    // No history for an empty id or one longer than 128 bytes.
    if (controllerId.empty() || controllerId.size() > 128)
        return;
    auto owner = chatOwnerScope(m_options.hooks.consoleUsers);
    if (!owner)
        return;
    // The archive is opened once and shared by every session. If opening fails, the session has no
    // history and the next session tries again.
    if (!m_archive) {
        accounts::ChatArchiveOptions options;
        options.protection = m_options.hooks.protection;
        options.clock = &m_clock;
        auto opened = accounts::OpenChatArchive(m_options.StateDir, options);
        if (!opened)
            return;
        m_archive = std::shared_ptr<accounts::ChatArchive>(std::move(*opened));
    }
    const std::string key = conversationKey(m_options.Server, controllerId, *owner);
    (void)chat.SetHistory(std::make_shared<chatHistory>(m_archive, key));
}

base::Status removeNativeDir(const std::string &stateDir, const std::string &dir)
{
    std::error_code ec;
    // Both paths are made absolute and normalized first, so ".." segments are resolved before the
    // comparison.
    const fs::path state = fs::absolute(stateDir, ec).lexically_normal();
    if (ec)
        return base::fail(base::Error::system(ec.value(), "state folder"));
    const fs::path target = fs::absolute(dir, ec).lexically_normal();
    if (ec)
        return base::fail(base::Error::system(ec.value(), "session folder"));
    const fs::path relative = target.lexically_relative(state);
    const std::string text = relative.string();
    // With state /s: /s/native-a passes as "native-a"; /s itself gives "." and /s/../x gives
    // "../x", both rejected; a last component without the "native-" prefix is rejected too.
    if (relative.empty() || text == "." || text == ".." || text.rfind("../", 0) == 0
        || target.filename().string().rfind("native-", 0) != 0)
        return base::fail(std::string(kOutsideSessionFolder));
    // Every step below the state folder must be a real folder: a symbolic link on the way could
    // lead the removal anywhere.
    fs::path step = state;
    for (const fs::path &part : relative) {
        step /= part;
        struct stat st
        {
        };
        // lstat does not follow links, so a link on the way shows up as a non-folder and is
        // rejected.
        if (::lstat(step.c_str(), &st) != 0)
            return base::fail(base::Error::fileOperation("lstat", step.string(), errno));
        if (!S_ISDIR(st.st_mode))
            return base::fail(std::string(kOutsideSessionFolder));
    }
    fs::remove_all(target, ec);
    if (ec)
        return base::fail(base::Error::system(ec.value(), "remove " + target.string()));
    return {};
}

} // namespace agent
