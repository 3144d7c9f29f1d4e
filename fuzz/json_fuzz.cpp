// Fuzz target for the JSON codec (internal/base/json.h).
//
// Feeds the input to every reader (Parse, ParseObject, Document + RecordReader) and checks that
// they agree, that what the writer makes of a parsed value parses again to the same value and
// re-encodes to the same bytes, and that any byte string written as a JSON string reads back
// (unchanged when it was valid UTF-8).

#include "internal/base/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace base::json;

#define JSON_FUZZ_CHECK(cond)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

void checkUntyped(std::string_view text)
{
    const auto parsed = Parse(text);
    const auto object = ParseObject(text);
    JSON_FUZZ_CHECK(bool(object) == (parsed && (parsed->is_object() || parsed->is_null())));
    if (object && parsed->is_object())
        JSON_FUZZ_CHECK(*object == *parsed);
    if (!parsed)
        return;

    // encode(parse(x)) parses again to the same value and is a fixed point of the writer.
    const std::string once = Encode(*parsed);
    const auto reparsed = Parse(once);
    JSON_FUZZ_CHECK(reparsed);
    JSON_FUZZ_CHECK(*reparsed == *parsed);
    JSON_FUZZ_CHECK(Encode(*reparsed) == once);

    const std::string plain = Encode(*parsed, WriteOptions {.escapeHtml = false});
    const auto plainParsed = Parse(plain);
    JSON_FUZZ_CHECK(plainParsed && *plainParsed == *parsed);
}

void checkDocument(std::string_view text)
{
    const auto parsed = Parse(text);

    Document doc;
    const auto status = doc.parse(text);
    JSON_FUZZ_CHECK(bool(status) == bool(parsed));

    const simdjson::padded_string padded(text);
    Document paddedDoc;
    JSON_FUZZ_CHECK(bool(paddedDoc.parsePadded(padded)) == bool(parsed));

    Document capped;
    const std::size_t cap = text.size() / 2 + 1;
    const auto cappedStatus = capped.parse(text, cap);
    if (text.size() > cap)
        JSON_FUZZ_CHECK(!cappedStatus && cappedStatus.error().text() == "json: too large");

    if (!status)
        return;
    const auto fromDoc = ToValue(doc.root());
    JSON_FUZZ_CHECK(fromDoc && *fromDoc == *parsed);

    // Bind a few typical fields, loosely and strictly; only crashes and contradictions count.
    std::string command;
    std::int64_t id = 0;
    double ratio = 0;
    bool flag = false;
    Value payload;
    std::optional<Value> extra;
    int custom = 0;
    RecordReader reader;
    reader.field("command", command)
        .field("id", id)
        .field("ratio", ratio)
        .field("flag", flag)
        .field("payload", payload)
        .field("extra", extra)
        .field("custom", [&](simdjson::dom::element e) -> base::Status {
            ++custom;
            RecordReader nested;
            std::string inner;
            return nested.field("inner", inner).read(e);
        });
    const auto loose = reader.read(doc.root());
    if (!parsed->is_object()) {
        JSON_FUZZ_CHECK(!loose && loose.error().text() == "json: not an object");
        return;
    }
    // A value bound from the only spelling of a key equals the untyped one.
    if (loose && parsed->size() == 1 && parsed->contains("command")
        && (*parsed)["command"].is_string())
        JSON_FUZZ_CHECK(command == (*parsed)["command"].get_ref<const std::string &>());
    const auto strict = RecordReader(reader).strict().read(doc.root());
    if (strict)
        JSON_FUZZ_CHECK(loose);
}

void checkString(std::string_view bytes)
{
    std::string out;
    AppendString(out, bytes);
    const auto back = Parse(out);
    JSON_FUZZ_CHECK(back && back->is_string());
    const std::string &text = back->get_ref<const std::string &>();
    if (simdjson::validate_utf8(bytes.data(), bytes.size()))
        JSON_FUZZ_CHECK(text == bytes);
    else
        JSON_FUZZ_CHECK(text.find("\xef\xbf\xbd") != std::string::npos);
    // No raw line terminators that JavaScript would choke on, nor raw HTML characters.
    JSON_FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos);
    JSON_FUZZ_CHECK(out.find("\xe2\x80\xa9") == std::string::npos);
    JSON_FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
}

void checkNumber(const std::uint8_t *data, std::size_t size)
{
    if (size < sizeof(double))
        return;
    double d;
    std::memcpy(&d, data, sizeof d);
    std::string out;
    AppendNumber(out, d);
    if (!std::isfinite(d)) {
        JSON_FUZZ_CHECK(out == "null");
        return;
    }
    const auto back = Parse(out);
    JSON_FUZZ_CHECK(back && back->is_number_float());
    JSON_FUZZ_CHECK(back->get<double>() == d);
    if (std::trunc(d) == d && std::fabs(d) < 1e21)
        JSON_FUZZ_CHECK(out.find_first_of(".e") == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    checkUntyped(text);
    checkDocument(text);
    checkString(text);
    checkNumber(data, size);
    return 0;
}
