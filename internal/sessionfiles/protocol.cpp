/*
 * Maps the protocol records to and from JSON through constant field tables, one per record, that
 * the base JSON reader and writer walk to bind each key to a member with its options. Decode and
 * DecodeResponse parse into one document per thread and read strictly from it into a record. The
 * encoders write through the same tables, so a field in a table is both read and written.
 * validPath and its device-name helper decide which location-relative paths are accepted.
 */
#include "internal/sessionfiles/protocol.h"

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"

#include <simdjson.h>

#include <array>
#include <cctype>

namespace sessionfiles {
namespace {

// 1 << 20 is 1,048,576 bytes, sixteen times the request cap.
constexpr std::size_t kMaxResponseBytes = 1 << 20;

namespace json = base::json;

// Only hidden is dropped when false; the other keys are written even as false or zero.
constexpr auto kEntryFields
    = std::tuple {json::Field {"name", &Entry::name}, json::Field {"directory", &Entry::directory},
        json::Field {"size", &Entry::size}, json::Field {"modified", &Entry::modified},
        json::Field {"hidden", &Entry::hidden, json::kOmitEmpty}};

// A location's path stays on the host.
constexpr auto kLocationFields = std::tuple {json::Field {"id", &Location::id},
    json::Field {"kind", &Location::kind}, json::Field {"name", &Location::name}};

// With no option here, each clipboard item is written in full, even when directory is false and
// size is zero.
constexpr auto kClipboardFileFields
    = std::tuple {json::Field {"location", &ClipboardFile::location},
        json::Field {"path", &ClipboardFile::path}, json::Field {"name", &ClipboardFile::name},
        json::Field {"directory", &ClipboardFile::directory},
        json::Field {"size", &ClipboardFile::size}};

// A request and its answer: empty members are left out, except those that say what the frame
// is. A list in the response refuses unknown keys in its items and takes a null item as empty.
constexpr auto kRequestFields
    = std::tuple {json::Field {"protocol", &Request::protocol}, json::Field {"id", &Request::id},
        json::Field {"op", &Request::op}, json::Field {"path", &Request::path, json::kOmitEmpty},
        json::Field {"offset", &Request::offset, json::kOmitEmpty},
        json::Field {"size", &Request::size, json::kOmitEmpty},
        json::Field {"data", &Request::data, json::kOmitEmpty, json::Base64 {}},
        json::Field {"expected", &Request::expected, json::kOmitEmpty},
        json::Field {"target", &Request::target, json::kOmitEmpty},
        json::Field {"paths", &Request::paths, json::kOmitEmpty, json::Texts {}},
        json::Field {"overwrite", &Request::overwrite, json::kOmitEmpty}};

constexpr unsigned kListItems = json::kStrictItems | json::kNullItems;

constexpr auto kResponseFields = std::tuple {json::Field {"protocol", &Response::protocol},
    json::Field {"id", &Response::id}, json::Field {"ok", &Response::ok},
    json::Field {"error", &Response::error, json::kOmitEmpty},
    json::Field {"path", &Response::path, json::kOmitEmpty},
    json::Field {"entries", &Response::entries, json::kOmitEmpty,
        json::Objects<kEntryFields, kListItems> {}},
    json::Field {"truncated", &Response::truncated, json::kOmitEmpty},
    json::Field {"data", &Response::data, json::kOmitEmpty, json::Base64 {}},
    json::Field {"size", &Response::size, json::kOmitEmpty},
    json::Field {"chunk", &Response::chunk, json::kOmitEmpty},
    json::Field {"platform", &Response::platform, json::kOmitEmpty},
    json::Field {"features", &Response::features, json::kOmitEmpty, json::Texts {}},
    json::Field {"next", &Response::next, json::kOmitEmpty},
    json::Field {"locations", &Response::locations, json::kOmitEmpty,
        json::Objects<kLocationFields, kListItems> {}},
    json::Field {"root", &Response::root, json::kOmitEmpty},
    json::Field {"location", &Response::location, json::kOmitEmpty},
    json::Field {"clipboard", &Response::clipboard, json::kOmitEmpty,
        json::Objects<kClipboardFileFields, kListItems> {}}};

// Reused per thread: the parser keeps its buffers from one frame to the next.
base::json::Document &threadDocument()
{
    // thread_local gives each thread its own parser, so decodes on different threads share no
    // buffers. On one thread each parse replaces the last, so the decoders read every value into
    // an owned record before returning.
    thread_local base::json::Document doc;
    return doc;
}

// Takes the stem before the first dot, or the whole element when there is none, and upper-cases it
// in ASCII. It matches the four fixed names, or COM or LPT followed by one digit 1 to 9. So
// "lpt9.log" gives LPT9 and is reserved, while "COM0" and "CONSOLE" are not.
bool reservedDeviceName(std::string_view element)
{
    const std::size_t dot = element.find('.');
    const std::string_view stem = element.substr(0, dot);
    std::string upper;
    for (char c : stem)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CON" || upper == "NUL" || upper == "PRN" || upper == "AUX")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))
        && upper[3] >= '1' && upper[3] <= '9';
}

} // namespace

bool validUtf8(std::string_view text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

// The size and UTF-8 checks come first, so an oversized or malformed frame is never parsed. The
// trailing-data check comes last, so {"protocol":"zr-files-v1","id":0} {} reports "invalid frame"
// for its id rather than "trailing data".
base::Result<Request> Decode(std::string_view text)
{
    // Each parse or binding failure is wrapped under this text, so callers see "invalid frame"
    // whatever the inner cause.
    const base::Error invalid("invalid frame");
    if (text.size() > kMaxRequestBytes || !validUtf8(text))
        return base::fail(invalid);

    base::json::Document &doc = threadDocument();
    // Yields the offset just past the leading object, kept for the trailing check.
    const auto parsed = base::json::ParseLeadingObject(doc, text);
    if (!parsed)
        return base::fail(base::Error::wrap(invalid.text(), parsed.error()));
    const std::size_t end = *parsed;

    Request r;
    if (auto s = json::ReadStrictObject(doc.root(), r, kRequestFields); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    // The protocol value must match exactly, and the id must lie in 1 to 1,000,000,000.
    if (r.protocol != kProtocol || r.id < 1 || r.id > kMaxRequestId)
        return base::fail(invalid);

    if (!base::json::OnlySpaceFrom(text, end))
        return base::fail("trailing data");
    return r;
}

std::string EncodeRequest(const Request &r)
{
    std::string out;
    base::json::Writer w(out);
    json::WriteObject(w, r, kRequestFields);
    return out;
}

void AppendEntry(std::string &out, const Entry &e)
{
    base::json::Writer w(out);
    json::WriteObject(w, e, kEntryFields);
}

std::string EncodeResponse(const Response &r)
{
    std::string out;
    // Base64 turns every 3 bytes into 4, so 3000 data bytes reserve 256 + 4000.
    out.reserve(256 + r.data.size() * 4 / 3);
    base::json::Writer w(out);
    json::WriteObject(w, r, kResponseFields);
    return out;
}

base::Result<Response> DecodeResponse(std::string_view text)
{
    const base::Error invalid("invalid response");
    base::json::Document &doc = threadDocument();
    if (auto s = doc.parse(text, kMaxResponseBytes); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));

    Response r;
    // Response's protocol defaults to kProtocol. Clearing it makes a frame without the key fail
    // the check below instead of passing on the default.
    r.protocol.clear();
    if (auto s = json::ReadStrictObject(doc.root(), r, kResponseFields); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    if (r.protocol != kProtocol)
        return base::fail(invalid);
    return r;
}

bool validPath(std::string_view text)
{
    if (text.empty() || text.size() > 1024 || !validUtf8(text))
        return false;
    // The whole text "." names the location itself and skips the element rules, which refuse a "."
    // element.
    if (text == ".")
        return true;
    if (text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos)
        return false;
    // Refuses C0 controls below 0x20, DEL and the C1 controls, which the UTF-8 check passes as
    // valid two-byte forms.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view element = text.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty element catches a leading, trailing or doubled slash: "a/" splits into "a" and
        // "".
        if (element.empty() || element == "." || element == "..")
            return false;
        if (element.back() == '.' || element.back() == ' ')
            return false;
        if (reservedDeviceName(element))
            return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return true;
}

bool hiddenEntry(std::string_view name)
{
    return !name.empty() && name.front() == '.';
}

} // namespace sessionfiles
