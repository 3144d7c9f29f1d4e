/*
 * Local file system work for the file window, done through POSIX calls on paths encoded with
 * QFile::encodeName. It lists folders, filters and sorts rows, and creates, moves, places and
 * removes files. Folder reads go through namesOf on an open descriptor, and tree removal works
 * relative to opened descriptors without following links. New content is written to a randomly
 * named temporary file beside the target, synced, and renamed into place with or without
 * replacing. Failed system calls become SystemFailure from errno.
 */
#include "desktop/files/local_files.h"

#include "desktop/files/guard_text.h"
#include "desktop/files/remote_paths.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"

#include <QCollator>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace desktop::files {

namespace {

std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

Outcome<void> failErrno()
{
    return Fail(SystemFailure(errno));
}

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names of an open folder in the file system's order, without "." and "..".
Outcome<std::vector<std::string>> namesOf(int folderFd)
{
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is used and the caller's descriptor stays open.
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return Fail(SystemFailure(errno));
    DirHandle dir(::fdopendir(copy));
    if (!dir) {
        const int error = errno;
        ::close(copy);
        return Fail(SystemFailure(error));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error. errno is reset before each call, so
    // only a nonzero value afterwards marks an error.
    errno = 0;
    while (dirent *d = ::readdir(dir.get())) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0)
        return Fail(SystemFailure(errno));
    return names;
}

// Removes the contents of an open folder, never following a link.
Outcome<void> removeContents(int folderFd)
{
    auto names = namesOf(folderFd);
    if (!names)
        return Fail(names.error());
    for (const std::string &name : *names) {
        struct stat st
        {
        };
        // Checked without following links, so a link is unlinked itself and never descended into.
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno();
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW refuses a link put in the folder's place after the check. The recursion
            // goes as deep as the tree does.
            base::UniqueFd child(
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                return failErrno();
            if (auto removed = removeContents(child.get()); !removed)
                return removed;
            // Each subfolder is removed only after it has been emptied.
            if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0)
                return failErrno();
        } else if (::unlinkat(folderFd, name.c_str(), 0) != 0) {
            return failErrno();
        }
    }
    return {};
}

