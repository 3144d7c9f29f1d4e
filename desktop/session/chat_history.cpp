#include "desktop/session/chat_history.h"

#include <QList>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

using Value = base::json::Value;

const Value *numberOf(const Value &entry)
{
    if (!entry.is_object())
        return nullptr;
    auto it = entry.find("number");
    return it == entry.end() || it->is_null() ? nullptr : &*it;
}

// The sort key of a numeric number; none for every other entry.
std::optional<double> sortKey(const Value &entry)
{
    const Value *number = numberOf(entry);
    if (!number || !number->is_number())
        return std::nullopt;
    const double key = number->get<double>();
    return std::isnan(key) ? std::nullopt : std::optional(key);
}

} // namespace

bool ChatHistory::Add(const Value &frame)
{
    if (const Value *number = numberOf(frame)) {
        const std::string text = number->dump();
        for (const Value &entry : m_entries) {
            const Value *held = numberOf(entry);
            if (held && held->dump() == text)
                return false;
        }
    }
    keep(frame);
    return true;
}

const Value &ChatHistory::RememberLocal(const QString &text)
{
    Value entry = Value::object();
    entry["text"] = text.toStdString();
    entry["from"] = "remote";
    keep(std::move(entry));
    return m_entries.back();
}

void ChatHistory::keep(Value entry)
{
    if (m_entries.size() >= kMaxEntries)
        m_entries.pop_front();
    m_entries.push_back(std::move(entry));
}

std::vector<Value> ChatHistory::Sorted(const std::vector<Value> &entries)
{
    std::vector<Value> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value &a, const Value &b) {
        const auto ka = sortKey(a);
        const auto kb = sortKey(b);
        if (!ka || !kb)
            return ka.has_value() && !kb.has_value();
        return *ka < *kb;
    });
    return sorted;
}

std::int64_t ChatHistory::FirstNumber(const std::vector<Value> &sorted)
{
    if (sorted.empty())
        return 0;
    const Value *number = numberOf(sorted.front());
    if (!number)
        return 0;
    if (number->is_number_unsigned()) {
        const auto value = number->get<std::uint64_t>();
        return value > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(value);
    }
    if (number->is_number_integer())
        return number->get<std::int64_t>();
    if (number->is_number_float()) {
        const double value = number->get<double>();
        // Outside the 64-bit range (or not a number) it names no message this side can ask for.
        if (!(value > -9.2e18 && value < 9.2e18))
            return 0;
        return std::int64_t(value);
    }
    return 0;
}

std::optional<QString> ChatHistory::Outgoing(const QString &typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty() || std::size_t(text.toUtf8().size()) > kMaxTextBytes)
        return std::nullopt;
    return text;
}

std::optional<QString> ChatHistory::DisplayName(const Value &identity)
{
    if (!identity.is_object())
        return std::nullopt;
    auto it = identity.find("name");
    if (it == identity.end() || !it->is_string())
        return std::nullopt;
    const QString name = QString::fromStdString(it->get<std::string>());
    if (name.toUcs4().size() > kMaxNameCharacters)
        return std::nullopt;
    return name;
}

bool ChatHistory::Own(const Value &entry)
{
    return base::json::TextOf(entry, "from") == "remote";
}

QString ChatHistory::Text(const Value &entry)
{
    return QString::fromStdString(base::json::TextOf(entry, "text"));
}

} // namespace desktop
