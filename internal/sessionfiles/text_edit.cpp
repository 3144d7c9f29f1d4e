// Editing small host text files in place, guarded by the digest of the content the controller
// read: a change made meanwhile by someone else is never overwritten.

#include "internal/base/crypto.h"
#include "internal/sessionfiles/errors.h"
#include "internal/sessionfiles/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sessionfiles {
namespace {

// Largest text in bytes that one edit request may carry, and the largest file it may replace; the
// test's 32769-byte file is refused.
constexpr std::size_t kMaxEdit = 32768;
// Ceiling for the chunked edit path (beginEdit, editorDigest, finishEdit): 1048576 bytes is
// accepted, one byte more is not.
constexpr std::int64_t kMaxChunkedEdit = 1048576;

// Hexadecimal in either letter case, exactly 32 bytes.
std::optional<std::string> decodeDigest(std::string_view hex)
{
    // A SHA-256 digest is 32 bytes, so only 64 hex characters can decode to one; the tests show 62
    // or 66 characters, or a non-hex pair, refused.
    if (hex.size() != 64)
        return std::nullopt;
    return base::HexDecode(hex);
}

bool plainText(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && validUtf8(text);
}

} // namespace

// Replaces a file in one request, but only when the controller's digest matches a hash of the
// bytes actually read, and only when the name still holds that same file just before the rename.
base::Status Session::edit(const Request &request)
{
    // Decoding first lets the one combined check below refuse a malformed digest together with
    // every other bad field, all as INVALID_REQUEST.
    const auto digest = decodeDigest(request.expected);
    if (!validPath(request.path) || request.path == "." || transferActive()
        || request.data.size() > kMaxEdit || !plainText(request.data) || !digest)
        return failWith(kInvalidRequest, "invalid edit");

    auto info = statBeneath(root(), request.path);
    if (!info)
        return base::fail(info.error());
    if (info->kind != FileKind::Regular || info->size > static_cast<std::int64_t>(kMaxEdit))
        return failWith(kInvalidRequest, "not an editable file");

    // O_NOFOLLOW and O_NONBLOCK mean a symlink swapped in at the final name is not followed and a
    // FIFO cannot block the read; sameFile below confirms the opened object is the one stat'd.
    auto file = openBeneath(root(), request.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file)
        return base::fail(file.error());
    auto opened = statFd(file->get());
    if (!opened)
        return base::fail(opened.error());
    // Reading one byte past the limit reveals a file that grew after the stat: 32769 bytes come
    // back, and the size check below turns that into a conflict.
    auto content = readUpTo(file->get(), kMaxEdit + 1);
    file->reset();
    if (!content)
        return base::fail(content.error());
    const auto actual = base::Sha256(*content);
    // Digests are compared as raw 32-byte values, so the expected hex may use either letter case,
    // as the test's upper-case digest shows.
    if (!opened->sameFile(*info) || content->size() > kMaxEdit
        || !base::ConstantTimeEqual(
            std::string_view(reinterpret_cast<const char *>(actual.data()), actual.size()),
            *digest))
        return failWith(kConflict, "file changed");

    auto beside = temporaryBeside(root(), request.path);
    if (!beside)
        return base::fail(beside.error());
    auto &[parent, temporary] = *beside;

    // The replacement takes the old file's permission bits, masked to 0777, before any content is
    // written, so the test's 0604 file stays 0604.
    if (::fchmod(temporary.file.get(), opened->mode & 0777) != 0)
        return base::fail(systemError("chmod", errno));
    if (auto s = writeAll(temporary.file.get(), request.data); !s)
        return s;
    // Flushing before the rename keeps the name from ever pointing at a file whose data is not yet
    // on disk.
    if (::fsync(temporary.file.get()) != 0)
        return base::fail(systemError("flush", errno));
    if (auto s = temporary.file.close(); !s)
        return s;

    // A second look at the name after the write catches a change made during it and turns it into
    // a conflict instead of an overwrite.
    auto now = statAt(parent.folder.get(), parent.name);
    if (!now)
        return base::fail(now.error());
    if (now->kind != FileKind::Regular || !now->unchangedFrom(*info))
        return failWith(kConflict, "file changed");
    if (auto s
        = renameReplace(parent.folder.get(), temporary.name(), parent.folder.get(), parent.name);
        !s)
        return s;
    // keep is reached only after the rename has moved the temporary to the target name; each
    // earlier return skips it.
    temporary.keep();
    return {};
}

