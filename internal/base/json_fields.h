#pragma once

// A record's JSON fields listed once and used both to write and to read it:
//
//   constexpr auto kStatusFields = std::tuple {
//       json::Field {"build", &Status::build, json::kOmitEmpty},
//       json::Field {"online", &Status::online}};
//   json::WriteFields(writer, status, kStatusFields);   // keys in the order of the list
//   json::BindFields(reader, status, kStatusFields);    // then reader.read(element)
//
// Writing follows Writer::field (kOmitEmpty leaves out empty text, false and 0); reading follows
// RecordReader (case-insensitive keys, null leaves the member unchanged). Members may be text,
// bool, double, any integer, or an untyped Value; integers other than std::int64_t accept whole
// numbers in their range and refuse anything else ("json: field <name>: wrong type").
//
// A member of another kind, or one with a wire form of its own, names a codec as the fourth
// part of its field: a type with
//
//   static void write(Writer &, std::string_view name, const Member &);  // key and value
//   static Status read(std::string_view name, simdjson::dom::element, Member &);  // not null
//
// Base64, Texts and Objects below are the common ones; kOmitEmpty then leaves out an empty
// member (one equal to its default when it has no empty()).

#include "internal/base/base64.h"
#include "internal/base/json.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <tuple>
#include <type_traits>

