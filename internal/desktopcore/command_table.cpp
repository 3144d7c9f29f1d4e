#include "internal/desktopcore/command_table.h"

#include "internal/base/base64.h"
#include "internal/base/secure_bytes.h"

#include <array>
#include <charconv>

namespace desktopcore {

using base::json::Value;
using Outcome = base::Result<Value>;

namespace {

// Commands routed here whose serving feature is not part of this build yet.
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
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

constexpr std::array kManagementCommands = {
    "usage",
    "sessions",
    "global-sessions",
    "workspaces",
    "device-metrics",
    "session-end",
    "global-session-end",
    "device-metrics-refresh",
    "disconnect-own",
    "contact-update",
    "profile-change",
    "workspace-select",
    "credential-remove",
};

} // namespace

std::shared_ptr<ControllerSession> SessionTable::find(const std::string &id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

void SessionTable::insert(const std::string &id, std::shared_ptr<ControllerSession> session)
{
    std::lock_guard lock(m_mutex);
    m_sessions[id] = std::move(session);
}

bool SessionTable::endAndRemove(const std::string &id)
{
    std::shared_ptr<ControllerSession> session;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return false;
        session = std::move(it->second);
        m_sessions.erase(it);
    }
    session->end();
    return true;
}

void SessionTable::endAll()
{
    std::lock_guard lock(m_mutex);
    for (auto &[id, session] : m_sessions)
        session->end();
    m_sessions.clear();
}

void SessionTable::removeEnded()
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions, [](const auto &entry) { return entry.second->ended(); });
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

CommandTable::CommandTable(CoreState &state)
    : m_state(state)
{ }

bool CommandTable::isManagementCommand(const std::string &command)
{
    for (const char *name : kManagementCommands) {
        if (command == name)
            return true;
    }
    return false;
}

Outcome CommandTable::dispatchInline(const Request &request)
{
    if (request.command == "native") {
        auto session = m_state.sessions.find(request.connection);
        if (!session)
            return failWith("SESSION_CLOSED");
        // The answer is true also when the engine refuses the message; the session reports
        // such failures through its own events.
        (void)session->command(request.message.value_or(Value::object()));
        return Value(true);
    }
    if (request.command == "disconnect") {
        m_state.sessions.endAndRemove(request.connection);
        return Value(true);
    }
    return failWith("INVALID_COMMAND");
}

Outcome CommandTable::connect(const Request &)
{
    m_state.sessions.removeEnded();
    if (m_state.sessions.size() >= kMaxSessions)
        return failWith("SESSION_LIMIT");
    return notServed();
}

Outcome CommandTable::presence(const Request &request)
{
    auto ids = base::json::Parse(request.value);
    if (!ids || !(ids->is_array() || ids->is_null()))
        return failWith("INVALID_DEVICE");
    if (ids->is_array()) {
        if (ids->size() > 100)
            return failWith("INVALID_DEVICE");
        for (const Value &id : *ids) {
            if (!id.is_string())
                return failWith("INVALID_DEVICE");
        }
    }
    return notServed();
}

Outcome CommandTable::management(const Request &request)
{
    if (!isManagementCommand(request.command))
        return failWith("INVALID_COMMAND");
    return notServed();
}

QCoro::Task<Outcome> CommandTable::dispatch(const Request &request)
{
    const std::string &command = request.command;
    if (isInline(command))
        co_return dispatchInline(request);
    if (command == "connect")
        co_return connect(request);
    if (command == "presence")
        co_return presence(request);
    if (command == "update-download") {
        std::int64_t build = 0;
        if (!request.value.empty() && (!parseDecimal(request.value, build) || build < 1))
            co_return failWith("INVALID_COMMAND");
        co_return notServed();
    }
    if (command == "update-launch") {
        std::int64_t pid = 0;
        if (!parseDecimal(request.value, pid))
            co_return failWith("INVALID_COMMAND");
        co_return notServed();
    }
    if (command == "diagnostics-seal") {
        if (request.value.size() > 524288)
            co_return failWith("INVALID_COMMAND");
        auto decoded = base::Base64Decode(request.value);
        if (!decoded)
            co_return failWith("INVALID_COMMAND");
        base::wipe(*decoded);
        co_return notServed();
    }
    if (command == "diagnostics-upload") {
        if (!base::Base64Decode(request.value))
            co_return failWith("INVALID_DIAGNOSTIC");
        co_return notServed();
    }
    static constexpr std::array kRouted = {
        "login",
        "logout",
        "account-restore",
        "account-refresh",
        "contacts",
        "contact-save",
        "contact-delete",
        "lookup-device",
        "host-status",
        "host-action",
        "attach-owner",
        "update-check",
        "update-versions",
    };
    for (const char *name : kRouted) {
        if (command == name)
            co_return notServed();
    }
    co_return management(request);
}

} // namespace desktopcore
