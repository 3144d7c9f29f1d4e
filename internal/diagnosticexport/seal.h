#pragma once

// Password sealing of an export in the age v1 format: one scrypt recipient (work factor 18),
// the header MAC, and the payload in 64 KiB ChaCha20-Poly1305 chunks. Any age tool opens the
// result with the password.
//
// Seal is thread-safe and takes about a second of one core and 256 MiB for the key
// derivation, so the core runs it through SealAsync on a pool thread.

#include "internal/base/result.h"

#include <QCoroTask>

#include <string>
#include <string_view>

namespace diagnosticexport {

inline constexpr std::size_t kMaxSealBytes = 393216;
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 512;
inline constexpr int kScryptLogN = 18;

// INVALID_DIAGNOSTIC_EXPORT for data outside 1 to 393216 bytes or a password outside 8 to 512
// bytes; otherwise the sealed bytes or the cipher's error. logN is for tests only.
base::Result<std::string> Seal(
    std::string_view data, std::string_view password, int logN = kScryptLogN);

// The same on a pool thread. Data and password are copied into buffers that are wiped when the
// sealing ends; the caller wipes its own copies.
QCoro::Task<base::Result<std::string>> SealAsync(
    std::string_view data, std::string_view password, int logN = kScryptLogN);

} // namespace diagnosticexport
