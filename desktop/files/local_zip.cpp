/*
 * Packs items of a local folder into a new ZIP and unpacks a ZIP into a new folder, each through a
 * temporary beside the target that is moved into place only on success. Packer walks items
 * depth-first with lstat, writing a header per folder and deflating each regular file while
 * counting entries and bytes against the shared limits. Unpacking makes two passes over one
 * minizip handle: checkAll reads the whole directory and rejects bad names, links and oversized
 * totals, then Unpacker replays those entries in order, confirms each still matches, creates it
 * beneath a folder descriptor and inflates it raw while counting written bytes. minizip is handed
 * streams opened here, so its open and close never touch a path.
 */
#include "desktop/files/local_zip.h"

#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/remote_paths.h"
#include "internal/base/fd_io.h"
#include "internal/base/folders_beneath.h"
#include "internal/base/zip_entry_content.h"

#include <QFile>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace desktop::files {

namespace {

const char *const kTooMany = "Zbyt wiele elementów.";
const char *const kInvalid = "Nieprawidłowe archiwum.";
// Chunk size for reading source files and for copying inflated content.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Bit 11 of the ZIP general purpose flag, marking names as UTF-8; toStdString yields UTF-8 names.
constexpr uLong kUtf8Names = 1u << 11;
// Host 3 (Unix) in the high byte tells readers to take the high half of the external attributes as
// a Unix mode.
constexpr int kMadeByUnix = (3 << 8) | 20;

std::string native(const QString &path)
{
    // Converts to the local file name encoding for the POSIX calls below.
    return QFile::encodeName(path).toStdString();
}

// minizip over a stream we opened ourselves (O_EXCL, O_NOFOLLOW): its "path" is the FILE*.
voidpf ZCALLBACK openGiven(voidpf, const void *stream, int)
{
    // fill_fopen64_filefunc's stdio read, write and seek functions then receive this FILE* as
    // their stream.
    return const_cast<void *>(stream);
}

// The stream stays ours: minizip's close only flushes it.
int ZCALLBACK flushOnly(voidpf, voidpf stream)
{
    return std::fflush(static_cast<FILE *>(stream));
}

zlib_filefunc64_def givenStream()
{
    zlib_filefunc64_def functions {};
    // Starts from the stdio table so only open and close need replacing.
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = openGiven;
    functions.zclose_file = flushOnly;
    return functions;
}

struct FileCloser
{
    // fclose's result is lost here; CreateLocalZip releases the stream and closes it itself when
    // the result matters.
    void operator()(FILE *file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

FileHandle streamOf(base::UniqueFd fd, const char *mode)
{
    FILE *file = ::fdopen(fd.get(), mode);
    // fdopen takes the descriptor only on success; otherwise fd still owns it and closes it.
    if (file)
        fd.release();
    return FileHandle(file);
}

// ---------------------------------------------------------------------------------------------
// Packing

class Packer
{
public:
    explicit Packer(zipFile zip)
        : m_zip(zip)
    { }
    Outcome<void> add(const QString &path, const std::string &name, int depth);

private:
    Outcome<void> addFile(const QString &path, const std::string &name, const struct stat &st);
    Outcome<void> header(const std::string &name, const struct stat &st, bool folder);

    // Not owned; packInto opens and closes it.
    zipFile m_zip;
    // Counts every item, folders included, across all names of one archive.
    std::size_t m_entries = 0;
    // Sum of regular file sizes as lstat reported them.
    std::int64_t m_total = 0;
};

Outcome<void> Packer::add(const QString &path, const std::string &name, int depth)
{
    // Top-level names are at depth 0, so an item 65 levels below them fails, as does the 10001st
    // item.
    if (depth > kMaxZipDepth || ++m_entries > kMaxZipEntries)
        return Fail(TextFailure(kTooMany));
    auto st = LocalStat(path);
    if (!st)
        return Fail(SystemFailure(errno));
    if (S_ISLNK(st->st_mode))
        return Fail(TextFailure("Dowiązania nie są pakowane."));
    if (S_ISREG(st->st_mode))
        return addFile(path, name, *st);
    if (!S_ISDIR(st->st_mode))
        return Fail(SystemFailure(EINVAL)); // devices, pipes, sockets
    // The trailing "/" is what marks a folder entry for checkAll; folders carry no data and are
    // closed at once.
    if (auto written = header(name + "/", *st, true); !written)
        return written;
    if (zipCloseFileInZip(m_zip) != ZIP_OK)
        return Fail(IoFailure("archive write failed"));
    auto children = LocalChildren(path);
    if (!children)
        return Fail(children.error());
    // The first failure stops the walk; packInto and CreateLocalZip then discard the partial
    // archive.
    for (const LocalChild &child : *children) {
        auto added
            = add(LocalJoin(path, child.Name), name + "/" + child.Name.toStdString(), depth + 1);
        if (!added)
            return added;
    }
    return {};
}

Outcome<void> Packer::header(const std::string &name, const struct stat &st, bool folder)
{
    zip_fileinfo info {};
    struct tm local
    {
    };
    ::localtime_r(&st.st_mtim.tv_sec, &local);
    // tm_zip takes fields in struct tm order, the year in full.
    info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
        static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
        static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
    // Unix kind and plain permissions in the high half, the DOS folder bit in the low one.
    info.external_fa = folder ? ((S_IFDIR | 0755u) << 16) | 0x10u : (S_IFREG | 0644u) << 16;
    // Folders are stored (method 0), files deflated at level 1 as raw deflate (-MAX_WBITS) as ZIP
    // requires; the made-by and flag values go in last.
    const int opened = zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0,
        nullptr, folder ? 0 : Z_DEFLATED, folder ? 0 : 1, 0, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kUtf8Names, 0);
    if (opened != ZIP_OK)
        return Fail(IoFailure("archive write failed"));
    return {};
}

Outcome<void> Packer::addFile(const QString &path, const std::string &name, const struct stat &st)
{
    // Added before reading, so the limit rejects a file before any of it is copied.
    m_total += st.st_size;
    if (m_total > kMaxZipBytes)
        return Fail(TextFailure("Archiwum jest za duże."));
    // O_NOFOLLOW makes the open fail if the path became a link after lstat.
    base::UniqueFd in(::open(native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return Fail(SystemFailure(errno));
    // Opening first means a file that cannot be read leaves no entry header behind.
    if (auto written = header(name, st, false); !written)
        return written;
    std::string buffer(kCopyChunk, '\0');
    std::int64_t copied = 0;
    // Example: a 10-byte file grown to 70000 bytes gives one 65536-byte read, copied 65536 != 10,
    // and EAGAIN; a shrunken file hits n == 0 early and fails the same way.
    while (copied < st.st_size) {
        const ssize_t n = base::ReadRetrying(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return Fail(SystemFailure(errno));
        if (n == 0)
            break;
        if (zipWriteInFileInZip(m_zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK)
            return Fail(IoFailure("archive write failed"));
        copied += n;
    }
    // A file that changed while packed would break the byte count checked above.
    if (copied != st.st_size)
        return Fail(SystemFailure(EAGAIN));
    if (zipCloseFileInZip(m_zip) != ZIP_OK)
        return Fail(IoFailure("archive write failed"));
    return {};
}

Outcome<void> packInto(FILE *stream, const QString &folder, const QStringList &names)
{
    zlib_filefunc64_def functions = givenStream();
    // The "path" here is the stream, which openGiven returns unchanged.
    zipFile zip = zipOpen2_64(stream, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip)
        return Fail(IoFailure("archive write failed"));
    Packer packer(zip);
    Outcome<void> result;
    for (const QString &name : names) {
        // Each name becomes its own top-level entry, e.g. "docs" gives "docs/" and "docs/a.txt".
        result = packer.add(LocalJoin(folder, name), name.toStdString(), 0);
        if (!result)
            break;
    }
    // Closing writes the directory; after a failure it only frees the writer.
    if (zipClose(zip, nullptr) != ZIP_OK && result)
        result = Fail(IoFailure("archive write failed"));
    return result;
}

} // namespace

Outcome<void> CreateLocalZip(const QString &folder, const QStringList &names, const QString &target)
{
    // Beside the target, so PlaceFile can rename it into place within one file system.
    const QString temporary = TemporaryName(target + QStringLiteral(".halcyra-"));
    auto fd = CreateExclusive(temporary);
    if (!fd)
        return Fail(fd.error());
    // Kept because the stream owns the descriptor after streamOf; fchmod and fsync still need it.
    const int raw = fd->get();
    FileHandle stream = streamOf(std::move(*fd), "wb");
    Outcome<void> result = stream ? packInto(stream.get(), folder, names)
                                  : Outcome<void>(Fail(SystemFailure(errno)));
    // fflush first so stdio's buffer reaches the descriptor before fsync; fchmod replaces
    // CreateExclusive's 0600 with 0666 less umask.
    if (result
        && (std::fflush(stream.get()) != 0 || ::fchmod(raw, FinalMode(std::nullopt)) != 0
            || ::fsync(raw) != 0))
        result = Fail(SystemFailure(errno));
    // Released so fclose's own result can be checked; it only overrides a success.
    if (stream && std::fclose(stream.release()) != 0 && result)
        result = Fail(SystemFailure(errno));
    // replace is false, so a target that appeared meanwhile fails the call.
    if (result)
        result = PlaceFile(temporary, target, false);
    // Any failure, PlaceFile's included, removes the temporary.
    if (!result)
        ::unlink(native(temporary).c_str());
    return result;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Unpacking

struct CheckedEntry
{
    std::string name; // without a trailing "/"
    bool folder = false;
    // Compared again on extraction and used as the inflate length.
    std::uint64_t size = 0; // declared
    uLong crc = 0;
    uLong method = 0;
    // General purpose flag; bit 0 marks encryption.
    uLong flag = 0;
};

// The first call learns the name length, the second fills exactly that many bytes, so a NUL inside
// the name is kept for acceptableName to reject.
Outcome<std::string> currentName(unzFile zip, unz_file_info64 &info)
{
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return Fail(TextFailure(kInvalid));
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(
            zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0)
        != UNZ_OK)
        return Fail(TextFailure(kInvalid));
    return name;
}

// No "\", nothing rooted or drive-rooted, no ".", ".." or empty part, no NUL.
bool acceptableName(const std::string &name)
{
    if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos
        || name.front() == '/')
        return false;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    std::size_t start = 0;
    // The last part runs from the last slash to the end, so a trailing slash yields an empty part.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string_view part(name.data() + start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = slash + 1;
    }
    return true;
}

Outcome<std::vector<CheckedEntry>> checkAll(unzFile zip)
{
    unz_global_info64 global {};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
        return Fail(TextFailure(kInvalid));
    // The count in the end record is checked early; the loop below enforces the limit on the
    // entries actually walked.
    if (global.number_entry > kMaxZipEntries)
        return Fail(TextFailure(kTooMany));
    std::vector<CheckedEntry> entries;
    std::uint64_t declared = 0;
    int status = unzGoToFirstFile(zip);
    for (; status == UNZ_OK; status = unzGoToNextFile(zip)) {
        if (entries.size() >= kMaxZipEntries)
            return Fail(TextFailure(kTooMany));
        unz_file_info64 info {};
        auto name = currentName(zip, info);
        if (!name)
            return Fail(name.error());
        CheckedEntry entry;
        entry.folder = name->ends_with('/');
        entry.name = entry.folder ? name->substr(0, name->size() - 1) : *name;
        entry.size = info.uncompressed_size;
        entry.crc = info.crc;
        entry.method = info.compression_method;
        entry.flag = info.flag;
        // Folders add their declared size too, normally 0.
        declared += entry.size;
        // The high half holds a Unix mode; 0xA000 is the link type.
        const bool link = ((info.external_fa >> 16) & 0xF000) == 0xA000;
        // One bad entry fails the whole archive before anything is created.
        if (declared > static_cast<std::uint64_t>(kMaxZipBytes) || !acceptableName(entry.name)
            || link)
            return Fail(TextFailure(kInvalid));
        entries.push_back(std::move(entry));
    }
    // Anything but a clean end of the list is invalid.
    if (status != UNZ_END_OF_LIST_OF_FILE)
        return Fail(TextFailure(kInvalid));
    return entries;
}

// Replays the checked entries on the same unzFile; m_total spans all entries of the archive.
class Unpacker
{
public:
    explicit Unpacker(unzFile zip)
        : m_zip(zip)
    { }
    Outcome<void> extract(const std::vector<CheckedEntry> &entries, int folder);

private:
    Outcome<void> extractFile(const CheckedEntry &entry, int out);

    unzFile m_zip;
    std::uint64_t m_total = 0; // bytes actually written
};

Outcome<void> Unpacker::extract(const std::vector<CheckedEntry> &entries, int folder)
{
    // The status is carried so a missing next entry fails at the next comparison.
    int status = unzGoToFirstFile(m_zip);
    for (const CheckedEntry &entry : entries) {
        unz_file_info64 info {};
        auto name = status == UNZ_OK ? currentName(m_zip, info) : Fail(TextFailure(kInvalid));
        // The archive could change between the check and now: only what was checked is written.
        if (!name || *name != entry.name + (entry.folder ? "/" : "")
            || info.uncompressed_size != entry.size || info.crc != entry.crc)
            return Fail(TextFailure(kInvalid));
        // "a/b/c.txt" gives parent "a/b" and leaf "c.txt", "c.txt" an empty parent (the folder
        // itself), and a folder entry passes its whole name.
        const std::size_t slash = entry.name.rfind('/');
        const std::string_view parentPath = entry.folder ? std::string_view(entry.name)
            : slash == std::string::npos                 ? std::string_view()
                                         : std::string_view(entry.name).substr(0, slash);
        // Resolved from the temporary folder's descriptor rather than by path.
        auto parent = base::OpenFoldersBeneath(folder, parentPath, 0777);
        if (!parent)
            return Fail(SystemFailure(parent.error().find(base::ErrorKind::System)->systemCode()));
        if (!entry.folder) {
            const std::string leaf
                = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
            // O_EXCL also fails a file over a folder made by an earlier entry; the mode is 0666
            // less umask and stored bits are ignored.
            base::UniqueFd out(::openat(parent->get(), leaf.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!out.valid())
                return Fail(SystemFailure(errno)); // a name that occurs twice
            if (auto written = extractFile(entry, out.get()); !written)
                return written;
        }
        // Advanced only after the entry succeeded.
        status = unzGoToNextFile(m_zip);
    }
    return {};
}

Outcome<void> Unpacker::extractFile(const CheckedEntry &entry, int out)
{
    // Only stored (0) and deflated entries are inflated.
    if ((entry.flag & 1) || (entry.method != 0 && entry.method != Z_DEFLATED))
        return Fail(TextFailure(kInvalid)); // encrypted, or a method we do not inflate
    int method = 0;
    int level = 0;
    // Raw: we inflate ourselves, so what is written is ours to count and stop.
    if (unzOpenCurrentFile2(m_zip, &method, &level, 1) != UNZ_OK)
        return Fail(TextFailure(kInvalid));
    std::optional<Outcome<void>> stopped;
    // The reader yields raw bytes; CopyZipEntryContent inflates them up to entry.size and checks
    // the CRC.
    const base::ZipEntryCopyEnd end = base::CopyZipEntryContent(
        {entry.method == Z_DEFLATED, entry.size, static_cast<std::uint32_t>(entry.crc)}, kCopyChunk,
        [this](char *data, unsigned capacity) { return unzReadCurrentFile(m_zip, data, capacity); },
        [&](const char *data, std::size_t size) {
            // Counted as written, whatever the archive declares.
            if (m_total + size > static_cast<std::uint64_t>(kMaxZipBytes))
                stopped = Fail(TextFailure(kInvalid));
            else if (base::WriteFully(out, std::string_view(data, size)) != 0)
                stopped = Fail(SystemFailure(errno));
            else
                m_total += size;
            // Returning false ends the copy early.
            return !stopped;
        });
    // Closed on every path before the results are looked at; its own result is ignored.
    unzCloseCurrentFile(m_zip);
    // A write failure or exceeded limit takes precedence over the copy's end state.
    if (stopped)
        return *stopped;
    if (end == base::ZipEntryCopyEnd::SetupFailed)
        return Fail(IoFailure("inflate failed"));
    if (end != base::ZipEntryCopyEnd::Complete)
        return Fail(TextFailure(kInvalid));
    return {};
}

Outcome<void> unpackInto(unzFile zip, const QString &temporary)
{
    // Checked before anything is created, so an invalid archive leaves no folder.
    auto entries = checkAll(zip);
    if (!entries)
        return Fail(entries.error());
    // Private while it fills; the final folder gets the usual mode.
    if (::mkdir(native(temporary).c_str(), 0700) != 0)
        return Fail(SystemFailure(errno));
    base::UniqueFd folder(
        ::open(native(temporary).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return Fail(SystemFailure(errno));
    Unpacker unpacker(zip);
    if (auto extracted = unpacker.extract(*entries, folder.get()); !extracted)
        return extracted;
    // Set only once all entries are written; after a failure the folder stays 0700 until
    // ExtractLocalZip removes it.
    if (::fchmod(folder.get(), 0777 & ~CurrentUmask()) != 0)
        return Fail(SystemFailure(errno));
    return {};
}

} // namespace

Outcome<void> ExtractLocalZip(const QString &archive, const QString &target)
{
    // An early check only; MoveLocal below also refuses to replace, so a target that appears later
    // still fails.
    if (LocalStat(target))
        return Fail(IoFailure("EXISTS"));
    base::UniqueFd fd(::open(native(archive).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Fail(SystemFailure(errno));
    FileHandle stream = streamOf(std::move(fd), "rb");
    if (!stream)
        return Fail(SystemFailure(errno));
    zlib_filefunc64_def functions = givenStream();
    // The stream goes in as the path through givenStream.
    unzFile zip = unzOpen2_64(stream.get(), &functions);
    if (!zip)
        return Fail(TextFailure(kInvalid));
    const QString temporary = TemporaryName(target + QStringLiteral(".halcyra-"));
    Outcome<void> result = unpackInto(zip, temporary);
    // Closed before the move; the stream itself closes when stream leaves scope.
    unzClose(zip);
    if (result)
        result = MoveLocal(temporary, target);
    // After success the temporary is gone; after any failure, the move's included, it is removed
    // without following links.
    if (LocalStat(temporary)) {
        auto removed = RemoveLocal(temporary);
        static_cast<void>(removed); // the first failure is the one to show
    }
    return result;
}

} // namespace desktop::files
