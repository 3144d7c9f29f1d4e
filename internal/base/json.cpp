#include "internal/base/json.h"

#include "internal/base/json_canonical.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/utf8.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace base::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------------------------
// Writing

// Bytes that leave the plain run: controls, '"', '\\', the HTML-sensitive three and every
// non-ASCII byte (which must be checked as UTF-8 and for U+2028/U+2029). '<', '>' and '&' are
// flagged even when escapeHtml is off; the slow path then copies them as they are.
constexpr auto kSpecial = [] {
    std::array<bool, 256> t {};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}();

// GCC/Clang vector extensions: SSE2 on x86-64, NEON on ARM, plain code elsewhere.
typedef unsigned char U8x16 __attribute__((vector_size(16)));
typedef signed char S8x16 __attribute__((vector_size(16)));

// True when one of the 16 bytes at p is special. The signed compare catches controls and
// non-ASCII bytes at once.
inline bool blockHasSpecial(const unsigned char *p)
{
    U8x16 v;
    std::memcpy(&v, p, 16);
    const S8x16 s = reinterpret_cast<S8x16>(v);
    const auto hit = (s < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    return (halves[0] | halves[1]) != 0;
}

void appendControlEscape(std::string &out, unsigned char c)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 6);
}

void appendBase64(std::string &out, const std::vector<std::uint8_t> &bytes)
{
    static constexpr char kAlphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i) {
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

template<class Int>
void appendInteger(std::string &out, Int value)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void appendValue(std::string &out, const Value &value, const WriteOptions &options)
{
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "null";
        return;
    case Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        appendInteger(out, value.get<std::int64_t>());
        return;
    case Value::value_t::number_unsigned:
        appendInteger(out, value.get<std::uint64_t>());
        return;
    case Value::value_t::number_float:
        AppendNumber(out, value.get<double>());
        return;
    case Value::value_t::string:
        AppendString(out, value.get_ref<const std::string &>(), options);
        return;
    case Value::value_t::binary:
        // As Base64 text, the way byte slices travel everywhere else.
        out += '"';
        appendBase64(out, value.get_binary());
        out += '"';
        return;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const Value &item : value.get_ref<const Value::array_t &>()) {
            if (!first)
                out += ',';
            first = false;
            appendValue(out, item, options);
        }
        out += ']';
        return;
    }
    case Value::value_t::object: {
        // object_t is a std::map<std::string, ...> with std::less: byte order.
        out += '{';
        bool first = true;
        for (const auto &[name, item] : value.get_ref<const Value::object_t &>()) {
            if (!first)
                out += ',';
            first = false;
            AppendString(out, name, options);
            out += ':';
            appendValue(out, item, options);
        }
        out += '}';
        return;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

Error invalid(simdjson::error_code code)
{
    return Error::wrap("json: invalid", Error(simdjson::error_message(code)));
}

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
        || c == '+' || c == '-';
}

