#include "internal/winagent/records.h"

#include "internal/base/json.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

namespace winagent {

Status::~Status()
{
    base::wipe(randomPassword);
}

Request::~Request()
{
    base::wipe(password);
}

void writeStatus(std::string &out, const Status &s)
{
    base::json::Writer w(out);
    w.beginObject();
    w.field("build", s.build, true);
    w.field("update_supported", s.updateSupported);
    w.field("update_visibility_supported", s.updateVisibilitySupported);
    w.field("update_reconnect_supported", s.updateReconnectSupported);
    w.field("update_state", s.updateState, true);
    w.field("version", s.version, true);
    w.field("autostart", s.autostart);
    w.field("name", s.name, true);
    w.field("random_password", s.randomPassword, true);
    w.field("password_mode", s.passwordMode, true);
    w.field("has_permanent_password", s.hasPermanentPassword);
    w.field("password_modes_supported", s.passwordModesSupported);
    w.field("id", s.id);
    w.field("server", s.server);
    w.field("state", s.state);
    w.field("online", s.online);
    w.field("connected", s.connected);
    w.field("pointer_supported", s.pointerSupported);
    w.field("pointer_remote_blocked", s.pointerRemoteBlocked);
    w.field("paused", s.paused);
    w.field("service", s.service);
    w.field("manage", s.manage);
    w.field("chat_url", s.chatUrl, true);
    w.field("chat_count", s.chatCount, true);
    w.endObject();
}

std::string encodeStatus(const Status &status)
{
    std::string out;
    out.reserve(2 * kMaxMessageBytes);
    writeStatus(out, status);
    return out;
}

std::string encodeRequest(std::string_view command, std::string_view password)
{
    // Room for the worst escaping up front, so no grown-out copy of the password is left behind.
    std::string out;
    out.reserve(64 + 6 * (command.size() + password.size()));
    base::json::Writer w(out);
    w.beginObject();
    w.field("command", command);
    w.field("password", password, true);
    w.endObject();
    return out;
}

std::string encodeResponse(const Response &response)
{
    std::string out;
    out.reserve(3 * kMaxMessageBytes);
    base::json::Writer w(out);
    w.beginObject();
    std::string status;
    status.reserve(2 * kMaxMessageBytes);
    writeStatus(status, response.status);
    w.key("status");
    w.raw(status);
    base::wipe(status);
    w.field("error", response.error, true);
    w.endObject();
    return out;
}

namespace {

base::Status bindRequest(simdjson::dom::element root, Request &request)
{
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS)
        return base::fail("json: not an object");
    bool command = false;
    bool password = false;
    for (auto field : object) {
        const std::string_view key = field.key;
        std::string *target = nullptr;
        if (key == "command") {
            if (std::exchange(command, true))
                return base::fail("json: repeated field command");
            target = &request.command;
        } else if (key == "password") {
            if (std::exchange(password, true))
                return base::fail("json: repeated field password");
            target = &request.password;
        } else {
            continue;
        }
        if (field.value.is_null())
            continue;
        std::string_view text;
        if (field.value.get(text) != simdjson::SUCCESS)
            return base::fail("json: field " + std::string(key) + ": wrong type");
        target->assign(text);
    }
    return {};
}

base::Status bindResponse(simdjson::dom::element root, Response &response)
{
    Status &s = response.status;
    base::json::RecordReader status;
    status.field("build", s.build)
        .field("update_supported", s.updateSupported)
        .field("update_visibility_supported", s.updateVisibilitySupported)
        .field("update_reconnect_supported", s.updateReconnectSupported)
        .field("update_state", s.updateState)
        .field("version", s.version)
        .field("autostart", s.autostart)
        .field("name", s.name)
        .field("random_password", s.randomPassword)
        .field("password_mode", s.passwordMode)
        .field("has_permanent_password", s.hasPermanentPassword)
        .field("password_modes_supported", s.passwordModesSupported)
        .field("id", s.id)
        .field("server", s.server)
        .field("state", s.state)
        .field("online", s.online)
        .field("connected", s.connected)
        .field("pointer_supported", s.pointerSupported)
        .field("pointer_remote_blocked", s.pointerRemoteBlocked)
        .field("paused", s.paused)
        .field("service", s.service)
        .field("manage", s.manage)
        .field("chat_url", s.chatUrl)
        .field("chat_count", [&s](simdjson::dom::element value) -> base::Status {
            std::uint64_t count = 0;
            if (value.get(count) == simdjson::SUCCESS) {
                s.chatCount = count;
                return {};
            }
            double number = 0;
            if (value.get(number) != simdjson::SUCCESS || number < 0 || number > 1.8e19
                || number != static_cast<double>(static_cast<std::uint64_t>(number)))
                return base::fail("json: field chat_count: wrong type");
            s.chatCount = static_cast<std::uint64_t>(number);
            return {};
        });
    base::json::RecordReader reply;
    reply.field("status", [&status](simdjson::dom::element value) { return status.read(value); })
        .field("error", response.error);
    return reply.read(root);
}

} // namespace

base::Status decodeRequest(std::string_view message, Request &request)
{
    if (message.size() > kMaxMessageBytes)
        return base::fail("json: too large");
    return base::json::ReadSecretJson(
        message, [&request](simdjson::dom::element root) { return bindRequest(root, request); });
}

base::Result<Response> decodeResponse(std::string_view message)
{
    if (message.size() > kMaxMessageBytes)
        return base::fail("json: too large");
    Response response;
    if (auto ok = base::json::ReadSecretJson(message,
            [&response](simdjson::dom::element root) { return bindResponse(root, response); });
        !ok)
        return base::fail(ok.error());
    return response;
}

} // namespace winagent
