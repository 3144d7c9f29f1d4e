// Moving file content: chunked reading of a host file and chunked writing of a new or
// replacing file.

#include "internal/base/fd_io.h"
#include "internal/sessionfiles/errors.h"
#include "internal/sessionfiles/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sessionfiles {

// Opens a file for chunked reading; the descriptor and the size seen now stay in m_reader and
// m_readSize until closeReader, and only one reader may exist at a time.
base::Status Session::readOpen(const Request &request, Response &response)
{
    if (!validPath(request.path) || m_reader.valid())
        return failWith(kInvalidRequest, "invalid read-open");
    auto info = statBeneath(root(), request.path);
    if (!info)
        return base::fail(info.error());
    if (info->kind != FileKind::Regular || info->size > kMaxFileSize)
        return failWith(kInvalidRequest, "not a readable file");
    // Non-blocking, so a FIFO swapped in after the look cannot stall the session.
    auto file = openBeneath(root(), request.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file)
        return base::fail(file.error());
    auto opened = statFd(file->get());
    // The descriptor's own stat must still show a regular file within the limit and be the same
    // file the path lookup found.
    if (!opened || opened->kind != FileKind::Regular || opened->size > kMaxFileSize
        || !opened->sameFile(*info))
        return failWith(kInvalidRequest, "not a readable file");
    m_reader = std::move(*file);
    // The size is fixed here; read checks offsets against this value, not the file's later size.
    m_readSize = opened->size;
    response.size = m_readSize;
    return {};
}

base::Status Session::read(const Request &request, Response &response)
{
    if (!m_reader.valid() || request.offset < 0 || request.offset > m_readSize)
        return failWith(kInvalidRequest, "invalid read");
    // Chunk length is the rest of the file capped at kMaxChunk: for the tests' 40000-byte file,
    // offset 32768 yields 7232 bytes and offset 40000 an empty chunk.
    const auto n = static_cast<std::size_t>(std::min(m_readSize - request.offset, kMaxChunk));
    std::string data(n, '\0');
    // Positional reads leave no file position behind, so chunks may be asked for in any order or
    // repeated.
    const ssize_t got
        = base::ReadFully(m_reader.get(), data.data(), n, static_cast<off_t>(request.offset));
    // A short read means the file shrank below the size recorded at open; the reader stays open.
    if (got < 0 || static_cast<std::size_t>(got) != n)
        return failWith(kTransferFailed, "file changed");
    response.data = std::move(data);
    return {};
}

base::Status Session::readClose()
{
    closeReader();
    return {};
}

// The tests show read-close succeeding even with no reader open.
void Session::closeReader()
{
    m_reader.reset();
    m_readSize = 0;
}

// Starts an upload into a temporary beside the target; the target name is taken only by finish.
base::Status Session::begin(const Request &request)
{
    if (!validPath(request.path) || request.path == "." || request.size < 0
        || request.size > kMaxFileSize || m_upload)
        return failWith(kInvalidRequest, "invalid begin");

    std::optional<FileInfo> replaceInfo;
    // An existing target is accepted only with overwrite set and only if it is regular; its stat
    // is kept so finish can detect a change made meanwhile.
    if (auto info = statBeneath(root(), request.path)) {
        if (!request.overwrite || info->kind != FileKind::Regular)
            return failWith(kExists, "target exists");
        replaceInfo = *info;
    } else if (!isMissing(info.error())) {
        return base::fail(info.error());
    }

    auto beside = temporaryBeside(root(), request.path);
    if (!beside)
        return base::fail(beside.error());
    TemporaryFile &temporary = beside->temporary;
    // Only a replacement copies the old permission bits; a new file keeps the temporary's own
    // mode.
    if (replaceInfo && ::fchmod(temporary.file.get(), replaceInfo->mode & 0777) != 0)
        return base::fail(systemError("chmod", errno));

    Upload upload = newUpload(*beside, request);
    upload.replaceInfo = replaceInfo;
    m_upload = std::move(upload);
    return {};
}