// An integer literal simdjson cannot give as it is written: one that does not fit int64
// (negative) or uint64 (positive), which it refuses, and "-0", which it stores as 0.
bool needsFloatForm(std::string_view token)
{
    const bool negative = !token.empty() && token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    if (negative && digits == "0")
        return true;
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// Integers beyond 64 bits are legal JSON and a double holds them; "-0" is a double whose sign
// must survive a parse-and-write hop (the writer gives "-0"). Both are rewritten as float
// literals (with ".0") and the text parsed again. Returns nothing when no token needed it.
//
// The text may hold secrets, so the copy gets room for the longest rewrite and simdjson's
// padding before anything goes in: it never moves (which would leave a copy in the buffer it
// outgrew), and simdjson parses it where it is instead of copying it into a buffer of its own.
std::optional<std::string> rewriteIntegers(std::string_view text)
{
    std::string out;
    std::size_t copied = 0;
    bool inString = false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                i += 2;
            else {
                inString = c != '"';
                ++i;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
            continue;
        }
        if (!isTokenChar(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < n && isTokenChar(text[i]))
            ++i;
        if (needsFloatForm(text.substr(start, i - start))) {
            // Each rewritten token is at least two characters and one more parts it from the
            // next, so at most a third of them grow by two.
            if (copied == 0)
                out.reserve(n + 2 * (n / 3 + 1) + simdjson::SIMDJSON_PADDING);
            out.append(text.substr(copied, i - copied));
            out += ".0";
            copied = i;
        }
    }
    if (copied == 0)
        return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// Cheap test run on every successful parse: is there a "-0" that may be a whole token in value
// position? False positives (inside a string) only cost the full scan of rewriteIntegers.
bool mayHoldNegativeZero(std::string_view text)
{
    for (std::size_t pos = text.find("-0"); pos != std::string_view::npos;
         pos = text.find("-0", pos + 2)) {
        if (pos + 2 < text.size() && isTokenChar(text[pos + 2]))
            continue; // -0.5, -0e1, -01
        std::size_t before = pos;
        while (before > 0
            && (text[before - 1] == ' ' || text[before - 1] == '\n' || text[before - 1] == '\r'
                || text[before - 1] == '\t'))
            --before;
        if (before == 0 || text[before - 1] == '[' || text[before - 1] == ','
            || text[before - 1] == ':')
            return true;
    }
    return false;
}

// Overwrites with zeros all that a parse can have written to the document's string buffer:
// simdjson's bound for any text up to the document's capacity, five bytes (length, terminator)
// for every three characters of strings, and its padding.
// The size is the one document::allocate gives the buffer in simdjson 3.0.1; another version
// may size it differently, and this wipe would then write past its end. Read the formula again
// in the new version's document::allocate before changing the version below.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0
        && simdjson::SIMDJSON_VERSION_REVISION == 1,
    "wipeStringBuffer sizes simdjson's string buffer by simdjson 3.0.1's formula: check it "
    "against this simdjson version's document::allocate, then update this assertion");
void wipeStringBuffer(simdjson::dom::document &doc)
{
    if (doc.string_buf && doc.capacity() > 0)
        OPENSSL_cleanse(doc.string_buf.get(), 5 * doc.capacity() / 3 + simdjson::SIMDJSON_PADDING);
}

// Parses into doc. simdjson refuses big integers with NUMBER_ERROR and reads "-0" as 0; both
// cases are parsed again from a rewritten copy. The text may hold secrets: what the first parse
// copied goes before the longer copy can make simdjson free the buffer that holds it, and the
// copy itself right after (the document holds copies of its strings, not pointers into it).
// padded: the bytes after data may be read.
simdjson::simdjson_result<element> parseInto(simdjson::dom::parser &parser,
    simdjson::dom::document &doc, const char *data, std::size_t size, bool padded)
{
    auto result = parser.parse_into_document(doc, data, size, !padded);
    const std::string_view text(data, size);
    if (result.error() == simdjson::NUMBER_ERROR
        || (result.error() == simdjson::SUCCESS && mayHoldNegativeZero(text))) {
        if (auto rewritten = rewriteIntegers(text)) {
            wipeStringBuffer(doc);
            result = parser.parse_into_document(doc, rewritten->data(), rewritten->size(), false);
            base::wipe(*rewritten);
        }
    }
    return result;
}

Value toValue(element e)
{
    switch (e.type()) {
    case element_type::OBJECT: {
        Value out(Value::value_t::object);
        auto &members = out.get_ref<Value::object_t &>();
        // In document order, so a repeated key ends with its last value.
        const simdjson::dom::object object = e.get_object().value_unsafe();
        for (const auto field : object)
            members.insert_or_assign(std::string(field.key), toValue(field.value));
        return out;
    }
    case element_type::ARRAY: {
        Value out(Value::value_t::array);
        auto &items = out.get_ref<Value::array_t &>();
        const simdjson::dom::array array = e.get_array().value_unsafe();
        for (const element item : array)
            items.push_back(toValue(item));
        return out;
    }
    case element_type::STRING:
        return Value(std::string(e.get_string().value_unsafe()));
    case element_type::INT64:
        return Value(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64:
        return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
        return Value(e.get_double().value_unsafe());
    case element_type::BOOL:
        return Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
        break;
    }
    return Value();
}

// Parse() keeps one parser per thread so its buffers are reused; a very large document gets a
// parser of its own so that the thread does not keep that much memory.
constexpr std::size_t kReusedParserLimit = 1 << 20;

struct ParserState
{
    simdjson::dom::parser parser;
    simdjson::dom::document doc;
};

template<class Fn>
auto withParser(std::string_view text, Fn &&fn)
{
    auto run = [&](ParserState &state) {
        return fn(parseInto(state.parser, state.doc, text.data(), text.size(), false));
    };
    if (text.size() > kReusedParserLimit) {
        ParserState own;
        return run(own);
    }
    thread_local ParserState state;
    return run(state);
}

bool wholeInt64(double d, std::int64_t &out)
{
    // 2^63 is exact as a double; the range check also refuses NaN.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d)
        return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

Error wrongType(std::string_view name)
{
    return Error("json: field " + std::string(name) + ": wrong type");
}

} // namespace

// ---------------------------------------------------------------------------------------------

void AppendString(std::string &out, std::string_view text, WriteOptions options)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    for (;;) {
        // Long clean runs (Base64 chunks) are skipped 16 bytes at a time and copied at once.
        while (i + 16 <= n && !blockHasSpecial(p + i))
            i += 16;
        const std::size_t end = std::min(i + 16, n);
        while (i < end && !kSpecial[p[i]])
            ++i;
        if (i == end) {
            if (i == n)
                break;
            continue;
        }
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t len = Utf8SequenceLength(p + i, n - i);
            // U+2028 and U+2029 end lines in JavaScript; the rest stays raw in the run.
            const bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80
                && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
            if (len != 0 && !separator) {
                i += len;
                continue;
            }
            out.append(text.data() + run, i - run);
            if (separator)
                out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            else
                out += "\\ufffd"; // one per invalid byte
            i += separator ? 3 : 1;
            run = i;
            continue;
        }
        const char *escape = nullptr;
        switch (c) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '<':
            escape = options.escapeHtml ? "\\u003c" : nullptr;
            break;
        case '>':
            escape = options.escapeHtml ? "\\u003e" : nullptr;
            break;
        case '&':
            escape = options.escapeHtml ? "\\u0026" : nullptr;
            break;
        default:
            break;
        }
        if (!escape && c >= 0x20) { // HTML character with escaping off
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (escape)
            out += escape;
        else
            appendControlEscape(out, c);
        run = ++i;
    }
    out.append(text.data() + run, n - run);
    out += '"';
}

