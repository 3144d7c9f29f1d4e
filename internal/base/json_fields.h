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

#include "internal/base/json.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <tuple>
#include <type_traits>

namespace base::json {

inline constexpr bool kOmitEmpty = true;

template<class Record, class Member>
struct Field
{
    std::string_view name;
    Member Record::*member;
    bool omitEmpty = false;
};

template<class Record, class Member>
Field(std::string_view, Member Record::*, bool = false) -> Field<Record, Member>;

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

template<class Record, class Member>
void bindField(RecordReader &reader, Record &record, const Field<Record, Member> &field)
{
    Member &target = record.*(field.member);
    if constexpr (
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

template<class Record, class Member>
void writeField(Writer &writer, const Record &record, const Field<Record, Member> &field)
{
    if constexpr (std::same_as<Member, Value>)
        writer.field(field.name, record.*(field.member));
    else
        writer.field(field.name, record.*(field.member), field.omitEmpty);
}

template<class Record, class Member>
void putField(Value &object, const Record &record, const Field<Record, Member> &field)
{
    const Member &value = record.*(field.member);
    if (field.omitEmpty && value == Member {})
        return;
    object[std::string(field.name)] = value;
}

} // namespace detail

// Writes the listed members as fields of the object the writer has open.
template<class Record, class... Members>
void WriteFields(
    Writer &writer, const Record &record, const std::tuple<Field<Record, Members>...> &fields)
{
    std::apply(
        [&](const auto &...field) { (detail::writeField(writer, record, field), ...); }, fields);
}

// Writes one whole object of the listed members.
template<class Record, class... Members>
void WriteObject(
    Writer &writer, const Record &record, const std::tuple<Field<Record, Members>...> &fields)
{
    writer.beginObject();
    WriteFields(writer, record, fields);
    writer.endObject();
}

// The listed members as an untyped object (its keys sorted, as Value keeps them).
template<class Record, class... Members>
Value ToValue(const Record &record, const std::tuple<Field<Record, Members>...> &fields)
{
    Value object = Value::object();
    std::apply(
        [&](const auto &...field) { (detail::putField(object, record, field), ...); }, fields);
    return object;
}

// Binds the listed members to reader; the record must outlive reader.read().
template<class Record, class... Members>
void BindFields(
    RecordReader &reader, Record &record, const std::tuple<Field<Record, Members>...> &fields)
{
    std::apply(
        [&](const auto &...field) { (detail::bindField(reader, record, field), ...); }, fields);
}

// Reads one object of the listed members into record.
template<class Record, class... Members>
Status ReadObject(simdjson::dom::element element, Record &record,
    const std::tuple<Field<Record, Members>...> &fields)
{
    RecordReader reader;
    BindFields(reader, record, fields);
    return reader.read(element);
}

} // namespace base::json
