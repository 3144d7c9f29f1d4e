#include "internal/sessionfiles/protocol.h"

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"

#include <simdjson.h>

#include <array>
#include <cctype>

namespace sessionfiles {
namespace {

constexpr std::size_t kMaxResponseBytes = 1 << 20;

base::Status bindBytes(simdjson::dom::element e, std::string &out, std::string_view name)
{
    std::string_view text;
    if (e.get(text))
        return base::fail("json: field " + std::string(name) + ": wrong type");
    auto bytes = base::Base64Decode(text);
    if (!bytes)
        return base::fail("json: field " + std::string(name) + ": invalid base64");
    out = std::move(*bytes);
    return {};
}

base::Status bindTexts(
    simdjson::dom::element e, std::vector<std::string> &out, std::string_view name)
{
    simdjson::dom::array array;
    if (e.get(array))
        return base::fail("json: field " + std::string(name) + ": wrong type");
    out.clear();
    for (const simdjson::dom::element item : array) {
        if (item.is_null()) {
            out.emplace_back();
            continue;
        }
        std::string_view text;
        if (item.get(text))
            return base::fail("json: field " + std::string(name) + ": wrong type");
        out.emplace_back(text);
    }
    return {};
}

template<class T, class Fn>
base::Status bindList(simdjson::dom::element e, std::vector<T> &out, Fn bindItem)
{
    simdjson::dom::array array;
    if (e.get(array))
        return base::fail("json: wrong type");
    out.clear();
    for (const simdjson::dom::element item : array) {
        T value;
        if (!item.is_null()) {
            if (auto s = bindItem(item, value); !s)
                return s;
        }
        out.push_back(std::move(value));
    }
    return {};
}

namespace json = base::json;

constexpr auto kEntryFields
    = std::tuple {json::Field {"name", &Entry::name}, json::Field {"directory", &Entry::directory},
        json::Field {"size", &Entry::size}, json::Field {"modified", &Entry::modified},
        json::Field {"hidden", &Entry::hidden, json::kOmitEmpty}};

// A location's path stays on the host.
constexpr auto kLocationFields = std::tuple {json::Field {"id", &Location::id},
    json::Field {"kind", &Location::kind}, json::Field {"name", &Location::name}};

constexpr auto kClipboardFileFields
    = std::tuple {json::Field {"location", &ClipboardFile::location},
        json::Field {"path", &ClipboardFile::path}, json::Field {"name", &ClipboardFile::name},
        json::Field {"directory", &ClipboardFile::directory},
        json::Field {"size", &ClipboardFile::size}};

// Items of a list in the response: unknown keys are refused.
template<class Record, class... Members>
base::Status readStrict(simdjson::dom::element item, Record &out,
    const std::tuple<json::Field<Record, Members>...> &fields)
{
    json::RecordReader reader;
    reader.strict();
    json::BindFields(reader, out, fields);
    return reader.read(item);
}

// Reused per thread: the parser keeps its buffers from one frame to the next.
base::json::Document &threadDocument()
{
    thread_local base::json::Document doc;
    return doc;
}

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

base::Result<Request> Decode(std::string_view text)
{
    const base::Error invalid("invalid frame");
    if (text.size() > kMaxRequestBytes || !validUtf8(text))
        return base::fail(invalid);

    base::json::Document &doc = threadDocument();
    const auto parsed = base::json::ParseLeadingObject(doc, text);
    if (!parsed)
        return base::fail(base::Error::wrap(invalid.text(), parsed.error()));
    const std::size_t end = *parsed;

    Request r;
    base::json::RecordReader reader;
    reader.strict()
        .field("protocol", r.protocol)
        .field("id", r.id)
        .field("op", r.op)
        .field("path", r.path)
        .field("offset", r.offset)
        .field("size", r.size)
        .field("data", [&r](simdjson::dom::element e) { return bindBytes(e, r.data, "data"); })
        .field("expected", r.expected)
        .field("target", r.target)
        .field("paths", [&r](simdjson::dom::element e) { return bindTexts(e, r.paths, "paths"); })
        .field("overwrite", r.overwrite);
    if (auto s = reader.read(doc.root()); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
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
    w.beginObject();
    w.field("protocol", r.protocol);
    w.field("id", r.id);
    w.field("op", r.op);
    w.field("path", r.path, true);
    w.field("offset", r.offset, true);
    w.field("size", r.size, true);
    if (!r.data.empty())
        w.field("data", base::Base64Encode(r.data));
    w.field("expected", r.expected, true);
    w.field("target", r.target, true);
    if (!r.paths.empty()) {
        w.key("paths");
        w.beginArray();
        for (const auto &p : r.paths)
            w.string(p);
        w.endArray();
    }
    w.field("overwrite", r.overwrite, true);
    w.endObject();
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
    out.reserve(256 + r.data.size() * 4 / 3);
    base::json::Writer w(out);
    w.beginObject();
    w.field("protocol", r.protocol);
    w.field("id", r.id);
    w.field("ok", r.ok);
    w.field("error", r.error, true);
    w.field("path", r.path, true);
    if (!r.entries.empty()) {
        w.key("entries");
        w.beginArray();
        std::string entry;
        for (const Entry &e : r.entries) {
            entry.clear();
            AppendEntry(entry, e);
            w.raw(entry);
        }
        w.endArray();
    }
    w.field("truncated", r.truncated, true);
    if (!r.data.empty())
        w.field("data", base::Base64Encode(r.data));
    w.field("size", r.size, true);
    w.field("chunk", r.chunk, true);
    w.field("platform", r.platform, true);
    if (!r.features.empty()) {
        w.key("features");
        w.beginArray();
        for (const auto &f : r.features)
            w.string(f);
        w.endArray();
    }
    w.field("next", r.next, true);
    if (!r.locations.empty()) {
        w.key("locations");
        w.beginArray();
        for (const Location &l : r.locations)
            json::WriteObject(w, l, kLocationFields);
        w.endArray();
    }
    w.field("root", r.root, true);
    w.field("location", r.location, true);
    if (!r.clipboard.empty()) {
        w.key("clipboard");
        w.beginArray();
        for (const ClipboardFile &c : r.clipboard)
            json::WriteObject(w, c, kClipboardFileFields);
        w.endArray();
    }
    w.endObject();
    return out;
}

base::Result<Response> DecodeResponse(std::string_view text)
{
    const base::Error invalid("invalid response");
    base::json::Document doc;
    if (auto s = doc.parse(text, kMaxResponseBytes); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));

    Response r;
    r.protocol.clear();
    base::json::RecordReader reader;
    reader.strict()
        .field("protocol", r.protocol)
        .field("id", r.id)
        .field("ok", r.ok)
        .field("error", r.error)
        .field("path", r.path)
        .field("entries",
            [&r](simdjson::dom::element e) {
                return bindList(e, r.entries, [](simdjson::dom::element item, Entry &out) {
                    return readStrict(item, out, kEntryFields);
                });
            })
        .field("truncated", r.truncated)
        .field("data", [&r](simdjson::dom::element e) { return bindBytes(e, r.data, "data"); })
        .field("size", r.size)
        .field("chunk", r.chunk)
        .field("platform", r.platform)
        .field("features",
            [&r](simdjson::dom::element e) { return bindTexts(e, r.features, "features"); })
        .field("next", r.next)
        .field("locations",
            [&r](simdjson::dom::element e) {
                return bindList(e, r.locations, [](simdjson::dom::element item, Location &out) {
                    return readStrict(item, out, kLocationFields);
                });
            })
        .field("root", r.root)
        .field("location", r.location)
        .field("clipboard", [&r](simdjson::dom::element e) {
            return bindList(e, r.clipboard, [](simdjson::dom::element item, ClipboardFile &out) {
                return readStrict(item, out, kClipboardFileFields);
            });
        });
    if (auto s = reader.read(doc.root()); !s)
        return base::fail(base::Error::wrap(invalid.text(), s.error()));
    if (r.protocol != kProtocol)
        return base::fail(invalid);
    return r;
}

bool validPath(std::string_view text)
{
    if (text.empty() || text.size() > 1024 || !validUtf8(text))
        return false;
    if (text == ".")
        return true;
    if (text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos)
        return false;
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
