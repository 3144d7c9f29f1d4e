#pragma once

// The records the file window's panes and transfers share, and the limits of the file
// protocol the window speaks.
//
// Plain values; any thread.

#include <QString>

#include <cstdint>

namespace desktop::files {

// One row of a pane. The parent row "[..]" is Entry::ParentRow(); it is never part of what an
// action works on.
struct Entry
{
    QString Name; // file or folder name, no path
    bool Directory = false;
    std::int64_t Size = 0; // bytes; 0 for folders
    bool Hidden = false; // leading dot locally; the host says so for remote entries
    std::int64_t Modified = 0; // Unix seconds; 0 when unknown
    bool Parent = false;

    static Entry ParentRow() { return Entry {QStringLiteral(".."), true, 0, false, 0, true}; }
    bool operator==(const Entry &) const = default;
};

// One item of a folder copy: Relative begins with the copied folder's own name, parts joined
// with "/" (A, A/B, A/B/c); folders come before their contents.
struct TransferItem
{
    QString Relative;
    bool Directory = false;
    std::int64_t Size = 0;

    bool operator==(const TransferItem &) const = default;
};

// Every read and write chunk is the protocol's largest: each request counts against the
// host's rate window.
inline constexpr std::int64_t kChunkBytes = 32768;
// The largest file the host serves or accepts.
inline constexpr std::int64_t kMaxFileBytes = 2147483648LL;
// Listings keep at most this many entries (one page more for remote ones).
inline constexpr std::size_t kMaxListed = 10000;
// A remote listing's next offset may not lie beyond this.
inline constexpr std::int64_t kMaxListOffset = 100000;
// Folder copies and archives: items in all (the copied folder included) and levels below it.
inline constexpr std::size_t kMaxTreeItems = 10000;
inline constexpr int kMaxTreeDepth = 64;

} // namespace desktop::files
