#include "internal/base/secret_json.h"

#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace base::json {
namespace {

constexpr std::size_t kReusedSecretParserLimit = 64 * 1024;

void cleanse(std::string_view text)
{
    if (!text.empty())
        OPENSSL_cleanse(const_cast<char *>(text.data()), text.size());
}

void wipeStrings(simdjson::dom::element element)
{
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::STRING: {
        std::string_view text;
        if (element.get(text) == simdjson::SUCCESS)
            cleanse(text);
        break;
    }
    case element_type::ARRAY: {
        simdjson::dom::array array;
        if (element.get(array) == simdjson::SUCCESS) {
            for (simdjson::dom::element child : array)
                wipeStrings(child);
        }
        break;
    }
    case element_type::OBJECT: {
        simdjson::dom::object object;
        if (element.get(object) == simdjson::SUCCESS) {
            for (simdjson::dom::key_value_pair field : object) {
                cleanse(field.key);
                wipeStrings(field.value);
            }
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

base::Status ReadSecretJson(
    std::string_view text, const std::function<base::Status(simdjson::dom::element)> &read)
{
    base::SecureBytes padded(text.size() + simdjson::SIMDJSON_PADDING);
    if (!text.empty())
        std::memcpy(padded.data(), text.data(), text.size());
    // Small texts (commands on a hot path) reuse the thread's parser, whose buffers a fresh one
    // would have to allocate again; every text it copied is wiped below, also after a failed
    // parse, which can leave part of one. A read that parses again gets its own.
    thread_local base::json::Document reused;
    thread_local bool reusedBusy = false;
    base::json::Document own;
    const bool reuse = !reusedBusy && text.size() <= kReusedSecretParserLimit;
    base::json::Document &doc = reuse ? reused : own;
    if (auto parsed = doc.parsePadded(simdjson::padded_string_view(
            reinterpret_cast<const char *>(padded.data()), text.size(), padded.size()));
        !parsed) {
        doc.wipe();
        return parsed;
    }
    if (reuse)
        reusedBusy = true;
    base::Status status = read(doc.root());
    wipeStrings(doc.root());
    if (reuse)
        reusedBusy = false;
    return status;
}

void WipeStrings(Value &value)
{
    if (value.is_string()) {
        base::wipe(value.get_ref<std::string &>());
        return;
    }
    if (value.is_array() || value.is_object()) {
        for (Value &child : value)
            WipeStrings(child);
    }
}

} // namespace base::json
