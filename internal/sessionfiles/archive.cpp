// Packing items of the location into a new ZIP archive and unpacking an archive into a new
// folder, within fixed limits of entries, bytes and time. Both build their result under a
// temporary name beside the destination, sync it, and give it the destination's name only by a
// rename that never replaces, so a destination is either absent or complete, even after a crash.
//
// minizip reads and writes the container; the validation is ours. Unpacking checks every name
// and kind before it writes anything, then inflates each entry itself from the raw data so that
// what is actually written is counted and capped: an entry that inflates beyond the size it
// declares is stopped right there, whatever the archive claims.

#include "internal/base/fd_io.h"
#include "internal/base/folders_beneath.h"
#include "internal/base/zip_entry_content.h"
#include "internal/sessionfiles/errors.h"
#include "internal/sessionfiles/session.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

namespace sessionfiles {
namespace {

constexpr std::size_t kMaxItems = 256;
constexpr std::size_t kMaxEntries = 10000;
constexpr std::uint64_t kMaxContent = 536870912;
constexpr std::chrono::seconds kTimeLimit {20};
constexpr std::size_t kCopyChunk = 64 * 1024;

// Bit 11 of the general purpose flag: names are UTF-8.
constexpr uLong kUtf8Names = 1u << 11;
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
constexpr uLong kDosFolder = 0x10;
constexpr uLong kDosReparsePoint = 0x400;

base::Error archiveError(std::string text)
{
    return codeError(kTransferFailed, std::move(text));
}

// minizip's file functions over a descriptor we opened (below the location). minizip reads
// its directory a few bytes at a time and writes headers field by field, so both directions go
// through a buffer; a write meets the file when the buffer fills, when minizip writes somewhere
// else (it seeks back to patch a header) or when it closes the stream.
class FdStream
{
public:
    explicit FdStream(int fd)
        : m_fd(fd)
    { }

    uLong read(void *out, uLong size)
    {
        if (!flush())
            return 0;
        auto *dest = static_cast<char *>(out);
        uLong done = 0;
        while (done < size) {
            if (m_position >= m_readStart && m_position < m_readStart + m_readLength) {
                const auto offset = static_cast<std::size_t>(m_position - m_readStart);
                const std::size_t n = std::min<std::size_t>(size - done, m_readLength - offset);
                std::memcpy(dest + done, m_readBuffer.data() + offset, n);
                done += static_cast<uLong>(n);
                m_position += n;
                continue;
            }
            m_readBuffer.resize(kBuffer);
            const ssize_t n = base::ReadRetrying(
                m_fd, m_readBuffer.data(), m_readBuffer.size(), static_cast<off_t>(m_position));
            if (n < 0)
                m_error = errno;
            if (n <= 0)
                break;
            m_readStart = m_position;
            m_readLength = static_cast<std::size_t>(n);
        }
        return done;
    }

    uLong write(const void *data, uLong size)
    {
        m_readLength = 0;
        if (!m_writeBuffer.empty() && m_position != m_writeStart + m_writeBuffer.size() && !flush())
            return 0;
        if (m_writeBuffer.empty())
            m_writeStart = m_position;
        m_writeBuffer.append(static_cast<const char *>(data), size);
        m_position += size;
        if (m_writeBuffer.size() >= kBuffer && !flush())
            return 0;
        return size;
    }

    ZPOS64_T tell() const { return m_position; }

    long seek(ZPOS64_T offset, int origin)
    {
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            m_position = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            m_position += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END: {
            if (!flush())
                return -1;
            struct stat st
            {
            };
            if (::fstat(m_fd, &st) != 0)
                return -1;
            m_position = static_cast<ZPOS64_T>(st.st_size) + offset;
            return 0;
        }
        default:
            return -1;
        }
    }

    bool flush()
    {
        const int error = base::WriteFully(m_fd, m_writeBuffer, static_cast<off_t>(m_writeStart));
        m_writeBuffer.clear();
        if (error != 0) {
            m_error = error;
            return false;
        }
        return m_error == 0;
    }

