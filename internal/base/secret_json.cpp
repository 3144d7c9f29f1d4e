#include "internal/base/secret_json.h"

#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace base::json {
namespace {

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
    base::json::Document doc;
    if (auto parsed = doc.parsePadded(simdjson::padded_string_view(
            reinterpret_cast<const char *>(padded.data()), text.size(), padded.size()));
        !parsed)
        return parsed;
    base::Status status = read(doc.root());
    wipeStrings(doc.root());
    return status;
}

void WipeValue(Value &value)
{
    if (value.is_string()) {
        base::wipe(value.get_ref<std::string &>());
    } else if (value.is_array()) {
        for (Value &item : value)
            WipeValue(item);
    } else if (value.is_object()) {
        for (auto &entry : value.items())
            WipeValue(entry.value());
    }
    value = nullptr;
}

} // namespace base::json