// Starts a chunked edit: checks size and digest, creates the temporary beside the target with the
// target's permission bits, and fills the upload slot; content then arrives through write and is
// checked in finishEdit.
base::Status Session::beginEdit(const Request &request)
{
    if (!validPath(request.path) || request.path == "." || transferActive() || request.size < 0
        || request.size > kMaxChunkedEdit)
        return failWith(kTransferFailed, "invalid edit");
    auto digest = editorDigest(request.path);
    if (!digest)
        return base::fail(digest.error());
    // An exact string match against editorDigest's hex, unlike edit, so a digest in the other
    // letter case is a conflict.
    if (request.expected != *digest)
        return failWith(kConflict, "file changed");

    auto beside = temporaryBeside(root(), request.path);
    if (!beside)
        return base::fail(beside.error());
    TemporaryFile &temporary = beside->temporary;

    auto target = openBeneath(root(), request.path, O_PATH);
    if (!target)
        return base::fail(target.error());
    auto info = statFd(target->get());
    if (!info)
        return base::fail(info.error());
    if (::fchmod(temporary.file.get(), info->mode & 0777) != 0)
        return base::fail(systemError("chmod", errno));

    Upload upload = newUpload(*beside, request);
    // Never empty, since it equals a digest from editorDigest; finish relies on a non-empty
    // expected to send this upload to finishEdit.
    upload.expected = request.expected;
    m_upload = std::move(upload);
    return {};
}

base::Status Session::finishEdit()
{
    // Its destructor runs cancelUpload on every return, success included, so the slot is always
    // empty afterwards.
    struct End
    {
        Session *session;
        ~End() { session->cancelUpload(); }
    } end {this};
    const Upload &upload = *m_upload;

    // Hashing the target again makes a change by another program between beginEdit and finish a
    // conflict.
    auto digest = editorDigest(upload.target);
    if (!digest)
        return base::fail(digest.error());
    if (*digest != upload.expected)
        return failWith(kConflict, "file changed");

    const int fd = ::openat(
        upload.folder.get(), upload.temporaryName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return base::fail(systemError("open " + upload.temporary, errno));
    UniqueFd file(fd);
    auto content = readUpTo(file.get(), static_cast<std::size_t>(kMaxChunkedEdit) + 1);
    file.reset();
    if (!content)
        return base::fail(content.error());
    // Plain-text checks wait for the whole content because a chunk boundary can fall inside a
    // multi-byte UTF-8 character; a zero byte accepted by write is refused only here.
    if (content->size() > static_cast<std::size_t>(kMaxChunkedEdit) || !plainText(*content))
        return failWith(kTransferFailed, "not plain text");
    // The rename's result is computed before End's destructor clears m_upload, so upload stays
    // valid through this call.
    return renameReplace(
        upload.folder.get(), upload.temporaryName, upload.folder.get(), upload.targetName);
}

// Hashes the current content of a regular file of at most kMaxChunkedEdit bytes; beginEdit
// compares it with the controller's digest, finishEdit with the digest saved in the upload.
base::Result<std::string> Session::editorDigest(std::string_view path)
{
    auto info = statBeneath(root(), path);
    if (!info)
        return base::fail(info.error());
    if (info->kind != FileKind::Regular || info->size > kMaxChunkedEdit)
        return failWith(kTransferFailed, "not an editable file");
    auto file = openBeneath(root(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file)
        return base::fail(file.error());
    auto opened = statFd(file->get());
    // Checking the opened descriptor's kind refuses a non-regular file swapped in after
    // statBeneath.
    if (!opened || opened->kind != FileKind::Regular)
        return failWith(kTransferFailed, "not an editable file");
    auto content = readUpTo(file->get(), static_cast<std::size_t>(kMaxChunkedEdit) + 1);
    if (!content)
        return base::fail(content.error());
    if (content->size() > static_cast<std::size_t>(kMaxChunkedEdit))
        return failWith(kTransferFailed, "file too large");
    return base::Sha256Hex(*content);
}

} // namespace sessionfiles
