#pragma once

// JSON writing and reading for every background program.
//
// Writing: compact text; map keys in byte order, record fields in the order the caller writes
// them; <, >, &, U+2028 and U+2029 as six-character escapes; invalid UTF-8 replaced by U+FFFD
// (one per invalid byte); numbers in shortest round-trip form, whole numbers without a
// fraction, exponent form below 1e-6 and from 1e21. Hashes and associated data are computed
// over this text, so its bytes must never change.
//
// Reading: simdjson validates structure and UTF-8; untyped numbers become doubles; a key given
// twice keeps its later value. Record binding (RecordReader) matches keys without regard to
// ASCII case, refuses a value of the wrong type, and in strict mode refuses unknown keys.

#include "internal/base/result.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base::json {

// The untyped tree. Objects keep their keys sorted (std::map), numbers decoded from text are
// always doubles (number_float).
using Value = nlohmann::json;

namespace detail {
template<class T>
concept IntegerNotBool = std::integral<T> && !std::same_as<T, bool>;
} // namespace detail

struct WriteOptions
{
    // Escape <, > and & as \u003c, \u003e, \u0026 (always on for background programs).
    bool escapeHtml = true;
};

// Streaming writer. The caller writes record fields in their declared order; value() writes
// maps with sorted keys. Commas and colons are inserted by the writer.
class Writer
{
public:
    explicit Writer(std::string &out, WriteOptions options = {});

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view text); // invalid UTF-8 becomes U+FFFD
    void number(double value);
    void integer(std::int64_t value);
    void boolean(bool value);
    void null();
    void value(const Value &value);
    // Pre-encoded JSON text written as it stands (the caller vouches for it).
    void raw(std::string_view json);

    // Record-field helpers; omitEmpty implements "left out when empty" (empty text, false, 0).
    void field(std::string_view name, std::string_view text, bool omitEmpty = false);
    void field(std::string_view name, const char *text, bool omitEmpty = false)
    {
        field(name, text ? std::string_view(text) : std::string_view(), omitEmpty);
    }
    // Without this a std::string would be ambiguous between string_view and Value.
    void field(std::string_view name, const std::string &text, bool omitEmpty = false)
    {
        field(name, std::string_view(text), omitEmpty);
    }
    void field(std::string_view name, std::int64_t number, bool omitEmpty = false);
    void field(std::string_view name, int number, bool omitEmpty = false)
    {
        field(name, static_cast<std::int64_t>(number), omitEmpty);
    }
    // Other integer types (size_t, unsigned, long long) would be ambiguous without this.
    template<detail::IntegerNotBool T>
    void field(std::string_view name, T number, bool omitEmpty = false)
    {
        if (omitEmpty && number == 0)
            return;
        key(name);
        if constexpr (std::is_signed_v<T>)
            integer(static_cast<std::int64_t>(number));
        else
            unsignedInteger(static_cast<std::uint64_t>(number));
    }
    void field(std::string_view name, double number, bool omitEmpty = false);
    void field(std::string_view name, bool flag, bool omitEmpty = false);
    void field(std::string_view name, const Value &value); // null/empty kept as is

private:
    void separate();
    void unsignedInteger(std::uint64_t value);
    std::string &m_out;
    WriteOptions m_options;
    // One entry per open container: true once it holds a member.
    std::vector<bool> m_hasMember;
    bool m_afterKey = false;
};

// Encodes an untyped value.
std::string Encode(const Value &value, WriteOptions options = {});
// At least the length of Encode(value): every byte of a text may become a six-byte escape.
// Reserving it first keeps a text that grows from leaving copies of its bytes behind.
std::size_t EncodedSizeBound(const Value &value);
// Appends one JSON string literal (with quotes) for text.
void AppendString(std::string &out, std::string_view text, WriteOptions options = {});
// Appends a number in the writer's form.
void AppendNumber(std::string &out, double value);

// Parses one JSON value (anything after the value is an error). Numbers become doubles;
// integers beyond 64 bits are read as doubles too, and -0 keeps its sign (so that a value
// passed through is written again with the same bytes).
Result<Value> Parse(std::string_view text);
// Parses one JSON object. The literal null gives an empty object; any other non-object value
// is an error ("json: not an object").
Result<Value> ParseObject(std::string_view text);

// Converts a simdjson element to the untyped tree (numbers as doubles, last duplicate wins).
Result<Value> ToValue(simdjson::dom::element element);

// ASCII case-insensitive equality used for record keys.
bool KeyEquals(std::string_view a, std::string_view b);
// The member of an object whose key matches key as records do: the key written exactly if the
// object has it, else the first key equal without regard to ASCII case. Null when none matches
// or object is not an object.
const Value *FindKey(const Value &object, std::string_view key);

