/*
 * Reads and saves the text editor's files, local and remote, with a byte cap and a check that the
 * file still holds what was read. Local reads go through readCapped. A local save compares digests
 * in unchanged, writes a synced temporary with writeBeside, compares again and renames the
 * temporary over the target with PlaceFile, unlinking it on any failure. A remote read opens,
 * reads once at offset 0 and closes the read on the host. A remote save sends the digest of the
 * original and leaves the comparison to the host.
 */
#include "desktop/files/text_edit.h"

#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace desktop::files {

namespace {

const char *const kTooLargeToEdit = "Edytor obsługuje pliki UTF-8 do 32 KB.";
const char *const kChanged = "Plik został zmieniony.";

// Paths reach the system calls in the file system's encoding, as QFile would pass them.
std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// The file's bytes, at most the editor's limit (a file grown past it cannot be checked
// against what was read, and is not this editor's).
Outcome<std::string> readCapped(const QString &path)
{
    base::UniqueFd fd(::open(native(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Fail(SystemFailure(errno));
    auto bytes = base::ReadAllCapped(fd.get(), static_cast<std::size_t>(kMaxEditBytes));
    if (!bytes) {
        const base::Error *system = bytes.error().find(base::ErrorKind::System);
        // An EFBIG system error from the capped read is reported with the editor's size text; any
        // other read error keeps its own failure.
        if (system && system->systemCode() == EFBIG)
            return Fail(TextFailure(kTooLargeToEdit));
        return Fail(Failure::FromError(bytes.error()));
    }
    return std::move(*bytes);
}

Outcome<void> unchanged(const QString &path, const std::string &original)
{
    auto now = readCapped(path);
    if (!now)
        return Fail(now.error());
    // Digests are compared rather than the bytes themselves. A file grown past the cap never gets
    // this far, because readCapped fails first.
    if (base::Sha256(*now) != base::Sha256(original))
        return Fail(TextFailure(kChanged));
    return {};
}

// The new content in a private temporary file beside the target, synced, in the target's mode.
Outcome<QString> writeBeside(const QString &path, const std::string &bytes)
{
    // The temporary goes into the target's folder (the path up to its last slash), so the later
    // rename stays within one folder.
    const QString temporary
        = TemporaryName(path.section(QLatin1Char('/'), 0, -2) + QStringLiteral("/.halcyra-"));
    auto file = CreateExclusive(temporary);
    if (!file)
        return Fail(file.error());
    // The target's current stat, which may be empty, is what FinalMode turns into the new file's
    // mode.
    auto target = LocalStat(path);
    if (base::WriteFully(file->get(), bytes) != 0 || ::fchmod(file->get(), FinalMode(target)) != 0
        || ::fsync(file->get()) != 0) {
        // errno is saved before unlink can overwrite it.
        const int error = errno;
        ::unlink(native(temporary).c_str());
        return Fail(SystemFailure(error));
    }
    return temporary;
}

} // namespace

Outcome<void> CheckEditSize(std::int64_t listedSize)
{
    if (listedSize > kMaxEditBytes)
        return Fail(TextFailure(kTooLargeToEdit));
    return {};
}

Outcome<QString> DecodeEditText(const std::string &bytes)
{
    // A leading byte-order mark is kept as part of the text.
    QStringDecoder decoder(QStringDecoder::Utf8,
        QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    // Stateless decoding treats the buffer as complete, so a sequence cut off at its end counts as
    // an error rather than waiting for more input.
    QString text
        = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return Fail(Failure(FailureKind::InvalidData, "invalid UTF-8"));
    // A NUL is valid UTF-8, but it marks the data as binary here.
    if (text.contains(QChar(0)))
        return Fail(TextFailure("To nie jest plik tekstowy."));
    return text;
}

Outcome<std::string> EncodeEditText(const QString &text)
{
    // toUtf8 adds no byte-order mark of its own, so only a mark the text already holds as U+FEFF
    // is written back.
    const QByteArray bytes = text.toUtf8();
    // The limit is on encoded bytes. 32768 ASCII characters just fit, while 16385 two-byte letters
    // make 32770 bytes and fail.
    if (bytes.size() > kMaxEditBytes)
        return Fail(TextFailure("Plik jest za duży."));
    return bytes.toStdString();
}

Outcome<std::string> ReadLocalEdit(const QString &path)
{
    return readCapped(path);
}

Outcome<void> SaveLocalEdit(
    const QString &path, const std::string &original, const std::string &bytes)
{
    // The first check refuses before any temporary file is made.
    if (auto same = unchanged(path, original); !same)
        return same;
    auto temporary = writeBeside(path, bytes);
    if (!temporary)
        return Fail(temporary.error());
    // Checked again just before the rename: the writing above takes a moment.
    Outcome<void> result = unchanged(path, original);
    // PlaceFile is told the target exists, as the check just read it.
    if (result)
        result = PlaceFile(*temporary, path, true);
    // On success the rename has already moved the temporary away. On failure it is removed, so no
    // .halcyra- file stays beside the target.
    if (!result)
        ::unlink(native(*temporary).c_str());
    return result;
}

QCoro::Task<Outcome<std::string>> ReadRemoteEdit(FileChannel &channel, QString path)
{
    PeerFrame open {{"path", path.toStdString()}};
    auto opened = co_await channel.Rpc("read-open", std::move(open));
    if (!opened)
        co_return Fail(opened.error());
    PeerFrame read {{"offset", std::int64_t {0}}};
    auto reply = co_await channel.Rpc("read", std::move(read));
    // read-close is sent whether or not the read succeeded, so the host's open read is always
    // released.
    auto closed = co_await channel.Rpc("read-close");
    static_cast<void>(closed); // the content, or the read's failure, is what counts
    if (!reply)
        co_return Fail(reply.error());
    // A reply without data decodes as empty content; only a Base64 error fails the read.
    auto bytes = base::Base64Decode(StringOf(*reply, "data").value_or(QString()).toStdString());
    if (!bytes)
        co_return Fail(IoFailure());
    co_return std::move(*bytes);
}

QCoro::Task<Outcome<void>> SaveRemoteEdit(
    FileChannel &channel, QString path, std::string original, std::string bytes)
{
    // expected is the hex SHA-256 of the bytes that were read, not of the new content.
    PeerFrame edit {{"path", path.toStdString()}, {"expected", base::Sha256Hex(original)},
        {"data", base::Base64Encode(bytes)}};
    auto saved = co_await channel.Rpc("edit", std::move(edit));
    if (!saved)
        co_return Fail(saved.error());
    co_return Outcome<void> {};
}

} // namespace desktop::files