void AppendNumber(std::string &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null"; // JSON has no NaN or infinity
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back as the same double, laid out as the reference writer
    // does: exponent form below 1e-6 and from 1e21 (e+21, e-7), plain decimals between, where
    // digits beyond the shortest ones are zeros (2^60 is 1152921504606847000).
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::size_t len = static_cast<std::size_t>(r.ptr - buf);
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
            buf[len - 2] = buf[len - 1];
            --len;
        }
        out.append(buf, len);
        return;
    }
    // buf is [-]d[.ddd]e±XX
    const char *p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int count = 0;
    while (*p != 'e') {
        if (*p != '.')
            digits[count++] = *p;
        ++p;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent);
    const int point = exponent + 1; // digits before the decimal point
    if (point <= 0) {
        out += '0';
    } else {
        for (int k = 0; k < point; ++k)
            out += k < count ? digits[k] : '0';
    }
    if (count > point) {
        out += '.';
        for (int k = point; k < count; ++k)
            out += k < 0 ? '0' : digits[k];
    }
}

std::size_t EncodedSizeBound(const Value &value)
{
    constexpr std::size_t kEscape = 6; // \u0000
    // Numbers in shortest round-trip form, true, false and null all fit.
    constexpr std::size_t kScalar = 32;
    switch (value.type()) {
    case Value::value_t::string:
        return 2 + kEscape * value.get_ref<const std::string &>().size();
    case Value::value_t::object: {
        std::size_t n = 2;
        for (auto it = value.begin(); it != value.end(); ++it)
            n += 4 + kEscape * it.key().size() + EncodedSizeBound(it.value());
        return n;
    }
    case Value::value_t::array: {
        std::size_t n = 2;
        for (const Value &child : value)
            n += 1 + EncodedSizeBound(child);
        return n;
    }
    default:
        return kScalar;
    }
}

