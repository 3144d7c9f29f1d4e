#pragma once

// Local ZIP archives: packing items of a folder into a new archive and unpacking an archive
// into a new folder. Both work through a temporary item beside the final one
// (final path + ".halcyra-" + 32 hex digits) and move it into place only when complete, so a
// failure leaves neither a partial archive nor a partial folder.
//
// Limits: 10000 entries, 512 MiB of file content, 64 levels when packing; links are never
// packed. Unpacking checks the whole directory first (names, links, declared sizes), then
// inflates each entry itself up to its declared size, checks its CRC and the end of its
// stream, and counts the bytes actually written against 512 MiB. Items are created beneath
// the temporary folder without following links; stored permission bits are ignored.
//
// Synchronous; any thread (the window runs them on a pool thread). They touch no window state.

#include "desktop/shell/failure.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace desktop::files {

inline constexpr std::size_t kMaxZipEntries = 10000;
inline constexpr std::int64_t kMaxZipBytes = 536870912; // 512 MiB
inline constexpr int kMaxZipDepth = 64;

// Packs folder/name for each name (in order) into the new archive target; deflate level 1.
Outcome<void> CreateLocalZip(
    const QString &folder, const QStringList &names, const QString &target);
// Unpacks archive into the new folder target ("EXISTS" when something is there).
Outcome<void> ExtractLocalZip(const QString &archive, const QString &target);

} // namespace desktop::files