// A file moved to another file system: copied beside the target, then put in place without
// replacing, then the source removed.
Outcome<void> copyThenRemove(const QString &source, const QString &target)
{
    base::UniqueFd in(::open(native(source).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return failErrno();
    struct stat st
    {
    };
    if (::fstat(in.get(), &st) != 0)
        return failErrno();
    // A source that is not a regular file is reported with EXDEV, the same error that sent
    // MoveLocal here.
    if (!S_ISREG(st.st_mode))
        return Fail(SystemFailure(EXDEV));
    // The permission bits are copied and placement does not replace, so an existing target stops
    // the move. The source is unlinked only after its copy is in place.
    if (auto copied = CopyIntoPlace(in.get(), target, st.st_mode & 07777, false); !copied)
        return copied;
    if (::unlink(native(source).c_str()) != 0)
        return failErrno();
    return {};
}

} // namespace

Outcome<std::vector<Entry>> ListLocal(const QString &folder)
{
    base::UniqueFd dir(::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return Fail(SystemFailure(errno));
    auto names = namesOf(dir.get());
    if (!names)
        return Fail(names.error());
    std::vector<Entry> entries;
    for (const std::string &name : *names) {
        // Listing stops at kMaxListed entries. The result is in the file system's order and not
        // yet sorted.
        if (entries.size() >= kMaxListed)
            break;
        struct stat st
        {
        };
        // A link shows as what it points to; a dangling one as itself.
        if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0
            && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        Entry entry;
        entry.Name = QFile::decodeName(QByteArray::fromStdString(name));
        entry.Directory = S_ISDIR(st.st_mode);
        // Folders get size 0. A name starting with "." is marked hidden.
        entry.Size = entry.Directory ? 0 : static_cast<std::int64_t>(st.st_size);
        entry.Hidden = name.starts_with('.');
        entry.Modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Outcome<std::vector<LocalChild>> LocalChildren(const QString &folder)
{
    // Unlike ListLocal, this refuses a link as the folder itself, has no entry cap, and fails as a
    // whole when any child cannot be statted.
    base::UniqueFd dir(
        ::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return Fail(SystemFailure(errno));
    auto names = namesOf(dir.get());
    if (!names)
        return Fail(names.error());
    std::vector<LocalChild> children;
    children.reserve(names->size());
    for (const std::string &name : *names) {
        LocalChild child {QFile::decodeName(QByteArray::fromStdString(name)), {}};
        if (::fstatat(dir.get(), name.c_str(), &child.Stat, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(SystemFailure(errno));
        children.push_back(std::move(child));
    }
    return children;
}

std::vector<Entry> FilterEntries(
    const std::vector<Entry> &entries, const QString &text, bool showHidden)
{
    std::vector<Entry> shown;
    for (const Entry &entry : entries) {
        // An entry is kept when hidden files are shown or it is not hidden, and its name contains
        // the text ignoring case. An empty text matches every name.
        if ((showHidden || !entry.Hidden) && entry.Name.contains(text, Qt::CaseInsensitive))
            shown.push_back(entry);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Folders sort before files, then by name through a case-insensitive collator. For example, a
    // folder "B" and files "b" and "a" come out as B, a, b.
    std::stable_sort(shown.begin(), shown.end(), [&](const Entry &a, const Entry &b) {
        if (a.Directory != b.Directory)
            return a.Directory;
        return collator.compare(a.Name, b.Name) < 0;
    });
    // The parent row is put first after sorting, so it never moves.
    shown.insert(shown.begin(), Entry::ParentRow());
    return shown;
}

std::optional<struct stat> LocalStat(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(native(path).c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

Outcome<base::UniqueFd> CreateExclusive(const QString &path)
{
    // O_EXCL makes this fail when the name already exists. The mode 0600 holds until CopyIntoPlace
    // sets the final mode.
    base::UniqueFd fd(
        ::open(native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return Fail(SystemFailure(errno));
    return fd;
}

QString TemporaryName(const QString &prefix)
{
    auto hex = base::RandomHex(16);
    // A failing random source throws instead of returning an Outcome.
    if (!hex)
        throw std::runtime_error("random source failed");
    return prefix + QString::fromStdString(*hex);
}

mode_t FinalMode(const std::optional<struct stat> &replaced)
{
    // A replaced regular file passes on its permission bits. Otherwise new files get 0666 less the
    // umask, for example 0644 under umask 022.
    if (replaced && S_ISREG(replaced->st_mode))
        return replaced->st_mode & 07777;
    return 0666 & ~CurrentUmask();
}

mode_t CurrentUmask()
{
    // umask() can only be read by setting it, which races with other threads creating files.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The value is parsed as octal, so "Umask:\t0022" gives 022. An unreadable status
                // file or a missing line gives 022.
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return static_cast<mode_t>(mask & 0777);
            }
        }
    }
    return 022;
}

Outcome<void> MoveLocal(const QString &source, const QString &target)
{
    // RENAME_NOREPLACE makes an existing target fail. Only a cross-device failure falls back to
    // copying.
    if (::renameat2(
            AT_FDCWD, native(source).c_str(), AT_FDCWD, native(target).c_str(), RENAME_NOREPLACE)
        == 0)
        return {};
    if (errno != EXDEV)
        return failErrno();
    return copyThenRemove(source, target);
}

Outcome<void> PlaceFile(const QString &temporary, const QString &target, bool replace)
{
    // With replace, rename overwrites the target in one step. Without it, an existing target fails
    // with EEXIST.
    const int result = replace ? ::rename(native(temporary).c_str(), native(target).c_str())
                               : ::renameat2(AT_FDCWD, native(temporary).c_str(), AT_FDCWD,
                                   native(target).c_str(), RENAME_NOREPLACE);
    if (result != 0)
        return failErrno();
    return {};
}

Outcome<void> CopyIntoPlace(int source, const QString &target, mode_t mode, bool replace)
{
    // The temporary file is made in the target's folder, so the final rename stays on one file
    // system.
    const QString temporary
        = TemporaryName(LocalJoin(QFileInfo(target).absolutePath(), QStringLiteral(".halcyra-")));
    auto out = CreateExclusive(temporary);
    if (!out)
        return Fail(out.error());
    auto fail = [&](int error) {
        ::unlink(native(temporary).c_str());
        return Fail(SystemFailure(error));
    };
    // Copies in 64 KiB blocks until a read returns 0. Every failure from here on unlinks the
    // temporary file.
    std::string buffer(1 << 16, '\0');
    while (true) {
        const ssize_t n = base::ReadRetrying(source, buffer.data(), buffer.size());
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        if (const int error
            = base::WriteFully(out->get(), std::string_view(buffer.data(), std::size_t(n)));
            error != 0)
            return fail(error);
    }
    // The mode is set and the data synced before the rename, so the renamed file already has its
    // final mode and flushed content.
    if (::fchmod(out->get(), mode) != 0 || ::fsync(out->get()) != 0)
        return fail(errno);
    // A failed close may mean lost data (a write-back error seen only now).
    if (auto closed = out->close(); !closed)
        return fail(closed.error().systemCode());
    // A failed placement, such as an existing target with replace off, unlinks the temporary file.
    if (auto placed = PlaceFile(temporary, target, replace); !placed) {
        ::unlink(native(temporary).c_str());
        return placed;
    }
    return {};
}

Outcome<void> MakeLocalFolder(const QString &path)
{
    // The 0777 mode is reduced by the umask.
    if (::mkdir(native(path).c_str(), 0777) == 0)
        return {};
    const int error = errno;
    struct stat st
    {
    };
    // An existing folder counts as success. An existing file or link under the name fails with
    // EEXIST.
    if (error == EEXIST && ::lstat(native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {};
    return Fail(SystemFailure(error));
}

Outcome<void> RemoveLocal(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(native(path).c_str(), &st) != 0)
        return failErrno();
    // Anything that is not a folder, including a link to one, is unlinked itself.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(native(path).c_str()) != 0)
            return failErrno();
        return {};
    }
    // The folder is opened without following links, emptied through its descriptor, then removed
    // by path.
    base::UniqueFd dir(
        ::open(native(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return failErrno();
    if (auto removed = removeContents(dir.get()); !removed)
        return removed;
    if (::rmdir(native(path).c_str()) != 0)
        return failErrno();
    return {};
}

} // namespace desktop::files
