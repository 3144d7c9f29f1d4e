#pragma once

// Files on the desktop's clipboard and in drags, as the file window and the session window hand
// them to other programs: the transfer cache where remote files are staged first, the clipboard
// data of a list of local files, the local paths a clipboard or a drop names, and the revision
// counter of the desktop's clipboard.
//
// Threads: the user-interface thread, except TransferCache and CleanTransferCache, which only
// touch the file system and may run anywhere.

#include "desktop/shell/failure.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

class QMimeData;

namespace desktop::files {

// $XDG_DATA_HOME/HalcyraRemote/file-clipboard: the parent of every transfer cache folder.
QString TransferCacheRoot();

// A new, empty transfer cache folder (32 lower-case hex digits) under TransferCacheRoot(); the
// folders on the way are made 0700 so other users cannot read what is staged there.
Outcome<QString> TransferCache();

// Removes the transfer cache folders that are older than 24 hours at `now` (by their own
// modification time) and that hold none of `named`, the paths the clipboard names. Only real
// folders with 32 lower-case hex digit names count; a link is removed as a link and never
// followed. Returns how many folders went.
int CleanTransferCache(const QStringList &named, std::chrono::system_clock::time_point now);

// Clipboard data of local files: "text/uri-list" with their file: URLs and
// "x-special/gnome-copied-files" ("copy" and the same URLs), which the desktop's file managers
// paste. Paths that name nothing are left out; null when none is left. The caller owns it.
QMimeData *LocalFileData(const QStringList &paths);

// The local paths of the file URLs in clipboard or drag data, in their order; empty for null.
QStringList LocalPaths(const QMimeData *data);

// The revision of the desktop's clipboard (its CLIPBOARD selection): a process-wide count of
// its changes, from 1, that the file clipboards compare to notice a copy made meanwhile. 0 means
// "do not check".
class ClipboardRevision
{
public:
    virtual ~ClipboardRevision() = default;
    virtual std::uint32_t Current() const = 0;

    // The process's source: counts QClipboard's changes of the CLIPBOARD selection (the xcb
    // platform reports other programs' changes too), made on first use. Tests may put a fake in
    // its place (null restores the real one); the replacement must outlive its use.
    static ClipboardRevision &Process();
    static void Replace(ClipboardRevision *source);
};

class FakeClipboardRevision : public ClipboardRevision
{
public:
    std::uint32_t Current() const override { return Value; }
    std::uint32_t Value = 1;
};

} // namespace desktop::files