std::string Encode(const Value &value, WriteOptions options)
{
    std::string out;
    appendValue(out, value, options);
    return out;
}

// ---------------------------------------------------------------------------------------------

Writer::Writer(std::string &out, WriteOptions options)
    : m_out(out)
    , m_options(options)
{ }

void Writer::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_hasMember.empty())
        return;
    if (m_hasMember.back())
        m_out += ',';
    m_hasMember.back() = true;
}

void Writer::beginObject()
{
    separate();
    m_out += '{';
    m_hasMember.push_back(false);
}

void Writer::endObject()
{
    m_out += '}';
    if (!m_hasMember.empty())
        m_hasMember.pop_back();
}

void Writer::beginArray()
{
    separate();
    m_out += '[';
    m_hasMember.push_back(false);
}

void Writer::endArray()
{
    m_out += ']';
    if (!m_hasMember.empty())
        m_hasMember.pop_back();
}

void Writer::key(std::string_view name)
{
    separate();
    AppendString(m_out, name, m_options);
    m_out += ':';
    m_afterKey = true;
}

void Writer::string(std::string_view text)
{
    separate();
    AppendString(m_out, text, m_options);
}

void Writer::number(double value)
{
    separate();
    AppendNumber(m_out, value);
}

void Writer::integer(std::int64_t value)
{
    separate();
    appendInteger(m_out, value);
}

void Writer::unsignedInteger(std::uint64_t value)
{
    separate();
    appendInteger(m_out, value);
}

void Writer::boolean(bool value)
{
    separate();
    m_out += value ? "true" : "false";
}

void Writer::null()
{
    separate();
    m_out += "null";
}

void Writer::value(const Value &value)
{
    separate();
    appendValue(m_out, value, m_options);
}

void Writer::raw(std::string_view json)
{
    separate();
    m_out += json;
}

void Writer::field(std::string_view name, std::string_view text, bool omitEmpty)
{
    if (omitEmpty && text.empty())
        return;
    key(name);
    string(text);
}

void Writer::field(std::string_view name, std::int64_t number, bool omitEmpty)
{
    if (omitEmpty && number == 0)
        return;
    key(name);
    integer(number);
}

void Writer::field(std::string_view name, double number, bool omitEmpty)
{
    if (omitEmpty && number == 0)
        return;
    key(name);
    this->number(number);
}

void Writer::field(std::string_view name, bool flag, bool omitEmpty)
{
    if (omitEmpty && !flag)
        return;
    key(name);
    boolean(flag);
}

void Writer::field(std::string_view name, const Value &value)
{
    key(name);
    this->value(value);
}

// ---------------------------------------------------------------------------------------------

Result<Value> ToValue(element element)
{
    return toValue(element);
}

Result<Value> Parse(std::string_view text)
{
    return withParser(text, [](const simdjson::simdjson_result<element> &r) -> Result<Value> {
        if (r.error())
            return fail(invalid(r.error()));
        return toValue(r.value_unsafe());
    });
}

Result<Value> ParseObject(std::string_view text)
{
    return withParser(text, [](const simdjson::simdjson_result<element> &r) -> Result<Value> {
        if (r.error())
            return fail(invalid(r.error()));
        const element root = r.value_unsafe();
        if (root.is_null())
            return Value(Value::value_t::object);
        if (!root.is_object())
            return fail("json: not an object");
        return toValue(root);
    });
}

bool KeyEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y)
            continue;
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

