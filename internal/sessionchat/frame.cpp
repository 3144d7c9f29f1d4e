/*
 * Decode checks size and UTF-8, then parses one leading JSON object into a per-thread document. It
 * reads that object strictly into a Frame through kFrameFields, applies followsRules, and then
 * allows only white space after the object. Encode fills in the protocol, applies the same
 * followsRules and writes through the same field table, so it refuses any frame whose type rules
 * Decode would refuse. Valid and ValidName are the text rules both use.
 */
#include "internal/sessionchat/frame.h"

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/utf8.h"

#include <simdjson.h>

namespace sessionchat {
namespace {

bool validUtf8(std::string_view text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

namespace json = base::json;

// Only a plain non-negative integer literal is a cursor or a message number.
struct Count
{
    static void write(json::Writer &writer, std::string_view name, std::uint64_t number)
    {
        writer.field(name, number);
    }
    static base::Status read(std::string_view name, simdjson::dom::element e, std::uint64_t &out);
};

// Accepts only integer literals. A non-negative one may come as INT64 or UINT64; -1 lands in INT64
// and is refused; 1.0, 1.5 and 1e2 come as doubles and hit the default.
base::Status Count::read(std::string_view name, simdjson::dom::element e, std::uint64_t &out)
{
    switch (e.type()) {
    case simdjson::dom::element_type::UINT64:
        out = e.get_uint64().value_unsafe();
        return {};
    case simdjson::dom::element_type::INT64: {
        const std::int64_t value = e.get_int64().value_unsafe();
        if (value < 0)
            break;
        out = static_cast<std::uint64_t>(value);
        return {};
    }
    default:
        break;
    }
    return json::wrongType(name);
}

bool followsRules(const Frame &f)
{
    // The protocol must match exactly, and numbers above 2^53 - 1 fail whatever the type.
    if (f.protocol != kProtocol || f.before > kMaxNumber || f.number > kMaxNumber)
        return false;
    // Which keys besides protocol and type a type may fill.
    bool text = false, name = false, before = false, number = false, from = false, more = false;
    // Each flag marks a key the type may fill. The closing check then requires the empty value in
    // every key not marked, so a hello with text "x" fails.
    const std::string_view type = f.type;
    if (type == "hello" || type == "ready" || type == "clear-ready" || type == "open"
        || type == "history-unavailable" || type == "clear" || type == "cleared"
        || type == "clear-failed") {
    } else if (type == "identity") {
        if (!ValidName(f.name))
            return false;
        name = true;
    } else if (type == "message") {
        if (!Valid(f.text))
            return false;
        text = true;
    } else if (type == "history" || type == "history-start") {
        before = true;
    } else if (type == "history-item") {
        // Only history-item requires a number, from 1 up, and a sender of owner or remote;
        // history-end's number and more may stay empty.
        if (f.number < 1 || (f.from != kOwner && f.from != kRemote) || !Valid(f.text))
            return false;
        number = from = text = true;
    } else if (type == "history-end") {
        number = more = true;
    } else {
        return false;
    }
    return (text || f.text.empty()) && (name || f.name.empty()) && (before || f.before == 0)
        && (number || f.number == 0) && (from || f.from.empty()) && (more || !f.more);
}

// Field order is the written key order. kOmitEmpty leaves out the empty values that followsRules
// treats as absent, and Count handles the two numbers.
constexpr auto kFrameFields = std::tuple {json::Field {"protocol", &Frame::protocol},
    json::Field {"type", &Frame::type}, json::Field {"text", &Frame::text, json::kOmitEmpty},
    json::Field {"name", &Frame::name, json::kOmitEmpty},
    json::Field {"before", &Frame::before, json::kOmitEmpty, Count {}},
    json::Field {"number", &Frame::number, json::kOmitEmpty, Count {}},
    json::Field {"from", &Frame::from, json::kOmitEmpty},
    json::Field {"more", &Frame::more, json::kOmitEmpty}};

std::string write(const Frame &f)
{
    std::string out;
    json::Writer w(out);
    json::WriteObject(w, f, kFrameFields);
    return out;
}

// Reused per thread: the parser keeps its buffers from one frame to the next.
base::json::Document &threadDocument()
{
    thread_local base::json::Document doc;
    return doc;
}

} // namespace

bool Valid(std::string_view text)
{
    // Length is counted in bytes.
    if (text.empty() || text.size() > kMaxTextBytes || !validUtf8(text)
        || text.find('\0') != std::string_view::npos) {
        return false;
    }
    // Valid UTF-8 by now: the text is blank when white space runs to its end.
    return base::LeadingWhiteSpace(text) < text.size();
}

bool ValidName(std::string_view name)
{
    // The set is built with length 3 so that NUL belongs to it; a plain literal would end before
    // it.
    return !name.empty() && name.size() <= kMaxNameBytes && validUtf8(name)
        && name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Result<Frame> Decode(std::string_view text)
{
    // Checked before parsing; bad UTF-8 shares the oversized error.
    if (text.size() > kMaxFrameBytes || !validUtf8(text))
        return base::fail("oversized chat frame");
    const base::Error invalid("invalid chat frame");

    base::json::Document &doc = threadDocument();
    const auto parsed = base::json::ParseLeadingObject(doc, text);
    if (!parsed)
        return base::fail(base::Error::wrap(invalid.text(), parsed.error()));
    const std::size_t end = *parsed;

    Frame f;
    if (auto s = json::ReadStrictObject(doc.root(), f, kFrameFields); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    if (!followsRules(f))
        return base::fail(invalid);
    // Checked last, so an object that breaks the rules reports invalid even when trailing data
    // follows.
    if (!base::json::OnlySpaceFrom(text, end))
        return base::fail("trailing chat data");
    return f;
}

base::Result<std::string> Encode(std::string_view type, std::string_view text)
{
    Frame f;
    f.type = std::string(type);
    f.text = std::string(text);
    return Encode(std::move(f));
}

base::Result<std::string> Encode(Frame frame)
{
    // A protocol that is already set is kept, and it must then pass the rules.
    if (frame.protocol.empty())
        frame.protocol = std::string(kProtocol);
    if (!followsRules(frame))
        return base::fail("invalid chat frame");
    return write(frame);
}

} // namespace sessionchat
