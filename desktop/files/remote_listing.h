#pragma once

// The remote side of the panes: the host's hello (features and locations) and the listing of
// one remote folder, page by page.
//
// Threads: the user-interface thread (the listing awaits the channel).

#include "desktop/files/file_entry.h"
#include "desktop/files/file_requests.h"

#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace desktop::files {

// What hello tells: the features (compared exactly: "text-edit-v1", "zip-v1", "overwrite-v1",
// "clipboard-files-v1"), the locations in the host's order (a repeated name keeps its first
// place and takes the later id), the current location's id and the start folder.
struct HelloInfo
{
    std::set<std::string> Features;
    std::vector<std::pair<QString, QString>> Locations; // name, id
    std::optional<QString> Location;
    QString Root = QStringLiteral("~");
    QString Path = QStringLiteral(".");

    bool Has(const std::string &feature) const { return Features.count(feature) != 0; }
    // The id of a location name, none when the host does not offer it.
    std::optional<QString> IdOf(const QString &name) const;
    // The name of a location id, none when the host does not offer it.
    std::optional<QString> NameOf(const QString &id) const;
};

HelloInfo ParseHello(const Value &reply);

// One page of a listing: entries with an invalid name or a size above 2^31 (or negative) are
// left out.
struct ListPage
{
    std::vector<Entry> Entries;
    bool Truncated = false;
    std::int64_t Next = 0;
};
Outcome<ListPage> ParseListPage(const Value &reply);

// Lists a remote folder: "list" with the folder and offset, then further pages while the
// host says truncated, until 10000 entries are held (a page may carry it past). A next offset
// that does not advance or lies beyond 100000 fails without a message of its own. folder is
// read again before every page (the path box).
QCoro::Task<Outcome<std::vector<Entry>>> ListRemoteAsync(
    FileChannel &channel, std::function<QString()> folder);

} // namespace desktop::files