// The string under exactly this key, or empty when the value is no object, the key is missing
// or holds no string.
inline std::string TextOf(const Value &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only when exactly this key holds the boolean true.
inline bool FlagOf(const Value &object, const char *key)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// JSON's white space: blank, tab, line feed, carriage return.
inline bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end (one past the closing brace) of the JSON object at the start of text, after white
// space, found by matching brackets outside strings; npos when the text does not start with an
// object or never closes it. Only meant for valid JSON: the caller parses that prefix after.
std::size_t LeadingObjectEnd(std::string_view text);

class Document;
// Parses the JSON object at the start of text into doc and returns where it ends, so that a
// strict decoder can tell a good object followed by something else from a bad one. The usual
// text is one object alone, which a single parse settles.
Result<std::size_t> ParseLeadingObject(Document &doc, std::string_view text);
// True when nothing but white space follows position from.
bool OnlySpaceFrom(std::string_view text, std::size_t from);

// Holds a parser and the parsed document so that records can be bound straight from it.
// Input is copied into a padded buffer unless it already carries simdjson's padding.
//
// The parser's buffers are reused from one parse() to the next, so keep one Document per
// connection rather than one per frame. root() and everything reached from it stay valid until
// the next parse() or the Document's end; moving a Document keeps them valid (re-rooted).
// Not thread-safe; use from one thread at a time.
class Document
{
public:
    Document() = default;
    Document(Document &&other) noexcept;
    Document &operator=(Document &&other) noexcept;

    // maxBytes = 0: no cap. Errors: "json: too large", "json: invalid" (with simdjson's reason
    // as cause), trailing content is an error. The text is copied into the parser's own
    // padded buffer (reused across calls).
    Status parse(std::string_view text, std::size_t maxBytes = 0);
    // No copy when at least SIMDJSON_PADDING readable bytes follow the text (frame buffers,
    // simdjson::padded_string, a std::string with that much spare capacity); else as parse().
    // A separate name because simdjson's string types convert to each other implicitly.
    Status parsePadded(simdjson::padded_string_view text, std::size_t maxBytes = 0);
    Status parsePadded(const std::string &text, std::size_t maxBytes = 0)
    {
        return parsePadded(simdjson::padded_string_view(text), maxBytes);
    }
    // Valid only after a successful parse().
    simdjson::dom::element root() const { return m_root; }
    // Overwrites with zeros every string the parser copied out of the texts it was given, for a
    // text that may hold secrets whose parse failed and so left no tree to find them by. The
    // text must have been given padded (parsePadded): simdjson keeps its own copy of any other.
    // root() is invalid afterwards.
    void wipe();

private:
    Status parseBuffer(const char *data, std::size_t size, bool padded, std::size_t maxBytes);

    simdjson::dom::parser m_parser;
    simdjson::dom::document m_doc;
    simdjson::dom::element m_root;
    bool m_parsed = false;
};

// Binds the fields of one JSON object to variables.
//
//   std::string command; std::int64_t id = 0;
//   RecordReader r; r.field("id", id).field("command", command);
//   if (auto s = r.read(element); !s) ...
//
// Every field of the object is visited in order, so a repeated key leaves its last value.
// A JSON null leaves the target unchanged (custom binders are not called for it; seen() still
// reports the key). A key matches the declared name exactly if one does, else the first
// declared name equal without regard to ASCII case. A value of the wrong type is an error naming
// the field ("json: field id: wrong type"). Integer targets accept numbers that are whole and in
// range (1 and 1.0 alike), and refuse fractions. With strict(), an unknown key is an error
// ("json: unknown field x"); keys are then still matched without regard to case.
class RecordReader
{
public:
    RecordReader &strict(bool on = true);
    RecordReader &field(std::string_view name, std::string &out);
    RecordReader &field(std::string_view name, std::int64_t &out);
    RecordReader &field(std::string_view name, double &out);
    RecordReader &field(std::string_view name, bool &out);
    RecordReader &field(std::string_view name, Value &out); // any value, untyped
    RecordReader &field(std::string_view name, std::optional<Value> &out); // present or not
    // A custom binder: called with the element; its error is returned by read().
    RecordReader &field(std::string_view name, std::function<Status(simdjson::dom::element)> bind);
    // Set to true for each declared field that appeared (by declared name).
    bool seen(std::string_view name) const;

    // The element must be an object ("json: not an object" otherwise).
    Status read(simdjson::dom::element element);

private:
    enum class Kind : unsigned char { String, Integer, Double, Boolean, Any, OptionalAny, Custom };
    struct Binding
    {
        std::string name;
        Kind kind = Kind::Custom;
        void *target = nullptr; // typed targets; bind is used for Custom only
        std::function<Status(simdjson::dom::element)> bind;
        bool seen = false;
    };
    RecordReader &add(std::string_view name, Kind kind, void *target);
    Binding *find(std::string_view key);
    Status apply(Binding &binding, simdjson::dom::element value);
    std::vector<Binding> m_fields;
    bool m_strict = false;
};

} // namespace base::json
