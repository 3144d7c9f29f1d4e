#include "internal/desktopcore/request.h"

#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

#include <algorithm>

namespace desktopcore {

void Request::dropSecrets()
{
    base::wipe(password);
    base::wipe(value);
}

base::Result<Request> DecodeRequest(base::json::Value &frame)
{
    const base::Error invalid("invalid desktop request");
    // Room for the whole text from the start, so that growing leaves no copy of a password in
    // freed memory; a request too large to take may still grow.
    std::string text;
    text.reserve(std::min(base::json::EncodedSizeBound(frame), kMaxRequestText + 1));
    base::json::Writer(text).value(frame);
    base::json::WipeStrings(frame);
    struct Wiper
    {
        std::string &text;
        ~Wiper() { base::wipe(text); }
    } wiper {text};
    if (text.size() > kMaxRequestText)
        return base::fail(invalid);

    Request r;
    base::json::RecordReader reader;
    reader.field("id", r.id)
        .field("command", r.command)
        .field("name", r.name)
        .field("password", r.password)
        .field("device", r.device)
        .field("connection", r.connection)
        .field("value", r.value)
        .field("register", r.registerAccount)
        .field("remember", r.remember)
        .field("fps", r.fps)
        .field("message", [&r](simdjson::dom::element e) -> base::Status {
            if (e.is_null())
                return {};
            if (!e.is_object())
                return base::fail("json: field message: wrong type");
            auto v = base::json::ToValue(e);
            if (!v)
                return base::fail(v.error());
            r.message = std::move(*v);
            return {};
        });
    // The parser's copies of the strings are wiped once they are bound.
    if (auto s = base::json::ReadSecretJson(
            text, [&reader](simdjson::dom::element root) { return reader.read(root); });
        !s) {
        r.dropSecrets();
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    }
    if (r.id < 1) {
        r.dropSecrets();
        return base::fail(invalid);
    }
    return r;
}

} // namespace desktopcore
