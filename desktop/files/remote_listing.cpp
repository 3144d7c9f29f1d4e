/*
 * Turns the host's hello and list replies into HelloInfo and ListPage, and reads a whole remote
 * folder by repeated "list" calls on the channel. Bad items are skipped rather than failing the
 * parse: non-string features, locations without both name and id, and entries that are not objects
 * or fail the name or size check. ListRemoteAsync sends each page's next as the following offset
 * until the host stops saying truncated or enough entries are held.
 */
#include "desktop/files/remote_listing.h"

#include "desktop/files/guard_text.h"
#include "desktop/files/remote_paths.h"

namespace desktop::files {

// Linear search; the first pair with this name wins.
std::optional<QString> HelloInfo::IdOf(const QString &name) const
{
    for (const auto &[n, id] : Locations) {
        if (n == name)
            return id;
    }
    return std::nullopt;
}

std::optional<QString> HelloInfo::NameOf(const QString &id) const
{
    for (const auto &[name, i] : Locations) {
        if (i == id)
            return name;
    }
    return std::nullopt;
}

HelloInfo ParseHello(const Value &reply)
{
    HelloInfo info;
    if (const Value *features = base::json::FindKey(reply, "features");
        features && features->is_array()) {
        for (const Value &f : *features) {
            if (f.is_string())
                info.Features.insert(f.get<std::string>());
        }
    }
    if (const Value *locations = base::json::FindKey(reply, "locations");
        locations && locations->is_array()) {
        for (const Value &l : *locations) {
            auto name = l.is_object() ? StringOf(l, "name") : std::nullopt;
            auto id = l.is_object() ? StringOf(l, "id") : std::nullopt;
            if (!name || !id)
                continue;
            // A repeated name keeps its first position, and its id is overwritten by the later
            // one.
            auto same = std::find_if(info.Locations.begin(), info.Locations.end(),
                [&](const auto &location) { return location.first == *name; });
            if (same != info.Locations.end())
                same->second = *id;
            else
                info.Locations.emplace_back(*name, *id);
        }
    }
    info.Location = StringOf(reply, "location");
    // Missing fields fall back to "~" for the root and "." for the path, the same values the
    // struct starts with.
    info.Root = StringOf(reply, "root").value_or(QStringLiteral("~"));
    info.Path = StringOf(reply, "path").value_or(QStringLiteral("."));
    return info;
}

Outcome<ListPage> ParseListPage(const Value &reply)
{
    ListPage page;
    if (const Value *entries = base::json::FindKey(reply, "entries");
        entries && entries->is_array()) {
        for (const Value &e : *entries) {
            if (!e.is_object())
                continue;
            const QString name = StringOf(e, "name").value_or(QString());
            const std::int64_t size = IntegerOf(e, "size").value_or(0);
            // Read as unsigned: negative sizes are out as well.
            if (!ValidName(name) || size < 0 || size > kMaxFileBytes)
                continue;
            Entry entry;
            entry.Name = name;
            entry.Directory = BoolOf(e, "directory").value_or(false);
            entry.Size = size;
            entry.Hidden = BoolOf(e, "hidden").value_or(false);
            entry.Modified = IntegerOf(e, "modified").value_or(0);
            page.Entries.push_back(std::move(entry));
        }
    }
    // A missing truncated flag means this page is the last one.
    page.Truncated = BoolOf(reply, "truncated").value_or(false);
    page.Next = IntegerOf(reply, "next").value_or(0);
    return page;
}

QCoro::Task<Outcome<std::vector<Entry>>> ListRemoteAsync(
    FileChannel &channel, std::function<QString()> folder)
{
    std::vector<Entry> entries;
    std::int64_t offset = 0;
    while (true) {
        // The folder callback runs again for every page, so an edit made between pages changes the
        // folder of the later pages. An empty answer means ".".
        QString path = folder();
        if (path.isEmpty())
            path = QStringLiteral(".");
        PeerFrame payload {{"path", path.toStdString()}, {"offset", offset}};
        auto reply = co_await channel.Rpc("list", std::move(payload));
        if (!reply)
            co_return Fail(reply.error());
        auto page = ParseListPage(*reply);
        if (!page)
            co_return Fail(page.error());
        for (Entry &entry : page->Entries)
            entries.push_back(std::move(entry));
        if (!page->Truncated)
            break;
        // A next that does not advance would loop for ever; one past the host's cap is wrong.
        if (page->Next <= offset || page->Next > kMaxListOffset)
            co_return Fail(IoFailure());
        offset = page->Next;
        // Checked only after a page is added, so one page can carry the total past the limit.
        if (entries.size() >= kMaxListed)
            break;
    }
    co_return entries;
}

} // namespace desktop::files