    int error() const { return m_error; }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    int m_fd;
    ZPOS64_T m_position = 0;
    int m_error = 0;
    std::string m_readBuffer;
    ZPOS64_T m_readStart = 0;
    std::size_t m_readLength = 0;
    std::string m_writeBuffer;
    ZPOS64_T m_writeStart = 0;
};

voidpf ZCALLBACK streamOpen(voidpf, const void *stream, int)
{
    return const_cast<void *>(stream);
}

uLong ZCALLBACK streamRead(voidpf, voidpf stream, void *buffer, uLong size)
{
    return static_cast<FdStream *>(stream)->read(buffer, size);
}

uLong ZCALLBACK streamWrite(voidpf, voidpf stream, const void *buffer, uLong size)
{
    return static_cast<FdStream *>(stream)->write(buffer, size);
}

ZPOS64_T ZCALLBACK streamTell(voidpf, voidpf stream)
{
    return static_cast<FdStream *>(stream)->tell();
}

long ZCALLBACK streamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    return static_cast<FdStream *>(stream)->seek(offset, origin);
}

int ZCALLBACK streamClose(voidpf, voidpf stream)
{
    return static_cast<FdStream *>(stream)->flush() ? 0 : -1;
}

int ZCALLBACK streamError(voidpf, voidpf stream)
{
    return static_cast<FdStream *>(stream)->error();
}

zlib_filefunc64_def streamFunctions()
{
    zlib_filefunc64_def f {};
    f.zopen64_file = streamOpen;
    f.zread_file = streamRead;
    f.zwrite_file = streamWrite;
    f.ztell64_file = streamTell;
    f.zseek64_file = streamSeek;
    f.zclose_file = streamClose;
    f.zerror_file = streamError;
    return f;
}

std::string lastElement(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Status streamFailure(const FdStream &stream, std::string text)
{
    if (stream.error() != 0)
        return base::fail(systemError(std::move(text), stream.error()));
    return base::fail(archiveError(std::move(text)));
}

// ---------------------------------------------------------------------------------------------
// Packing

class Packer
{
public:
    Packer(int root, zipFile zip, FdStream &stream, const base::Clock &clock)
        : m_root(root)
        , m_zip(zip)
        , m_stream(stream)
        , m_clock(clock)
        , m_deadline(clock.steadyNow() + kTimeLimit)
    { }

    base::Status addItem(const std::string &item);

private:
    struct Frame
    {
        UniqueFd folder;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::string prefix; // archive name of the folder, with a trailing "/"
    };

    // Counts, checks and writes one entry; returns the open folder to descend into, if any.
    base::Result<std::optional<Frame>> addEntry(int parent, const std::string &name,
        const std::string &itemPath, const std::string &archiveName);
    base::Status writeHeader(const std::string &name, const FileInfo &info, bool folder);
    base::Status copyFile(int fd, const FileInfo &info);
    base::Result<std::vector<std::string>> folderNames(UniqueFd folder);
    bool late() const { return m_clock.steadyNow() >= m_deadline; }

    int m_root;
    zipFile m_zip;
    FdStream &m_stream;
    const base::Clock &m_clock;
    std::chrono::steady_clock::time_point m_deadline;
    std::size_t m_entries = 0;
    std::uint64_t m_bytes = 0;
    std::set<std::string> m_names;
};

base::Status Packer::addItem(const std::string &item)
{
    auto first = addEntry(-1, lastElement(item), item, lastElement(item));
    if (!first)
        return base::fail(first.error());
    std::vector<Frame> stack;
    if (*first)
        stack.push_back(std::move(**first));
    // Depth first, the entries of each folder in byte order of their names.
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string name = top.names[top.next++];
        auto child = addEntry(top.folder.get(), name, {}, top.prefix + name);
        if (!child)
            return base::fail(child.error());
        if (*child)
            stack.push_back(std::move(**child));
    }
    return {};
}

