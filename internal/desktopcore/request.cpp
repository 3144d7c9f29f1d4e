/*
 * Turns a decoded JSON frame into a Request by encoding it again, checking and reparsing that
 * text, and binding known keys with a RecordReader. A scope guard wipes the encoded copy on every
 * return path, and the secret fields are dropped on any failure once binding has begun.
 */
#include "internal/desktopcore/request.h"

#include "internal/base/secure_bytes.h"

namespace desktopcore {

void Request::dropSecrets()
{
    base::wipe(password);
    base::wipe(value);
}

base::Result<Request> DecodeRequest(const base::json::Value &frame)
{
    const base::Error invalid("invalid desktop request");
    std::string text = base::json::Encode(frame);
    // The re-encoded text can hold the password, so this guard wipes it on every return below,
    // including the size and parse failures that happen before any binding.
    struct Wiper
    {
        std::string &text;
        ~Wiper() { base::wipe(text); }
    } wiper {text};
    if (text.size() > kMaxRequestText)
        return base::fail(invalid);

    base::json::Document doc;
    if (!doc.parse(text))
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
    if (auto s = reader.read(doc.root()); !s) {
        // Binding can fill password or value before a later field fails, so both are wiped before
        // r is thrown away.
        r.dropSecrets();
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    }
    // A frame without an id keeps the default 0, so this check refuses it as well.
    if (r.id < 1) {
        r.dropSecrets();
        return base::fail(invalid);
    }
    return r;
}

bool carriesHostPassword(const Request &request)
{
    return request.command == "host-action"
        && (request.name == "password" || request.name == "password-mode"
            || request.name == "password-random" || request.name == "password-remove");
}

} // namespace desktopcore
