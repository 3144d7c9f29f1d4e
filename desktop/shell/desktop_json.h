#pragma once

// The JSON contract of the application's own files (preferences, computer groups): property
// names as keys in declaration order, compact, nulls written. Reading is strict about types
// and lenient about content: keys match exactly (case-sensitive), unknown keys are ignored, a
// missing key keeps the default, and a value of the wrong type makes the whole text
// unacceptable. Comments, trailing commas, text after the value and nesting deeper than 64
// are refused.

#include "desktop/shell/failure.h"

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

// A map that keeps its keys in insertion order, as the files write them. Setting a present key
// replaces its value in place.
template<class V>
class OrderedMap
{
public:
    using Entry = std::pair<std::string, V>;

    V &operator[](const std::string &key)
    {
        if (auto *v = Find(key))
            return *v;
        m_entries.emplace_back(key, V {});
        return m_entries.back().second;
    }
    void Set(const std::string &key, V value) { (*this)[key] = std::move(value); }
    V *Find(const std::string &key)
    {
        for (auto &e : m_entries) {
            if (e.first == key)
                return &e.second;
        }
        return nullptr;
    }
    const V *Find(const std::string &key) const
    {
        return const_cast<OrderedMap *>(this)->Find(key);
    }
    bool Remove(const std::string &key)
    {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first == key) {
                m_entries.erase(it);
                return true;
            }
        }
        return false;
    }
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    bool operator==(const OrderedMap &other) const = default;

private:
    std::vector<Entry> m_entries;
};

namespace desktopjson {

constexpr std::size_t kMaxDepth = 64;

using Element = simdjson::dom::element;

// Parses text strictly (a leading UTF-8 byte-order mark is skipped) and calls visit with the
// root element while the document is alive. Errors are Json failures.
Outcome<void> ParseDocument(
    std::string_view text, const std::function<Outcome<void>(Element)> &visit);

// Typed readers of one value; each refuses any other JSON type.
Outcome<void> ReadBool(Element e, bool &out);
Outcome<void> ReadDouble(Element e, double &out);
// Whole JSON numbers in range; a fraction or exponent form is refused.
Outcome<void> ReadInt32(Element e, std::int32_t &out);
Outcome<void> ReadInt64(Element e, std::int64_t &out);
Outcome<void> ReadNullableInt32(Element e, std::optional<std::int32_t> &out);
Outcome<void> ReadNullableString(Element e, std::optional<std::string> &out);

// Calls field(key, value) for every member in order (so a repeated key ends with its last
// value); the root must be an object.
Outcome<void> ForEachMember(
    Element object, const std::function<Outcome<void>(std::string_view, Element)> &field);

Failure Unacceptable(std::string what);

} // namespace desktopjson
} // namespace desktop
