/*
 * Implements the strict reader for the application's own JSON files on simdjson's DOM parser.
 * ParseDocument skips a byte-order mark, parses into a parser sized for the text with the depth
 * limit, and hands the root to a visitor while the document lives. The typed readers and
 * ForEachMember check each element's JSON type and report a mismatch as a Json Failure starting
 * "json: ". The caller returns that failure, which rejects the whole text.
 */
#include "desktop/shell/desktop_json.h"

#include <limits>

namespace desktop::desktopjson {

Failure Unacceptable(std::string what)
{
    return Failure(FailureKind::Json, "json: " + std::move(what));
}

Outcome<void> ParseDocument(
    std::string_view text, const std::function<Outcome<void>(Element)> &visit)
{
    // Only the UTF-8 mark EF BB BF is skipped. Other leading bytes go to the parser unchanged.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    simdjson::dom::parser parser;
    // Capacity is at least 64 bytes, so an empty or tiny text still gets a parser. kMaxDepth makes
    // nesting deeper than 64 a parse error.
    if (parser.allocate(std::max<std::size_t>(text.size(), 64), kMaxDepth) != simdjson::SUCCESS)
        return Fail(Unacceptable("cannot allocate"));
    // simdjson needs padding after its input, so the text is copied into a padded string.
    simdjson::padded_string padded(text);
    auto doc = parser.parse(padded);
    if (doc.error())
        return Fail(Unacceptable(simdjson::error_message(doc.error())));
    // The root refers to parser, which lives only until visit returns, so elements must not be
    // kept afterwards.
    return visit(doc.value_unsafe());
}

Outcome<void> ReadBool(Element e, bool &out)
{
    if (!e.is_bool())
        return Fail(Unacceptable("boolean expected"));
    out = e.get_bool().value_unsafe();
    return {};
}

Outcome<void> ReadDouble(Element e, double &out)
{
    // Any JSON number is accepted, so 3, 3.5 and large unsigned values all become doubles.
    // Integers above 2^53 may lose precision.
    switch (e.type()) {
    case simdjson::dom::element_type::INT64:
        out = static_cast<double>(e.get_int64().value_unsafe());
        return {};
    case simdjson::dom::element_type::UINT64:
        out = static_cast<double>(e.get_uint64().value_unsafe());
        return {};
    case simdjson::dom::element_type::DOUBLE:
        out = e.get_double().value_unsafe();
        return {};
    default:
        return Fail(Unacceptable("number expected"));
    }
}

Outcome<void> ReadInt64(Element e, std::int64_t &out)
{
    // simdjson types 3.0 and 1e2 as DOUBLE and values above the int64 maximum as UINT64, so all of
    // these are refused here.
    if (e.type() != simdjson::dom::element_type::INT64)
        return Fail(Unacceptable("integer expected"));
    out = e.get_int64().value_unsafe();
    return {};
}

Outcome<void> ReadInt32(Element e, std::int32_t &out)
{
    std::int64_t v = 0;
    if (auto r = ReadInt64(e, v); !r)
        return r;
    // For example, 2147483648 passes ReadInt64 but is refused here as out of range.
    if (v < std::numeric_limits<std::int32_t>::min()
        || v > std::numeric_limits<std::int32_t>::max())
        return Fail(Unacceptable("integer out of range"));
    out = static_cast<std::int32_t>(v);
    return {};
}

Outcome<void> ReadNullableInt32(Element e, std::optional<std::int32_t> &out)
{
    // Null clears the value. Any other non-integer still fails through ReadInt32.
    if (e.is_null()) {
        out.reset();
        return {};
    }
    std::int32_t v = 0;
    if (auto r = ReadInt32(e, v); !r)
        return r;
    out = v;
    return {};
}

Outcome<void> ReadNullableString(Element e, std::optional<std::string> &out)
{
    if (e.is_null()) {
        out.reset();
        return {};
    }
    if (!e.is_string())
        return Fail(Unacceptable("string expected"));
    out = std::string(e.get_string().value_unsafe());
    return {};
}

Outcome<void> ForEachMember(
    Element object, const std::function<Outcome<void>(std::string_view, Element)> &field)
{
    if (!object.is_object())
        return Fail(Unacceptable("object expected"));
    simdjson::dom::object members;
    if (object.get(members) != simdjson::SUCCESS)
        return Fail(Unacceptable("object expected"));
    // The first failing member stops the walk and its failure is returned. Members before it have
    // already been handed to field.
    for (auto member : members) {
        if (auto r = field(member.key, member.value); !r)
            return r;
    }
    return {};
}

} // namespace desktop::desktopjson