// Moves the temporary's descriptor and the parent folder's descriptor out of beside into a fresh
// Upload, so beside must not be used for them afterwards.
Session::Upload Session::newUpload(TemporaryBeside &beside, const Request &request)
{
    auto &[parent, temporary] = beside;
    Upload upload;
    upload.file = std::move(temporary.file);
    upload.folder = std::move(parent.folder);
    upload.temporaryName = temporary.name();
    upload.targetName = parent.name;
    // upload.temporary is the temporary's path relative to the root, used in error messages:
    // "sub/f" with temporary T gives "sub/T", and "f" gives just T.
    const std::size_t slash = request.path.rfind('/');
    upload.temporary = slash == std::string::npos
        ? temporary.name()
        : request.path.substr(0, slash + 1) + temporary.name();
    upload.target = request.path;
    upload.size = request.size;
    temporary.keep();
    return upload;
}

base::Status Session::write(const Request &request)
{
    // Chunks arrive strictly in order: non-empty, at most kMaxChunk, starting exactly at the
    // current offset and not passing the declared size; with size 40000 after 32768 bytes, only
    // offset 32768 with up to 7232 bytes is accepted.
    if (!m_upload || !m_upload->file.valid() || request.offset != m_upload->offset
        || request.data.empty() || static_cast<std::int64_t>(request.data.size()) > kMaxChunk
        || m_upload->offset + static_cast<std::int64_t>(request.data.size()) > m_upload->size)
        return failWith(kInvalidRequest, "invalid write");
    std::size_t written = 0;
    auto s = writeAll(m_upload->file.get(), request.data, &written);
    // The offset grows by what was actually written, even when writeAll fails partway, so the next
    // write must start where the data on disk ends.
    m_upload->offset += static_cast<std::int64_t>(written);
    return s;
}

base::Status Session::finish()
{
    if (!m_upload || m_upload->offset != m_upload->size)
        return failWith(kInvalidRequest, "upload incomplete");
    Upload &upload = *m_upload;
    // A file already flushed and closed by an earlier finish (whose final step failed) is not
    // flushed again.
    if (upload.file.valid()) {
        if (::fsync(upload.file.get()) != 0)
            return base::fail(systemError("flush " + upload.temporary, errno));
        if (auto s = upload.file.close(); !s)
            return s;
    }
    // An upload from beginEdit carries a digest, and its commit follows the edit rules instead.
    if (!upload.expected.empty())
        return finishEdit();

    if (upload.replaceInfo) {
        // cancelUpload runs on every return from this branch, so a refused or failed replacement
        // empties the slot and removes the temporary.
        struct End
        {
            Session *session;
            ~End() { session->cancelUpload(); }
        } end {this};
        auto now = statAt(upload.folder.get(), upload.targetName);
        if (!now)
            return base::fail(now.error());
        // A target replaced or changed since begin is not overwritten; for instance, renaming
        // another file over it makes this a conflict.
        if (now->kind != FileKind::Regular || !now->unchangedFrom(*upload.replaceInfo))
            return failWith(kConflict, "overwrite target changed");
        return renameReplace(
            upload.folder.get(), upload.temporaryName, upload.folder.get(), upload.targetName);
    }

    // A new file takes its name only while the name is free: one that appeared meanwhile is
    // never replaced.
    if (auto s = renameNoReplace(
            upload.folder.get(), upload.temporaryName, upload.folder.get(), upload.targetName);
        !s)
        return s;
    // The slot empties only on success; after a failed no-replace rename the closed temporary
    // stays so finish can be retried or cancel can remove it.
    m_upload.reset();
    return {};
}

// Drops the current upload and removes its temporary; with no upload it does nothing, so cancel
// can be repeated.
void Session::cancelUpload()
{
    if (!m_upload)
        return;
    // The descriptor is closed before the name is unlinked; the unlink result is not checked.
    m_upload->file.reset();
    ::unlinkat(m_upload->folder.get(), m_upload->temporaryName.c_str(), 0);
    m_upload.reset();
}

} // namespace sessionfiles