const Value *FindKey(const Value &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    if (auto exact = object.find(key); exact != object.end())
        return &*exact;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (KeyEquals(it.key(), key))
            return &it.value();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Canonical form

namespace {

// Walks valid JSON and answers whether the writer would give the same bytes.
class CanonicalScan
{
public:
    explicit CanonicalScan(std::string_view text)
        : m_text(text)
        , m_p(reinterpret_cast<const unsigned char *>(text.data()))
        , m_n(text.size())
    { }

    bool run(std::vector<RawMember> *members)
    {
        if (members)
            members->clear();
        return value(members) && m_i == m_n;
    }

private:
    bool value(std::vector<RawMember> *members = nullptr)
    {
        if (m_i >= m_n)
            return false;
        switch (m_p[m_i]) {
        case '{':
            return object(members);
        case '[':
            return array();
        case '"':
            return string(false);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        if (m_text.substr(m_i, word.size()) != word)
            return false;
        m_i += word.size();
        return true;
    }

    bool object(std::vector<RawMember> *members)
    {
        ++m_i;
        if (m_i < m_n && m_p[m_i] == '}') {
            ++m_i;
            return true;
        }
        std::string_view previous;
        for (bool first = true;; first = false) {
            const std::size_t keyStart = m_i + 1;
            if (m_i >= m_n || m_p[m_i] != '"' || !string(true))
                return false;
            const std::string_view key = m_text.substr(keyStart, m_i - 1 - keyStart);
            // The tree keeps one value per key, in byte order.
            if (!first && !(previous < key))
                return false;
            previous = key;
            if (m_i >= m_n || m_p[m_i] != ':')
                return false;
            const std::size_t valueStart = ++m_i;
            if (!value())
                return false;
            if (members)
                members->push_back({key, m_text.substr(valueStart, m_i - valueStart)});
            if (m_i >= m_n)
                return false;
            if (m_p[m_i] == '}') {
                ++m_i;
                return true;
            }
            if (m_p[m_i] != ',')
                return false;
            ++m_i;
        }
    }

    bool array()
    {
        ++m_i;
        if (m_i < m_n && m_p[m_i] == ']') {
            ++m_i;
            return true;
        }
        for (;;) {
            if (!value() || m_i >= m_n)
                return false;
            if (m_p[m_i] == ']') {
                ++m_i;
                return true;
            }
            if (m_p[m_i] != ',')
                return false;
            ++m_i;
        }
    }

    // From the opening quote to past the closing one. Keys take no escapes, so that their
    // order can be told from their bytes.
    bool string(bool key)
    {
        ++m_i;
        for (;;) {
            // Long plain runs (Base64 chunks) pass 16 bytes at a time.
            while (m_i + 16 <= m_n && !blockHasSpecial(m_p + m_i))
                m_i += 16;
            while (m_i < m_n && !kSpecial[m_p[m_i]])
                ++m_i;
            if (m_i >= m_n)
                return false;
            const unsigned char c = m_p[m_i];
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c >= 0x80) {
                const std::size_t len = Utf8SequenceLength(m_p + m_i, m_n - m_i);
                const bool separator = len == 3 && c == 0xE2 && m_p[m_i + 1] == 0x80
                    && (m_p[m_i + 2] == 0xA8 || m_p[m_i + 2] == 0xA9);
                if (len == 0 || separator)
                    return false;
                m_i += len;
                continue;
            }
            if (c != '\\' || key || !escape())
                return false; // a control, or a character the writer escapes
        }
    }

    // One escape, accepted when it is the writer's own for the character it stands for.
    bool escape()
    {
        if (m_i + 1 >= m_n)
            return false;
        std::size_t length = 2;
        unsigned code = 0;
        switch (m_p[m_i + 1]) {
        case '"':
        case '\\':
            code = m_p[m_i + 1];
            break;
        case 'n':
            code = '\n';
            break;
        case 'r':
            code = '\r';
            break;
        case 't':
            code = '\t';
            break;
        case 'u': {
            length = 6;
            if (m_i + length > m_n)
                return false;
            const auto r
                = std::from_chars(m_text.data() + m_i + 2, m_text.data() + m_i + 6, code, 16);
            if (r.ptr != m_text.data() + m_i + 6)
                return false;
            break;
        }
        default:
            return false; // \/, \b, \f: the writer writes these characters otherwise
        }
        // Surrogates stand for characters the writer copies as UTF-8.
        if (code >= 0xD800 && code <= 0xDFFF)
            return false;
        char utf8[3];
        std::size_t size = 0;
        if (code < 0x80) {
            utf8[size++] = char(code);
        } else if (code < 0x800) {
            utf8[size++] = char(0xC0 | (code >> 6));
            utf8[size++] = char(0x80 | (code & 0x3F));
        } else {
            utf8[size++] = char(0xE0 | (code >> 12));
            utf8[size++] = char(0x80 | ((code >> 6) & 0x3F));
            utf8[size++] = char(0x80 | (code & 0x3F));
        }
        std::string written;
        AppendString(written, std::string_view(utf8, size));
        if (std::string_view(written).substr(1, written.size() - 2) != m_text.substr(m_i, length))
            return false;
        m_i += length;
        return true;
    }

    // The tree holds every number as a double; the writer gives its shortest form.
    bool number()
    {
        const std::size_t start = m_i;
        while (m_i < m_n && isTokenChar(char(m_p[m_i])))
            ++m_i;
        const std::string_view token = m_text.substr(start, m_i - start);
        double parsed = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), parsed);
        if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size())
            return false;
        std::string written;
        AppendNumber(written, parsed);
        return written == token;
    }

    std::string_view m_text;
    const unsigned char *m_p;
    std::size_t m_n;
    std::size_t m_i = 0;
};

} // namespace

