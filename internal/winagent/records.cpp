/*
 * Encodes and decodes the control socket's status, request and reply as JSON within
 * kMaxMessageBytes. One field table maps Status members to keys and serves both writeStatus and
 * the reply reader, so both sides name the fields alike. Encoders reserve room up front and wipe a
 * buffer they drop, and decoders refuse over-long input before parsing. The request reader is
 * hand-written so it can refuse repeated keys; the reply reader uses the generic record reader.
 */
#include "internal/winagent/records.h"

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

namespace winagent {

// Wipes the random password before its storage is freed.
Status::~Status()
{
    base::wipe(randomPassword);
}

Request::~Request()
{
    base::wipe(password);
}

namespace {

// Keys in the order of the record's members.
constexpr auto kStatusFields = std::tuple {
    base::json::Field {"build", &Status::build, base::json::kOmitEmpty},
    base::json::Field {"update_supported", &Status::updateSupported},
    base::json::Field {"update_visibility_supported", &Status::updateVisibilitySupported},
    base::json::Field {"update_reconnect_supported", &Status::updateReconnectSupported},
    base::json::Field {"update_state", &Status::updateState, base::json::kOmitEmpty},
    base::json::Field {"version", &Status::version, base::json::kOmitEmpty},
    base::json::Field {"autostart", &Status::autostart},
    base::json::Field {"name", &Status::name, base::json::kOmitEmpty},
    base::json::Field {"random_password", &Status::randomPassword, base::json::kOmitEmpty},
    base::json::Field {"password_mode", &Status::passwordMode, base::json::kOmitEmpty},
    base::json::Field {"has_permanent_password", &Status::hasPermanentPassword},
    base::json::Field {"password_modes_supported", &Status::passwordModesSupported},
    base::json::Field {"id", &Status::id},
    base::json::Field {"server", &Status::server},
    base::json::Field {"state", &Status::state},
    base::json::Field {"online", &Status::online},
    base::json::Field {"connected", &Status::connected},
    base::json::Field {"pointer_supported", &Status::pointerSupported},
    base::json::Field {"pointer_remote_blocked", &Status::pointerRemoteBlocked},
    base::json::Field {"paused", &Status::paused},
    base::json::Field {"service", &Status::service},
    base::json::Field {"manage", &Status::manage},
    base::json::Field {"chat_url", &Status::chatUrl, base::json::kOmitEmpty},
    base::json::Field {"chat_count", &Status::chatCount, base::json::kOmitEmpty},
};

} // namespace

void writeStatus(std::string &out, const Status &s)
{
    base::json::Writer w(out);
    // Writes the keys of kStatusFields in table order, leaving out kOmitEmpty ones whose value is
    // empty or 0.
    base::json::WriteObject(w, s, kStatusFields);
}

std::string encodeStatus(const Status &status)
{
    std::string out;
    // Twice the message limit is reserved, so a status up to that size is built without regrowing.
    out.reserve(2 * kMaxMessageBytes);
    writeStatus(out, status);
    return out;
}

base::Result<std::string> encodeRequest(std::string_view command, std::string_view password)
{
    // Escapes only lengthen the text: what is over the limit raw never fits.
    if (command.size() + password.size() > kMaxMessageBytes)
        return base::fail(kRequestTooLargeText);
    // Room for the worst escaping up front, so no grown-out copy of the password is left behind.
    std::string out;
    out.reserve(64 + 6 * (command.size() + password.size()));
    base::json::Writer w(out);
    w.beginObject();
    w.field("command", command);
    w.field("password", password, true);
    w.endObject();
    // Escaping can push a request that passed the raw check over the limit; the text is wiped
    // before failing because it holds the password.
    if (out.size() > kMaxMessageBytes) {
        base::wipe(out);
        return base::fail(kRequestTooLargeText);
    }
    return out;
}

std::string encodeResponse(const Response &response)
{
    std::string out;
    out.reserve(3 * kMaxMessageBytes);
    base::json::Writer w(out);
    w.beginObject();
    // The status is built in its own buffer, copied in raw and then wiped, since it may hold the
    // random password.
    std::string status;
    status.reserve(2 * kMaxMessageBytes);
    writeStatus(status, response.status);
    w.key("status");
    w.raw(status);
    base::wipe(status);
    w.field("error", response.error, true);
    w.endObject();
    // An oversized reply is wiped and replaced by one with a default status and the short error
    // text, which fits, so the recursion stops after one step.
    if (out.size() > kMaxMessageBytes) {
        base::wipe(out);
        Response tooLarge;
        tooLarge.error = kReplyTooLargeText;
        return encodeResponse(tooLarge);
    }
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
            // std::exchange returns the old flag, so a second command key fails even when the
            // first was null.
            if (std::exchange(command, true))
                return base::fail("json: repeated field command");
            target = &request.command;
        } else if (key == "password") {
            if (std::exchange(password, true))
                return base::fail("json: repeated field password");
            target = &request.password;
        } else {
            // Unknown keys are skipped without checking their type.
            continue;
        }
        // A null value leaves the target as it was but still counts as seen.
        if (field.value.is_null())
            continue;
        std::string_view text;
        if (field.value.get(text) != simdjson::SUCCESS)
            return base::fail("json: field " + std::string(key) + ": wrong type");
        // The text is copied out of the parse buffer.
        target->assign(text);
    }
    return {};
}

base::Status bindResponse(simdjson::dom::element root, Response &response)
{
    base::json::RecordReader status;
    // The table that writes Status also reads it, nested under the status key.
    base::json::BindFields(status, response.status, kStatusFields);
    base::json::RecordReader reply;
    reply.field("status", [&status](simdjson::dom::element value) { return status.read(value); })
        .field("error", response.error);
    return reply.read(root);
}

} // namespace

base::Status decodeRequest(std::string_view message, Request &request)
{
    // The size is refused before any parsing.
    if (message.size() > kMaxMessageBytes)
        return base::fail("json: too large");
    return base::json::ReadSecretJson(
        message, [&request](simdjson::dom::element root) { return bindRequest(root, request); });
}

base::Result<Response> decodeResponse(std::string_view message)
{
    if (message.size() > kMaxMessageBytes)
        return base::fail("json: too large");
    // Built locally and returned only on success, so a caller never sees a half-filled reply.
    Response response;
    if (auto ok = base::json::ReadSecretJson(message,
            [&response](simdjson::dom::element root) { return bindResponse(root, response); });
        !ok)
        return base::fail(ok.error());
    return response;
}

} // namespace winagent
