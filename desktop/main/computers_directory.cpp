/*
 * Makes the computer directory's list decisions from JSON alone: one device's presence, the list
 * order, the search match, the state filter, a row's rebuild signature, and row and tile layout by
 * width. Presence comes from one object holding "devices", "paused" and "busy" maps keyed by
 * device ID. Ordered and the filter both read it through PresenceOf. Signature encodes it raw, so
 * a false entry and an absent one differ. The functions keep no state between calls.
 */
#include "desktop/main/computers_directory.h"

#include <QCollator>

#include <algorithm>

namespace desktop::directory {

namespace {

using base::json::Value;

// Only a literal JSON true counts; a non-object record or map, a missing ID, or a value such as
// "yes" all read false.
bool flagIn(const Value &presence, const char *member, const std::string &id)
{
    if (!presence.is_object())
        return false;
    auto map = presence.find(member);
    if (map == presence.end() || !map->is_object())
        return false;
    auto value = map->find(id);
    return value != map->end() && value->is_boolean() && value->get<bool>();
}

// Returns an empty string when the key is missing or not a string, so callers cannot tell absent
// from empty.
std::string textOf(const Value &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name that is present as a string counts even when empty, so "" sorts among the named entries.
bool hasName(const Value &contact)
{
    auto it = contact.find("name");
    return it != contact.end() && it->is_string();
}

// The technical members that take part in the signature, in their fixed order.
constexpr const char *kTechnical[] = {"os", "os_version", "model", "cpu_model", "architecture",
    "logical_cpus", "memory_total", "disk_total", "applications", "applications_truncated"};

// Encodes the raw member value rather than a boolean, so false and absent give different text.
// Only the keys in kTechnical enter the signature, so load readings such as cpu, memory_used,
// uptime or "at" never change it.
std::string presenceText(const Value &presence, const char *member, const std::string &id)
{
    if (!presence.is_object())
        return {};
    auto map = presence.find(member);
    if (map == presence.end() || !map->is_object())
        return {};
    auto value = map->find(id);
    return value == map->end() ? std::string() : base::json::Encode(*value);
}

} // namespace

Presence PresenceOf(const Value &presence, const std::string &id)
{
    return Presence {flagIn(presence, "devices", id), flagIn(presence, "paused", id),
        flagIn(presence, "busy", id)};
}

std::vector<Value> Ordered(const Value &contacts, const Value &presence)
{
    struct Entry
    {
        Value contact;
        bool active;
        bool named;
        QString name;
        std::string id;
    };
    std::vector<Entry> entries;
    // Contacts that are not an array give an empty list, and entries that are not objects are
    // dropped.
    if (contacts.is_array()) {
        for (const Value &contact : contacts) {
            if (!contact.is_object())
                continue;
            const std::string id = textOf(contact, "id");
            entries.push_back(Entry {contact, PresenceOf(presence, id).Active(), hasName(contact),
                QString::fromStdString(textOf(contact, "name")), id});
        }
    }
    // QCollator uses the default locale, so the order of named entries follows the current locale.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
        if (a.active != b.active)
            return a.active;
        // Entries without a name come before named ones within the same activity group.
        if (a.named != b.named)
            return !a.named;
        if (a.named) {
            // Names equal ignoring case fall through to the ID, so "Alfa" with ID 4 follows "alfa"
            // with ID 3.
            if (const int order = collator.compare(a.name, b.name); order != 0)
                return order < 0;
        }
        // IDs compare byte by byte; stable_sort keeps input order when both name and ID are equal.
        return a.id < b.id;
    });
    std::vector<Value> out;
    out.reserve(entries.size());
    for (Entry &entry : entries)
        out.push_back(std::move(entry.contact));
    return out;
}

bool Matches(const Value &contact, const QString &search)
{
    if (search.isEmpty())
        return true;
    // An empty name falls back to the ID, so an unnamed contact can match its ID
    // case-insensitively.
    std::string name = textOf(contact, "name");
    const std::string id = textOf(contact, "id");
    if (name.empty())
        name = id;
    // The ID test is a plain substring search, so "1234" matches "111123423333" but "1111 2222"
    // matches nothing.
    return QString::fromStdString(name).contains(search, Qt::CaseInsensitive)
        || id.find(search.toStdString()) != std::string::npos;
}

bool PassesFilter(int index, const Presence &presence)
{
    if (index == 1)
        return presence.Active();
    if (index == 2)
        return !presence.Active();
    return true;
}

std::string Signature(const Value &contact, const Value &presence, const std::string &role,
    const std::string &connection, const Value &metrics)
{
    const std::string id = textOf(contact, "id");
    // Builds the technical part by hand in kTechnical's fixed order, writing null for each missing
    // key; metrics that are not an object give ten nulls.
    std::string technical = "{";
    bool first = true;
    for (const char *key : kTechnical) {
        if (!first)
            technical += ',';
        first = false;
        base::json::AppendString(technical, key);
        technical += ':';
        auto it = metrics.is_object() ? metrics.find(key) : metrics.end();
        technical += metrics.is_object() && it != metrics.end() ? base::json::Encode(*it) : "null";
    }
    technical += '}';
    std::string out = base::json::Encode(contact);
    for (const char *member : {"devices", "paused", "busy"})
        out += '/' + presenceText(presence, member, id);
    // The parts are joined by '/': contact JSON, the three presence values, role, connection, then
    // the technical object.
    out += '/' + role + '/' + connection + '/' + technical;
    return out;
}

int RowMode(int width)
{
    // 1240 and up is mode 2, 680 to 1239 mode 1, anything narrower mode 0.
    if (width >= 1240)
        return 2;
    return width >= 680 ? 1 : 0;
}

bool RowAvatarVisible(int width)
{
    return width >= 820;
}

TileFit FitTile(int parentWidth)
{
    // Without a parent (negative width) the tile acts as if in a 300 wide parent, giving width
    // 288.
    const int parent = parentWidth < 0 ? 300 : parentWidth;
    TileFit fit;
    // Leaves a 12 margin and clamps to 120..300; for example, parent 271 gives 259, enough for
    // details (250) and buttons (220) but not status (260).
    fit.width = std::clamp(parent - 12, 120, 300);
    fit.details = fit.width >= 250;
    fit.status = fit.width >= 260;
    fit.buttons = fit.width >= 220;
    // Both minimums follow details alone: 155 and 480 with details, 90 and 230 without.
    fit.previewMinimum = fit.details ? 155 : 90;
    fit.cardMinimum = fit.details ? 480 : 230;
    return fit;
}

} // namespace desktop::directory
