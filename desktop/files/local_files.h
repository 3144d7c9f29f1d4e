#pragma once

// The local side of the panes and of the file operations: listing a folder, the panes'
// filter, and moves, copies, removals and temporary files that never follow a link and never
// replace what they were not asked to.
//
// Stateless; any thread (the window calls them on its own thread, archives on a pool thread).

#include "desktop/files/file_entry.h"
#include "desktop/shell/failure.h"
#include "internal/base/unique_fd.h"

#include <QString>

#include <sys/stat.h>

#include <vector>

namespace desktop::files {

// The first 10000 entries of a folder in the file system's order; hidden = leading dot.
Outcome<std::vector<Entry>> ListLocal(const QString &folder);

// A pane's rows: hidden entries only when showHidden, names containing text without regard
// to case, folders first then by name without regard to case (equal names keep their order),
// the parent row in front.
std::vector<Entry> FilterEntries(
    const std::vector<Entry> &entries, const QString &text, bool showHidden);

// One child of a folder as lstat sees it (a link is a link).
struct LocalChild
{
    QString Name;
    struct stat Stat;
};
// The children of a folder in the file system's order; the folder itself must be no link.
Outcome<std::vector<LocalChild>> LocalChildren(const QString &folder);

// What lstat says about a path, none when nothing is there.
std::optional<struct stat> LocalStat(const QString &path);

// A new private file (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) for writing.
Outcome<base::UniqueFd> CreateExclusive(const QString &path);
// prefix + 32 lower-case hex digits of a new random id.
QString TemporaryName(const QString &prefix);
// The mode a finished file takes: the replaced file's permission bits, or 0666 less the
// process's umask for a new one.
mode_t FinalMode(const std::optional<struct stat> &replaced);
// The process's umask, read without changing it.
mode_t CurrentUmask();

// Moves source to target and never replaces anything there (renameat2 RENAME_NOREPLACE).
// A file across file systems is copied (to a temporary beside the target) and then removed;
// a folder across file systems fails with the system's error.
Outcome<void> MoveLocal(const QString &source, const QString &target);
// Moves a finished temporary file onto target, replacing it only when replace is set.
Outcome<void> PlaceFile(const QString &temporary, const QString &target, bool replace);
// Copies the rest of the open file source into a new temporary file beside target, gives it
// mode, flushes it to disk and closes it, and only then puts it in place (PlaceFile): a crash
// never leaves a target that lacks its content. Any failure, of the mode change or the close
// too, fails the copy with the system's error and leaves nothing behind.
Outcome<void> CopyIntoPlace(int source, const QString &target, mode_t mode, bool replace);
// Creates a folder; an existing folder is kept.
Outcome<void> MakeLocalFolder(const QString &path);
// Deletes a file, a link (never what it points to) or a folder with all its contents.
Outcome<void> RemoveLocal(const QString &path);

} // namespace desktop::files