base::Result<std::optional<Packer::Frame>> Packer::addEntry(int parent, const std::string &name,
    const std::string &itemPath, const std::string &archiveName)
{
    if (name.starts_with(kTemporaryPrefix))
        return std::optional<Frame>();
    if (late())
        return base::fail(archiveError("archive time limit"));
    if (++m_entries > kMaxEntries)
        return base::fail(archiveError("too many entries"));

    // The selected item is resolved below the location (a link that stays inside is followed);
    // everything below it is taken as it is, and a link there is refused.
    const bool item = parent < 0;
    auto handle = item ? openBeneath(m_root, itemPath, O_PATH)
                       : openBeneath(parent, name, O_PATH | O_NOFOLLOW);
    if (!handle)
        return base::fail(handle.error());
    auto info = statFd(handle->get());
    if (!info)
        return base::fail(info.error());
    if (info->kind != FileKind::Directory && info->kind != FileKind::Regular)
        return base::fail(codeError(kAccessDenied, "not a file or folder"));
    // A host name that a request could not name (a backslash, a drive colon, a control
    // character, invalid UTF-8) would make an archive that unpacks elsewhere in surprising
    // places; such an archive is not made.
    if (!validPath(name))
        return base::fail(codeError(kAccessDenied, "name not allowed in an archive"));
    if (!m_names.insert(archiveName).second)
        return base::fail(codeError(kExists, "name occurs twice"));

    const bool folder = info->kind == FileKind::Directory;
    if (auto s = writeHeader(folder ? archiveName + "/" : archiveName, *info, folder); !s)
        return base::fail(s.error());

    if (!folder) {
        m_bytes += static_cast<std::uint64_t>(info->size);
        if (m_bytes > kMaxContent)
            return base::fail(archiveError("archive too large"));
        // Opened again by name for reading: the look above went through an O_PATH handle, so a
        // device or FIFO was refused before any open that could have side effects.
        auto opened = item ? openBeneath(m_root, itemPath, O_RDONLY | O_NONBLOCK)
                           : openBeneath(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!opened)
            return base::fail(opened.error());
        UniqueFd file = std::move(*opened);
        auto again = statFd(file.get());
        if (!again || again->kind != FileKind::Regular || !again->sameFile(*info))
            return base::fail(archiveError("file changed"));
        if (auto s = copyFile(file.get(), *info); !s)
            return base::fail(s.error());
        if (zipCloseFileInZip(m_zip) != ZIP_OK)
            return base::fail(streamFailure(m_stream, "write archive").error());
        return std::optional<Frame>();
    }

    if (zipCloseFileInZip(m_zip) != ZIP_OK)
        return base::fail(streamFailure(m_stream, "write archive").error());
    const int fd = ::openat(handle->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return base::fail(systemError("open " + archiveName, errno));
    UniqueFd opened(fd);
    auto again = statFd(opened.get());
    if (!again || !again->sameFile(*info))
        return base::fail(archiveError("folder changed"));
    Frame frame;
    frame.folder = std::move(opened);
    const int folderFd = frame.folder.get();
    auto names = folderNames(UniqueFd(::dup(folderFd)));
    if (!names)
        return base::fail(names.error());
    frame.names = std::move(*names);
    frame.prefix = archiveName + "/";
    return std::optional<Frame>(std::move(frame));
}

base::Result<std::vector<std::string>> Packer::folderNames(UniqueFd folder)
{
    if (!folder.valid())
        return base::fail(systemError("open folder", errno));
    ::lseek(folder.get(), 0, SEEK_SET);
    FolderReader reader(std::move(folder));
    std::vector<DirEntry> entries;
    std::vector<std::string> names;
    std::size_t counted = m_entries;
    while (true) {
        entries.clear();
        if (auto s = reader.read(500, entries); !s)
            return base::fail(s.error());
        if (entries.empty())
            break;
        for (DirEntry &e : entries) {
            // Refused before reading further: this folder alone would pass the entry limit.
            if (!e.name.starts_with(kTemporaryPrefix) && ++counted > kMaxEntries)
                return base::fail(archiveError("too many entries"));
            names.push_back(std::move(e.name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

base::Status Packer::writeHeader(const std::string &name, const FileInfo &info, bool folder)
{
    zip_fileinfo zi {};
    std::tm local {};
    const std::time_t seconds = info.modified.tv_sec;
    if (::localtime_r(&seconds, &local) && local.tm_year >= 80) {
        zi.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        zi.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        zi.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        zi.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        zi.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        zi.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    } else {
        // Before 1980 a ZIP date cannot say; the format's first day stands in.
        zi.tmz_date.tm_mday = 1;
        zi.tmz_date.tm_year = 1980;
    }
    zi.external_fa = (static_cast<uLong>(info.mode & 0xFFFF) << 16) | (folder ? kDosFolder : 0);
    const int method = folder ? 0 : Z_DEFLATED;
    const int level = folder ? 0 : Z_DEFAULT_COMPRESSION;
    if (zipOpenNewFileInZip4_64(m_zip, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method,
            level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kUtf8Names, 0)
        != ZIP_OK)
        return streamFailure(m_stream, "write archive");
    return {};
}

base::Status Packer::copyFile(int fd, const FileInfo &info)
{
    // At most one byte more than the size: a file that grew is noticed without reading it all.
    const auto limit = static_cast<std::uint64_t>(info.size) + 1;
    std::uint64_t copied = 0;
    std::string buffer(kCopyChunk, '\0');
    while (copied < limit) {
        if (late())
            return base::fail(archiveError("archive time limit"));
        const auto want
            = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, limit - copied));
        const ssize_t n = base::ReadRetrying(fd, buffer.data(), want);
        if (n < 0)
            return base::fail(systemError("read", errno));
        if (n == 0)
            break;
        if (zipWriteInFileInZip(m_zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK)
            return streamFailure(m_stream, "write archive");
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied != static_cast<std::uint64_t>(info.size))
        return base::fail(archiveError("file changed"));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Unpacking

struct CheckedEntry
{
    std::string name; // without the trailing "/"
    bool folder = false;
    unz64_file_pos position {};
    std::uint64_t size = 0; // declared uncompressed size
    std::uint64_t compressedSize = 0;
    uLong crc = 0;
    uLong method = 0;
    uLong flag = 0;
};

enum class EntryKind { Folder, File, Refused };

EntryKind entryKind(const unz_file_info64 &info, std::string_view name)
{
    const uLong host = info.version >> 8;
    const uLong attributes = info.external_fa;
    bool folder = name.ends_with('/');
    // Unix and macOS keep the mode in the high half of the external attributes.
    if (host == 3 || host == 19) {
        const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
        if (type == S_IFDIR)
            folder = true;
        else if (type != 0 && type != S_IFREG)
            return EntryKind::Refused;
    } else {
        if (attributes & kDosReparsePoint)
            return EntryKind::Refused;
        if (attributes & kDosFolder)
            folder = true;
    }
    return folder ? EntryKind::Folder : EntryKind::File;
}

base::Result<std::string> currentName(unzFile zip, unz_file_info64 &info)
{
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return base::fail(archiveError("damaged archive"));
    std::string name(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(
            zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0)
        != UNZ_OK)
        return base::fail(archiveError("damaged archive"));
    name.resize(info.size_filename);
    return name;
}

class Unpacker
{
public:
    Unpacker(unzFile zip, FdStream &stream, const base::Clock &clock)
        : m_zip(zip)
        , m_stream(stream)
        , m_clock(clock)
    { }

    base::Result<std::vector<CheckedEntry>> check();
    base::Status extract(const std::vector<CheckedEntry> &entries, int folder);

private:
    base::Status extractFile(const CheckedEntry &entry, int out);
    bool late() const { return m_clock.steadyNow() >= m_deadline; }

    unzFile m_zip;
    FdStream &m_stream;
    const base::Clock &m_clock;
    std::chrono::steady_clock::time_point m_deadline {};
    std::uint64_t m_written = 0;
};

base::Result<std::vector<CheckedEntry>> Unpacker::check()
{
    unz_global_info64 global {};
    if (unzGetGlobalInfo64(m_zip, &global) != UNZ_OK)
        return base::fail(archiveError("damaged archive"));
    if (global.number_entry > kMaxEntries)
        return base::fail(archiveError("too many entries"));

    std::vector<CheckedEntry> out;
    std::uint64_t declared = 0;
    int status = unzGoToFirstFile(m_zip);
    while (status == UNZ_OK) {
        if (out.size() >= kMaxEntries)
            return base::fail(archiveError("too many entries"));
        unz_file_info64 info {};
        auto name = currentName(m_zip, info);
        if (!name)
            return base::fail(name.error());
        std::string clean = *name;
        if (clean.ends_with('/'))
            clean.pop_back();
        // The same rule as every path of a request: nothing rooted, no drive, no "..", no
        // backslash, no reserved device name, no control character.
        if (!validPath(clean) || clean == ".")
            return base::fail(codeError(kAccessDenied, "invalid entry name"));
        const EntryKind kind = entryKind(info, *name);
        if (kind == EntryKind::Refused)
            return base::fail(codeError(kAccessDenied, "link entry"));
        CheckedEntry entry;
        entry.name = std::move(clean);
        entry.folder = kind == EntryKind::Folder;
        entry.size = info.uncompressed_size;
        entry.compressedSize = info.compressed_size;
        entry.crc = info.crc;
        entry.method = info.compression_method;
        entry.flag = info.flag;
        declared += entry.folder ? 0 : entry.size;
        if (entry.size > kMaxContent || declared > kMaxContent)
            return base::fail(archiveError("archive too large"));
        if (unzGetFilePos64(m_zip, &entry.position) != UNZ_OK)
            return base::fail(archiveError("damaged archive"));
        out.push_back(std::move(entry));
        status = unzGoToNextFile(m_zip);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE)
        return base::fail(streamFailure(m_stream, "damaged archive").error());
    return out;
}

base::Status Unpacker::extract(const std::vector<CheckedEntry> &entries, int folder)
{
    m_deadline = m_clock.steadyNow() + kTimeLimit;
    for (const CheckedEntry &entry : entries) {
        if (late())
            return base::fail(archiveError("archive time limit"));
        // The archive file could change under us: extract only what was checked.
        unz64_file_pos position = entry.position;
        unz_file_info64 info {};
        if (unzGoToFilePos64(m_zip, &position) != UNZ_OK)
            return base::fail(archiveError("damaged archive"));
        auto name = currentName(m_zip, info);
        if (!name || info.uncompressed_size != entry.size || info.crc != entry.crc
            || info.compression_method != entry.method
            || info.compressed_size != entry.compressedSize
            || (name->ends_with('/') ? name->substr(0, name->size() - 1) : *name) != entry.name)
            return base::fail(archiveError("archive changed"));

        if (entry.folder) {
            auto made = base::OpenFoldersBeneath(folder, entry.name, 0700);
            if (!made)
                return base::fail(made.error());
            continue;
        }
        const std::size_t slash = entry.name.rfind('/');
        auto parent = base::OpenFoldersBeneath(folder,
            slash == std::string::npos ? std::string_view()
                                       : std::string_view(entry.name).substr(0, slash),
            0700);
        if (!parent)
            return base::fail(parent.error());
        auto file = createFileAt(
            parent->get(), slash == std::string::npos ? entry.name : entry.name.substr(slash + 1));
        if (!file)
            return base::fail(file.error());
        if (auto s = extractFile(entry, file->get()); !s)
            return s;
        if (auto s = file->close(); !s)
            return s;
    }
    return {};
}

base::Status Unpacker::extractFile(const CheckedEntry &entry, int out)
{
    if (entry.flag & 1)
        return base::fail(archiveError("encrypted entry"));
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        return base::fail(archiveError("unsupported method"));
    int method = 0;
    int level = 0;
    // Raw: minizip hands over the stored bytes and we inflate them, so the output is ours to
    // count and stop.
    if (unzOpenCurrentFile2(m_zip, &method, &level, 1) != UNZ_OK)
        return base::fail(archiveError("damaged entry"));
    struct Close
    {
        unzFile zip;
        ~Close() { unzCloseCurrentFile(zip); }
    } close {m_zip};

    std::optional<base::Status> stopped;
    const base::ZipEntryCopyEnd end = base::CopyZipEntryContent(
        {entry.method == Z_DEFLATED, entry.size, static_cast<std::uint32_t>(entry.crc)}, kCopyChunk,
        [&](char *data, unsigned capacity) {
            if (late()) {
                stopped = base::fail(archiveError("archive time limit"));
                return -1;
            }
            const int n = unzReadCurrentFile(m_zip, data, capacity);
            if (n < 0)
                stopped = base::fail(streamFailure(m_stream, "damaged entry").error());
            return n;
        },
        [&](const char *data, std::size_t size) {
            // Counted as written, not as declared: the whole extraction may not pass the content
            // limit, whatever the archive says.
            if (m_written + size > kMaxContent)
                stopped = base::fail(archiveError("archive too large"));
            else if (auto s = writeAll(out, std::string_view(data, size)); !s)
                stopped = std::move(s);
            else
                m_written += size;
            return !stopped;
        });
    if (stopped)
        return std::move(*stopped);
    switch (end) {
    case base::ZipEntryCopyEnd::Complete:
        return {};
    case base::ZipEntryCopyEnd::Oversized:
        return base::fail(archiveError("entry larger than declared"));
    case base::ZipEntryCopyEnd::SetupFailed:
        return base::fail(archiveError("inflate failed"));
    case base::ZipEntryCopyEnd::Stopped:
    case base::ZipEntryCopyEnd::Damaged:
        break;
    }
    return base::fail(archiveError("damaged entry"));
}

} // namespace

base::Status Session::pack(const Request &request)
{
    if (auto s = mutate(request); !s)
        return s;
    if (request.paths.empty() || request.paths.size() > kMaxItems)
        return failWith(kTransferFailed, "invalid item count");
    if (auto info = statBeneath(root(), request.path))
        return failWith(kExists, "archive exists");
    else if (!isMissing(info.error()))
        return base::fail(info.error());

    auto beside = temporaryBeside(root(), request.path);
    if (!beside)
        return base::fail(beside.error());
    auto &[parent, temporary] = *beside;

    FdStream stream(temporary.file.get());
    zlib_filefunc64_def functions = streamFunctions();
    zipFile zip = zipOpen2_64(&stream, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip)
        return base::fail(archiveError("archive writer failed"));
    bool zipOpen = true;
    struct Abandon
    {
        zipFile zip;
        bool &open;
        ~Abandon()
        {
            if (open)
                zipClose(zip, nullptr);
        }
    } abandon {zip, zipOpen};

    Packer packer(root(), zip, stream, *m_clock);
    for (const std::string &item : request.paths) {
        if (!validPath(item) || item == "." || item == request.path)
            return failWith(kTransferFailed, "invalid item");
        if (auto s = packer.addItem(item); !s)
            return s;
    }
    zipOpen = false;
    if (zipClose(zip, nullptr) != ZIP_OK)
        return streamFailure(stream, "write archive");
    if (::fsync(temporary.file.get()) != 0)
        return base::fail(systemError("flush archive", errno));
    if (auto s = temporary.file.close(); !s)
        return s;
    if (auto s
        = renameNoReplace(parent.folder.get(), temporary.name(), parent.folder.get(), parent.name);
        !s)
        return s;
    temporary.keep();
    return {};
}

base::Status Session::unpack(const Request &request)
{
    if (auto s = mutate(request); !s)
        return s;
    if (!validPath(request.target) || request.target == "." || request.target == request.path)
        return failWith(kTransferFailed, "invalid target");
    if (auto info = statBeneath(root(), request.target))
        return failWith(kExists, "target exists");
    else if (!isMissing(info.error()))
        return base::fail(info.error());

    auto archiveInfo = statBeneath(root(), request.path);
    if (!archiveInfo)
        return base::fail(archiveInfo.error());
    if (archiveInfo->kind != FileKind::Regular
        || archiveInfo->size > static_cast<std::int64_t>(kMaxContent))
        return failWith(kTransferFailed, "not an archive file");
    auto archive = openBeneath(root(), request.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!archive)
        return base::fail(archive.error());
    auto opened = statFd(archive->get());
    if (!opened || opened->kind != FileKind::Regular || !opened->sameFile(*archiveInfo)
        || opened->size > static_cast<std::int64_t>(kMaxContent))
        return failWith(kTransferFailed, "not an archive file");

    FdStream stream(archive->get());
    zlib_filefunc64_def functions = streamFunctions();
    unzFile zip = unzOpen2_64(&stream, &functions);
    if (!zip)
        return failWith(kTransferFailed, "not a zip archive");
    struct CloseZip
    {
        unzFile zip;
        ~CloseZip() { unzClose(zip); }
    } closeZip {zip};

    Unpacker unpacker(zip, stream, *m_clock);
    // Every name, kind and size is checked before anything is written.
    auto entries = unpacker.check();
    if (!entries)
        return base::fail(entries.error());

    auto parent = openParent(root(), request.target);
    if (!parent)
        return base::fail(parent.error());
    auto name = temporaryPath(".");
    if (!name)
        return base::fail(name.error());
    if (auto s = makeFolderAt(parent->folder.get(), *name); !s)
        return s;
    struct Temporary
    {
        int folder;
        std::string name;
        bool kept = false;
        ~Temporary()
        {
            if (!kept)
                (void)removeTreeAt(folder, name);
        }
    } temporary {parent->folder.get(), *name};
    // Readable, not O_PATH: syncfs refuses a path-only descriptor. Opened before the first entry
    // is written, so that syncfs reports every write-back error of the tree (it reports those
    // met on the file system since the descriptor was opened).
    const int fd = ::openat(
        parent->folder.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return base::fail(systemError("open " + *name, errno));
    UniqueFd folder(fd);

    if (auto s = unpacker.extract(*entries, folder.get()); !s)
        return s;
    // One flush of the whole file system puts every file, folder and name of the tree on the
    // disk at once, where syncing each of them would cost a disk round trip per entry. Only then
    // may the folder take the target's name. The price: it also waits for other programs' data
    // on the same file system, and it does not reach the daemon of a FUSE file system.
    if (::syncfs(folder.get()) != 0)
        return base::fail(systemError("flush " + *name, errno));
    if (auto s
        = renameNoReplace(parent->folder.get(), temporary.name, parent->folder.get(), parent->name);
        !s)
        return s;
    temporary.kept = true;
    return {};
}

} // namespace sessionfiles
