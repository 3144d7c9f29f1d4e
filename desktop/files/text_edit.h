#pragma once

// The text editor's reading and saving, without its window: files of at most 32768 bytes of
// strict UTF-8 without NUL; a save replaces the file only when it still holds what was read.
// A local save is atomic: a temporary file beside the target, synced, the target's digest
// checked again just before the rename, its mode kept; a failed save leaves the file whole.
//
// Threads: the user-interface thread.

#include "desktop/files/file_requests.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <string>

namespace desktop::files {

inline constexpr std::int64_t kMaxEditBytes = 32768;

// Fails with "Edytor obsługuje pliki UTF-8 do 32 KB." when the listed size is above 32768.
Outcome<void> CheckEditSize(std::int64_t listedSize);
// Strict UTF-8 without NUL ("To nie jest plik tekstowy."); a byte-order mark stays.
Outcome<QString> DecodeEditText(const std::string &bytes);
// UTF-8 without a byte-order mark; "Plik jest za duży." above 32768 bytes.
Outcome<std::string> EncodeEditText(const QString &text);

Outcome<std::string> ReadLocalEdit(const QString &path);
// "Plik został zmieniony." when the file no longer holds original.
Outcome<void> SaveLocalEdit(
    const QString &path, const std::string &original, const std::string &bytes);

// read-open, one read at offset 0, read-close in every outcome of the read.
QCoro::Task<Outcome<std::string>> ReadRemoteEdit(FileChannel &channel, QString path);
// edit with the digest of original; the host answers CONFLICT when the file changed.
QCoro::Task<Outcome<void>> SaveRemoteEdit(
    FileChannel &channel, QString path, std::string original, std::string bytes);

} // namespace desktop::files
