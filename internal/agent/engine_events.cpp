/*
 * Turns one body the native engine wrote into an EngineEvent. The padded buffer is parsed into the
 * caller's reusable document, and one pass over the object collects the type, errorCode, state and
 * data fields. The type then picks the kind. Unknown types, and known ones whose fields don't fit,
 * give Kind::Ignored rather than an error.
 */
#include "internal/agent/engine_events.h"

namespace agent {
namespace {

constexpr std::size_t kMaxErrorCode = 64;

// Accepts 1 to 64 characters, each a capital A to Z or an underscore. For example, "TEST_FAULT"
// passes, while "bad code" and a 65-character code fail.
bool isErrorCode(std::string_view code)
{
    if (code.empty() || code.size() > kMaxErrorCode)
        return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || c == '_'))
            return false;
    }
    return true;
}

} // namespace

base::Result<EngineEvent> DecodeEngineEvent(base::json::Document &doc, const base::NativeBody &body)
{
    if (auto s = doc.parsePadded(body.buffer); !s)
        return base::fail(s.error());
    EngineEvent event;
    if (doc.root().is_null())
        return event; // an empty message
    simdjson::dom::object object;
    if (doc.root().get(object) != simdjson::SUCCESS)
        return base::fail("json: not an object");

    std::string_view type, errorCode, state, data;
    bool codeIsText = false, dataIsText = false;
    for (const auto field : object) {
        std::string_view text;
        // A non-string value still reaches the key checks, so its key overwrites any earlier
        // match. For errorCode and data, the flag rather than the text records that the value was
        // no string.
        const bool isText = field.value.get(text) == simdjson::SUCCESS;
        if (base::json::KeyEquals(field.key, "type")) {
            type = isText ? text : std::string_view();
        } else if (base::json::KeyEquals(field.key, "errorCode")) {
            errorCode = text;
            codeIsText = isText;
        } else if (base::json::KeyEquals(field.key, "state")) {
            state = isText ? text : std::string_view();
        } else if (base::json::KeyEquals(field.key, "data")) {
            data = text;
            dataIsText = isText;
        }
    }

    if (type == "error" || type == "policyError") {
        event.kind = EngineEvent::Kind::Failed;
        // A missing, non-string or invalid code leaves a trailing space, giving "native error ".
        event.text = "native " + std::string(type) + " "
            + std::string(codeIsText && isErrorCode(errorCode) ? errorCode : std::string_view());
    } else if (type == "clientConnected" || (type == "hostStateChanged" && state == "CONNECTED")) {
        event.kind = EngineEvent::Kind::Connected;
    } else if (type == "skillMessage" && dataIsText) {
        event.kind = EngineEvent::Kind::PeerText;
        event.text = std::string(data);
    }
    return event;
}

} // namespace agent