namespace base::json {

inline constexpr bool kOmitEmpty = true;

// The plain kinds, written and read as Writer::field and RecordReader::field do.
struct Plain
{
};

template<class Record, class Member, class Codec = Plain>
struct Field
{
    std::string_view name;
    Member Record::*member;
    bool omitEmpty = false;
    Codec codec {};
};

template<class Record, class Member>
Field(std::string_view, Member Record::*, bool = false) -> Field<Record, Member>;
template<class Record, class Member, class Codec>
Field(std::string_view, Member Record::*, bool, Codec) -> Field<Record, Member, Codec>;

inline Status wrongType(std::string_view name)
{
    return fail("json: field " + std::string(name) + ": wrong type");
}

// Bytes as standard Base64 text.
struct Base64
{
    static void write(Writer &writer, std::string_view name, const std::string &bytes)
    {
        writer.field(name, Base64Encode(bytes));
    }
    static Status read(std::string_view name, simdjson::dom::element value, std::string &out)
    {
        std::string_view text;
        if (value.get(text))
            return wrongType(name);
        auto bytes = Base64Decode(text);
        if (!bytes)
            return fail("json: field " + std::string(name) + ": invalid base64");
        out = std::move(*bytes);
        return {};
    }
};

// A list of texts; a null item reads as an empty text.
struct Texts
{
    static void write(Writer &writer, std::string_view name, const std::vector<std::string> &texts)
    {
        writer.key(name);
        writer.beginArray();
        for (const std::string &text : texts)
            writer.string(text);
        writer.endArray();
    }
    static Status read(
        std::string_view name, simdjson::dom::element value, std::vector<std::string> &out)
    {
        simdjson::dom::array array;
        if (value.get(array))
            return wrongType(name);
        out.clear();
        for (const simdjson::dom::element item : array) {
            std::string_view text;
            if (!item.is_null() && item.get(text))
                return wrongType(name);
            out.emplace_back(text);
        }
        return {};
    }
};

// How Objects reads its items.
inline constexpr unsigned kStrictItems = 1; // an unknown key in an item is refused
inline constexpr unsigned kNullItems = 2; // a null item is a default record, not refused

// A list of records, each an object of the fields ItemFields lists.
template<const auto &ItemFields, unsigned Rules = 0>
struct Objects;

namespace detail {

// An integer of any other width, from a whole JSON number in its range.
template<IntegerNotBool T>
Status readInteger(std::string_view name, simdjson::dom::element value, T &out)
{
    if constexpr (std::is_unsigned_v<T>) {
        std::uint64_t whole = 0;
        if (value.get(whole) == simdjson::SUCCESS && whole <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(whole);
            return {};
        }
    } else {
        std::int64_t whole = 0;
        if (value.get(whole) == simdjson::SUCCESS && whole >= std::numeric_limits<T>::min()
            && whole <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(whole);
            return {};
        }
    }
    double number = 0;
    // 2^64 and -2^63 are exact doubles; the bounds keep the conversion below defined.
    constexpr double kLow = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
    constexpr double kHigh = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
    if (value.get(number) == simdjson::SUCCESS && number >= kLow && number < kHigh
        && number == std::trunc(number)) {
        if constexpr (std::is_unsigned_v<T>) {
            const auto whole = static_cast<std::uint64_t>(number);
            if (whole <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(whole);
                return {};
            }
        } else {
            const auto whole = static_cast<std::int64_t>(number);
            if (whole >= std::numeric_limits<T>::min() && whole <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(whole);
                return {};
            }
        }
    }
    return fail("json: field " + std::string(name) + ": wrong type");
}

template<class Record, class Member, class Codec>
void bindField(RecordReader &reader, Record &record, const Field<Record, Member, Codec> &field)
{
    Member &target = record.*(field.member);
    if constexpr (!std::same_as<Codec, Plain>) {
        const std::string_view name = field.name;
        reader.field(name, [name, &target](simdjson::dom::element value) {
            return Codec::read(name, value, target);
        });
    } else if constexpr (
        std::same_as<Member,
            std::
                string> || std::same_as<Member, std::int64_t> || std::same_as<Member, double> || std::same_as<Member, bool> || std::same_as<Member, Value> || std::same_as<Member, std::optional<Value>>) {
        reader.field(field.name, target);
    } else if constexpr (IntegerNotBool<Member>) {
        const std::string_view name = field.name;
        reader.field(name, [name, &target](simdjson::dom::element value) {
            return readInteger(name, value, target);
        });
    } else {
        static_assert(sizeof(Member) == 0, "no JSON reading for this member type");
    }
}

template<class Record, class Member, class Codec>
void writeField(Writer &writer, const Record &record, const Field<Record, Member, Codec> &field)
{
    if constexpr (!std::same_as<Codec, Plain>) {
        const Member &value = record.*(field.member);
        bool empty = false;
        if constexpr (requires { value.empty(); })
            empty = value.empty();
        else
            empty = value == Member {};
        if (!field.omitEmpty || !empty)
            Codec::write(writer, field.name, value);
    } else if constexpr (std::same_as<Member, Value>)
        writer.field(field.name, record.*(field.member));
    else
        writer.field(field.name, record.*(field.member), field.omitEmpty);
}

template<class Record, class Member>
void putField(Value &object, const Record &record, const Field<Record, Member, Plain> &field)
{
    const Member &value = record.*(field.member);
    if (field.omitEmpty && value == Member {})
        return;
    object[std::string(field.name)] = value;
}

} // namespace detail

// An integer of any width from a whole JSON number in its range, as a plain member reads it;
// for codecs that read a number and then apply a rule of their own.
template<detail::IntegerNotBool T>
Status ReadInteger(std::string_view name, simdjson::dom::element value, T &out)
{
    return detail::readInteger(name, value, out);
}

// Writes the listed members as fields of the object the writer has open.
template<class Record, class... Fields>
void WriteFields(Writer &writer, const Record &record, const std::tuple<Fields...> &fields)
{
    std::apply(
        [&](const auto &...field) { (detail::writeField(writer, record, field), ...); }, fields);
}

// Writes one whole object of the listed members.
template<class Record, class... Fields>
void WriteObject(Writer &writer, const Record &record, const std::tuple<Fields...> &fields)
{
    writer.beginObject();
    WriteFields(writer, record, fields);
    writer.endObject();
}

// The listed members as an untyped object (its keys sorted, as Value keeps them); plain kinds
// only.
template<class Record, class... Members>
Value ToValue(const Record &record, const std::tuple<Field<Record, Members>...> &fields)
{
    Value object = Value::object();
    std::apply(
        [&](const auto &...field) { (detail::putField(object, record, field), ...); }, fields);
    return object;
}

// Binds the listed members to reader; the record must outlive reader.read().
template<class Record, class... Fields>
void BindFields(RecordReader &reader, Record &record, const std::tuple<Fields...> &fields)
{
    std::apply(
        [&](const auto &...field) { (detail::bindField(reader, record, field), ...); }, fields);
}

// Reads one object of the listed members into record.
template<class Record, class... Fields>
Status ReadObject(
    simdjson::dom::element element, Record &record, const std::tuple<Fields...> &fields)
{
    RecordReader reader;
    BindFields(reader, record, fields);
    return reader.read(element);
}

// The same refusing unknown keys.
template<class Record, class... Fields>
Status ReadStrictObject(
    simdjson::dom::element element, Record &record, const std::tuple<Fields...> &fields)
{
    RecordReader reader;
    reader.strict();
    BindFields(reader, record, fields);
    return reader.read(element);
}

template<const auto &ItemFields, unsigned Rules>
struct Objects
{
    template<class Item>
    static void write(Writer &writer, std::string_view name, const std::vector<Item> &items)
    {
        writer.key(name);
        writer.beginArray();
        for (const Item &item : items)
            WriteObject(writer, item, ItemFields);
        writer.endArray();
    }

    template<class Item>
    static Status read(std::string_view name, simdjson::dom::element value, std::vector<Item> &out)
    {
        simdjson::dom::array array;
        if (value.get(array))
            return wrongType(name);
        out.clear();
        for (const simdjson::dom::element element : array) {
            Item item;
            if (!(Rules & kNullItems) || !element.is_null()) {
                const Status read = (Rules & kStrictItems)
                    ? ReadStrictObject(element, item, ItemFields)
                    : ReadObject(element, item, ItemFields);
                if (!read)
                    return read;
            }
            out.push_back(std::move(item));
        }
        return {};
    }
};

} // namespace base::json