bool IsCanonical(std::string_view text, std::vector<RawMember> *members)
{
    return CanonicalScan(text).run(members);
}

void AppendWithMember(std::string &out, const std::vector<RawMember> &members, std::string_view key,
    std::string_view value)
{
    out += '{';
    bool placed = false;
    bool first = true;
    const auto put = [&](std::string_view name, std::string_view text) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out.append(name);
        out += "\":";
        out.append(text);
    };
    for (const RawMember &member : members) {
        if (!placed && !(member.key < key)) {
            put(key, value);
            placed = true;
            if (member.key == key)
                continue; // replaced
        }
        put(member.key, member.value);
    }
    if (!placed)
        put(key, value);
    out += '}';
}

// ---------------------------------------------------------------------------------------------

Document::Document(Document &&other) noexcept
    : m_parser(std::move(other.m_parser))
    , m_doc(std::move(other.m_doc))
    , m_parsed(other.m_parsed)
{
    // Elements point at the document object, which now lives here.
    if (m_parsed)
        m_root = m_doc.root();
    other.m_root = {};
    other.m_parsed = false;
}

Document &Document::operator=(Document &&other) noexcept
{
    if (this != &other) {
        m_parser = std::move(other.m_parser);
        m_doc = std::move(other.m_doc);
        m_parsed = other.m_parsed;
        m_root = m_parsed ? m_doc.root() : simdjson::dom::element();
        other.m_root = {};
        other.m_parsed = false;
    }
    return *this;
}

void Document::wipe()
{
    m_parsed = false;
    m_root = {};
    wipeStringBuffer(m_doc);
}

Status Document::parse(std::string_view text, std::size_t maxBytes)
{
    return parseBuffer(text.data(), text.size(), false, maxBytes);
}

Status Document::parsePadded(simdjson::padded_string_view text, std::size_t maxBytes)
{
    return parseBuffer(
        text.data(), text.size(), text.padding() >= simdjson::SIMDJSON_PADDING, maxBytes);
}

Status Document::parseBuffer(const char *data, std::size_t size, bool padded, std::size_t maxBytes)
{
    m_parsed = false;
    m_root = {};
    if (maxBytes != 0 && size > maxBytes)
        return fail("json: too large");
    const auto result = parseInto(m_parser, m_doc, data, size, padded);
    if (result.error())
        return fail(invalid(result.error()));
    m_root = result.value_unsafe();
    m_parsed = true;
    return {};
}

// ---------------------------------------------------------------------------------------------

RecordReader &RecordReader::strict(bool on)
{
    m_strict = on;
    return *this;
}

RecordReader &RecordReader::add(std::string_view name, Kind kind, void *target)
{
    Binding b;
    b.name = std::string(name);
    b.kind = kind;
    b.target = target;
    m_fields.push_back(std::move(b));
    return *this;
}

RecordReader &RecordReader::field(std::string_view name, std::string &out)
{
    return add(name, Kind::String, &out);
}

