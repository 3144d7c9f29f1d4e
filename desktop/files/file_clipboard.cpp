/*
 * Stages remote files in private folders under the data home, removes stale ones, builds and reads
 * clipboard data that names local files, and counts clipboard changes. Each staging folder is made
 * with a plain mkdir, so an existing name fails instead of being reused. Cleaning lists the root
 * through a descriptor opened without following links and deletes through descriptor-relative
 * calls, so a link is never followed. The revision count lives in a function-local ProcessRevision
 * that connects to QClipboard on first use once a QGuiApplication exists; a pointer set with
 * Replace takes its place.
 */
#include "desktop/files/file_clipboard.h"

#include "internal/base/crypto.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/folders.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::files {

namespace {

constexpr auto kCacheAge = std::chrono::hours(24);

// Exactly 32 characters, digits and a–f only: an upper-case letter, "." or ".." fails.
bool cacheName(const std::string &name)
{
    if (name.size() != 32)
        return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Makes one folder 0700 (an existing one keeps its mode) and refuses a link in its place.
bool privateFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted so an existing folder keeps its mode. lstat does not follow links, so a
    // link or a file at the path is refused.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the folder open at fd without following links, then removes it from its parent.
bool removeTree(int parent, const std::string &name, int depth)
{
    // Bounds the recursion at 256 levels below the folder being removed.
    if (depth > 256)
        return false;
    base::UniqueFd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    // fdopendir takes over the descriptor it is given, and closedir closes it, so the listing uses
    // a duplicate and fd stays open for fstatat and unlinkat.
    const int listing = ::dup(fd.get());
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool ok = true;
    while (dirent *entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        struct stat st
        {
        };
        // An entry that cannot be examined marks the result failed, but the other entries are
        // still removed.
        if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        // With AT_SYMLINK_NOFOLLOW, a link to a folder is not S_ISDIR, so unlinkat removes the
        // link itself.
        if (S_ISDIR(st.st_mode))
            ok = removeTree(fd.get(), child, depth + 1) && ok;
        else
            ok = ::unlinkat(fd.get(), child.c_str(), 0) == 0 && ok;
    }
    ::closedir(dir);
    // The folder is removed only if every entry went.
    return ok && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

bool names(const QString &folder, const QStringList &named)
{
    // The trailing slash keeps ".../abc" from matching a named ".../abcd".
    const QString prefix = folder + QLatin1Char('/');
    for (const QString &path : named) {
        const QString clean = QDir::cleanPath(path);
        if (clean == folder || clean.startsWith(prefix))
            return true;
    }
    return false;
}

class ProcessRevision : public ClipboardRevision
{
public:
    std::uint32_t Current() const override
    {
        watch();
        return m_count;
    }

private:
    void watch() const
    {
        auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        // Without a QGuiApplication there is no clipboard and the count stays 1. The QPointer
        // becomes null if the clipboard is destroyed, and a later call then connects again.
        if (!app || m_clipboard)
            return;
        m_clipboard = QGuiApplication::clipboard();
        QObject::connect(
            m_clipboard, &QClipboard::changed, m_clipboard, [this](QClipboard::Mode m) {
                // After the count wraps to 0 it is set back to 1, so a caller never sees 0.
                if (m == QClipboard::Clipboard && ++m_count == 0)
                    m_count = 1; // 0 is "do not check"
            });
    }
    mutable QPointer<QClipboard> m_clipboard;
    mutable std::uint32_t m_count = 1;
};

ClipboardRevision *g_replacement = nullptr;

} // namespace

QString TransferCacheRoot()
{
    return QString::fromStdString(platform::dataHome())
        + QStringLiteral("/HalcyraRemote/file-clipboard");
}

Outcome<QString> TransferCache()
{
    const QString root = TransferCacheRoot();
    const QString data = QString::fromStdString(platform::dataHome());
    // The data home itself may be shared; only the HalcyraRemote folder and the root are made
    // private.
    if (!QDir().mkpath(data))
        return Fail(Failure(FailureKind::InputOutput, "cannot create " + data.toStdString()));
    if (!privateFolder(data + QStringLiteral("/HalcyraRemote")) || !privateFolder(root))
        return Fail(
            Failure(FailureKind::InputOutput, "cannot create " + root.toStdString(), errno));
    auto name = base::RandomHex(16);
    if (!name)
        return Fail(Failure::FromError(name.error()));
    const QString path = root + QLatin1Char('/') + QString::fromStdString(*name);
    // An existing folder of the same name makes this fail rather than be reused.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        return Fail(Failure(FailureKind::InputOutput, std::strerror(errno), errno));
    return path;
}

int CleanTransferCache(const QStringList &named, std::chrono::system_clock::time_point now)
{
    const QByteArray root = QFile::encodeName(TransferCacheRoot());
    // A missing root, or a link in its place, removes nothing.
    base::UniqueFd fd(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    std::vector<std::string> old;
    const int listing = ::dup(fd.get());
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return 0;
    }
    // Folders modified at or after now minus 24 hours are kept; one modified 23 hours ago
    // survives.
    const auto cutoff = std::chrono::system_clock::to_time_t(now - kCacheAge);
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st
        {
        };
        if (!cacheName(name) || ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode) || st.st_mtime >= cutoff)
            continue;
        if (!names(TransferCacheRoot() + QLatin1Char('/') + QString::fromStdString(name), named))
            old.push_back(name);
    }
    ::closedir(dir);
    // Removal waits until the listing is closed, so the folder is not changed while being read.
    // Only folders removed completely are counted.
    int removed = 0;
    for (const std::string &name : old)
        removed += removeTree(fd.get(), name, 0) ? 1 : 0;
    return removed;
}

QMimeData *LocalFileData(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths) {
        // exists() follows links, so isSymLink keeps a dangling link in the list.
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            urls << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    }
    if (urls.isEmpty())
        return nullptr;
    auto *data = new QMimeData;
    data->setUrls(urls);
    // The first line is "copy", followed by one encoded URL per line.
    QByteArray gnome("copy");
    for (const QUrl &url : urls)
        gnome += '\n' + url.toEncoded();
    data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
    return data;
}

QStringList LocalPaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        // URLs that are not local files, or that give an empty path, are skipped.
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

ClipboardRevision &ClipboardRevision::Process()
{
    // The real source is built on the first call even while a replacement is set.
    static ProcessRevision process;
    return g_replacement ? *g_replacement : process;
}

void ClipboardRevision::Replace(ClipboardRevision *source)
{
    g_replacement = source;
}

} // namespace desktop::files
