#pragma once

// Remote path arithmetic and the window's rule for a valid file name. Remote folders are
// relative to the current location's root, parts joined with "/", "." for the root itself.
//
// Pure functions; any thread.

#include <QString>

namespace desktop::files {

// The path of name inside the folder in the remote path box: the bare name when the box is
// empty or ".", else box + "/" + name.
QString RemotePath(const QString &box, const QString &name);
// "." for "." or a path without "/", else the text before the last "/".
QString ParentRemote(const QString &path);
// relative when folder is ".", else folder without its trailing "/" characters, "/" and
// relative.
QString RemoteJoin(const QString &folder, const QString &relative);
// The folder of one item of a folder copy below the remote base: base unchanged when the
// folder part is empty, trailing "/" removed, "." when nothing is left.
QString RemoteFolderOf(const QString &remoteBase, const QString &folderPart);

// 1 to 255 characters; not "." or ".."; no "/", "\", ":", NUL, control characters or
// characters Windows forbids (<>"|?*); no trailing space or dot; the part before the first
// dot is none of CON, NUL, PRN, AUX, COM1-9, LPT1-9 in any case.
bool ValidName(const QString &name);

// A local path joined with a name (no separator doubled).
QString LocalJoin(const QString &folder, const QString &name);

// Where a move or rename puts one selected entry. Rename: the answer inside the current
// folder. Move: the answer is a folder (remote: from the location's root, "." for the root
// itself; local: made absolute against the current folder) and the entry keeps its name.
QString RemoteMoveTarget(
    const QString &box, const QString &answer, const QString &name, bool rename);
QString LocalMoveTarget(
    const QString &folder, const QString &answer, const QString &name, bool rename);

} // namespace desktop::files