RecordReader &RecordReader::field(std::string_view name, std::int64_t &out)
{
    return add(name, Kind::Integer, &out);
}

RecordReader &RecordReader::field(std::string_view name, double &out)
{
    return add(name, Kind::Double, &out);
}

RecordReader &RecordReader::field(std::string_view name, bool &out)
{
    return add(name, Kind::Boolean, &out);
}

RecordReader &RecordReader::field(std::string_view name, Value &out)
{
    return add(name, Kind::Any, &out);
}

RecordReader &RecordReader::field(std::string_view name, std::optional<Value> &out)
{
    return add(name, Kind::OptionalAny, &out);
}

RecordReader &RecordReader::field(
    std::string_view name, std::function<Status(simdjson::dom::element)> bind)
{
    add(name, Kind::Custom, nullptr);
    m_fields.back().bind = std::move(bind);
    return *this;
}

bool RecordReader::seen(std::string_view name) const
{
    for (const Binding &b : m_fields) {
        if (b.name == name)
            return b.seen;
    }
    return false;
}

RecordReader::Binding *RecordReader::find(std::string_view key)
{
    for (Binding &b : m_fields) {
        if (b.name == key)
            return &b;
    }
    for (Binding &b : m_fields) {
        if (KeyEquals(b.name, key))
            return &b;
    }
    return nullptr;
}

Status RecordReader::apply(Binding &b, element value)
{
    switch (b.kind) {
    case Kind::String: {
        std::string_view s;
        if (value.get(s))
            return fail(wrongType(b.name));
        static_cast<std::string *>(b.target)->assign(s);
        return {};
    }
    case Kind::Integer: {
        std::int64_t n = 0;
        switch (value.type()) {
        case element_type::INT64:
            n = value.get_int64().value_unsafe();
            break;
        case element_type::DOUBLE:
            if (!wholeInt64(value.get_double().value_unsafe(), n))
                return fail(wrongType(b.name));
            break;
        default: // UINT64 is only used above INT64_MAX
            return fail(wrongType(b.name));
        }
        *static_cast<std::int64_t *>(b.target) = n;
        return {};
    }
    case Kind::Double: {
        double d = 0;
        if (value.get(d)) // converts int64 and uint64 too
            return fail(wrongType(b.name));
        *static_cast<double *>(b.target) = d;
        return {};
    }
    case Kind::Boolean: {
        bool f = false;
        if (value.get(f))
            return fail(wrongType(b.name));
        *static_cast<bool *>(b.target) = f;
        return {};
    }
    case Kind::Any:
        *static_cast<Value *>(b.target) = toValue(value);
        return {};
    case Kind::OptionalAny:
        *static_cast<std::optional<Value> *>(b.target) = toValue(value);
        return {};
    case Kind::Custom:
        return b.bind ? b.bind(value) : Status {};
    }
    return {};
}

Status RecordReader::read(element element)
{
    for (Binding &b : m_fields)
        b.seen = false;
    simdjson::dom::object object;
    if (element.get(object))
        return fail("json: not an object");
    for (const auto member : object) {
        Binding *b = find(member.key);
        if (!b) {
            if (m_strict)
                return fail("json: unknown field " + std::string(member.key));
            continue;
        }
        b->seen = true;
        if (member.value.is_null())
            continue;
        if (auto s = apply(*b, member.value); !s)
            return s;
    }
    return {};
}

std::size_t LeadingObjectEnd(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsJsonSpace(text[i]))
        ++i;
    if (i == text.size() || text[i] != '{')
        return std::string_view::npos;
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
    }
    return std::string_view::npos;
}

Result<std::size_t> ParseLeadingObject(Document &doc, std::string_view text)
{
    if (doc.parse(text))
        return text.size();
    const std::size_t end = LeadingObjectEnd(text);
    if (end == std::string_view::npos)
        return fail("json: no leading object");
    if (auto s = doc.parse(text.substr(0, end)); !s)
        return fail(s.error());
    return end;
}

bool OnlySpaceFrom(std::string_view text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!IsJsonSpace(text[i]))
            return false;
    }
    return true;
}

} // namespace base::json
