// The management commands: the commands of the core protocol that the command table does not
// know itself. Most check their keys, make one call and hand the server's answer back as it is.

#include "internal/desktopcore/account.h"
#include "internal/desktopcore/account_answers.h"
#include "internal/desktopcore/patterns.h"

#include <array>

namespace desktopcore {

using base::json::Value;

namespace {

// The names management accepts, matched exactly by isManagementCommand. Every other command
// returns from its own branch below, so once a command has passed that check, the only one that
// can reach the end of management is credential-remove.
constexpr std::array<std::string_view, 13> kManagementCommands = {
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

// Builds the metrics-refresh body. A device "abc" gives {"ids":["abc"]}, and an empty device gives
// {"ids":[]}.
std::string idsBody(const std::string &device)
{
    std::string body;
    base::json::Writer w(body);
    w.beginObject();
    w.key("ids");
    w.beginArray();
    if (!device.empty())
        w.string(device);
    w.endArray();
    w.endObject();
    return body;
}

} // namespace

// A linear search over the 13 names. Spelling and case must match exactly, so "Usage" is not a
// management command.
bool Account::isManagementCommand(std::string_view command)
{
    return std::find(kManagementCommands.begin(), kManagementCommands.end(), command)
        != kManagementCommands.end();
}

QCoro::Task<base::Result<Value>> Account::management(base::CancellationToken ctx, Request req)
{
    // Clears the request's secrets when the coroutine frame is destroyed. That covers every
    // co_return below, the early refusals included. For profile-change it runs after the password
    // and value have been moved out.
    struct DropSecrets
    {
        Request &request;
        ~DropSecrets() { request.dropSecrets(); }
    } dropSecrets {req};
    const std::string &command = req.command;
    if (!isManagementCommand(command))
        co_return base::fail("INVALID_COMMAND");

    // Signed out, only contact-update is served, and only as a local rename. The value must be
    // empty or equal to the device, and the contact is saved through saveLocalContact with no
    // server request.
    if (!signedIn()) {
        if (command != "contact-update")
            co_return base::fail("AUTH_REQUIRED");
        // A local contact keeps its id: renaming is all there is.
        if (!req.value.empty() && req.value != req.device)
            co_return base::fail("CONTACT_INVALID");
        if (auto saved = saveLocalContact(req.device, req.name, {}, false); !saved)
            co_return base::fail(saved.error());
        co_return Value(true);
    }

    if (command == "usage")
        co_return co_await requestValue(ctx, "GET", "/api/devices/usage");
    if (command == "sessions")
        co_return co_await requestValue(ctx, "GET", "/api/workspace/sessions");
    if (command == "global-sessions")
        co_return co_await requestValue(ctx, "GET", "/api/management/sessions");
    if (command == "workspaces")
        co_return co_await requestValue(ctx, "GET", "/api/workspaces");
    if (command == "session-end" || command == "global-session-end") {
        // The session id is pasted into the request path, so only text that IsSessionId accepts
        // gets that far.
        if (!IsSessionId(req.value))
            co_return base::fail("INVALID_COMMAND");
        // The two commands differ only in the path. session-end posts {} to
        // /api/workspace/sessions/<id>/disconnect, and global-session-end posts it to
        // /api/management/sessions/<id>/disconnect.
        const std::string scope = command == "session-end" ? "workspace" : "management";
        co_return co_await requestValue(ctx, "POST",
            "/api/" + scope + "/sessions/" + req.value + "/disconnect", std::string("{}"));
    }
    if (command == "device-metrics") {
        // Every success and every other failure goes back unchanged. Only the 404 becomes an
        // answer with an empty metrics object and supported false.
        auto answer = co_await requestValue(ctx, "GET", "/api/devices/metrics");
        // A server without device metrics answers 404 with no code of its own.
        if (!answer && IsAPIError(answer.error(), "HTTP_404"))
            co_return Value {{"metrics", Value::object()}, {"supported", false}};
        co_return answer;
    }
    if (command == "device-metrics-refresh") {
        // An empty device is allowed and becomes an empty ids list. A non-empty one must pass
        // IsDeviceId.
        if (!req.device.empty() && !IsDeviceId(req.device))
            co_return base::fail("INVALID_DEVICE");
        co_return co_await requestValue(
            ctx, "POST", "/api/devices/metrics/refresh", idsBody(req.device));
    }
    if (command == "disconnect-own") {
        if (!IsDeviceId(req.device) || !IsSessionId(req.value))
            co_return base::fail("INVALID_COMMAND");
        // The device goes into the path and the session id travels in the body as client_id. Both
        // are checked first.
        std::string body = encodeTexts({{"client_id", req.value}});
        co_return co_await requestValue(
            ctx, "POST", "/api/devices/" + req.device + "/disconnect", std::move(body));
    }
    if (command == "contact-update") {
        // Signed in, the rename goes to the server: device is the new id and value the old one.
        // Both must look like device ids, so here the value cannot be empty as it can when signed
        // out.
        if (!IsDeviceId(req.device) || !IsDeviceId(req.value))
            co_return base::fail("INVALID_DEVICE");
        std::string body
            = encodeTexts({{"id", req.device}, {"old_id", req.value}, {"name", req.name}});
        co_return co_await requestValue(ctx, "PUT", "/api/contacts", std::move(body));
    }
    if (command == "profile-change") {
        co_return co_await ChangeProfile(
            ctx, req.name, std::move(req.password), std::move(req.value));
    }
    if (command == "workspace-select") {
        if (!IsWorkspaceId(req.value))
            co_return base::fail("WORKSPACE_DENIED");
        std::vector<accounts::Workspace> list;
        // The id is taken only if the server's list holds it. A failed listing returns its error,
        // and m_workspace changes only on a match.
        auto listed = co_await request(
            ctx, "GET", "/api/workspaces", std::nullopt, workspaceListReader(list));
        if (!listed)
            co_return base::fail(listed.error());
        for (const accounts::Workspace &w : list) {
            if (w.id == req.value) {
                m_workspace = w.id;
                co_return Value {{"id", w.id}, {"name", w.name}, {"role", w.role}};
            }
        }
        // No listed workspace carries the id. The code is the same as for a malformed id.
        co_return base::fail("WORKSPACE_DENIED");
    }
    // credential-remove
    if (!IsDeviceId(req.device))
        co_return base::fail("INVALID_DEVICE");
    co_return co_await requestValue(ctx, "DELETE", "/api/credentials/" + req.device);
}

} // namespace desktopcore
