#pragma once

// Sealing small secrets (identities, remembered sessions) so that only their owner can open
// them again: the user who sealed them (user scope) or the computer's service account (machine
// scope).
//
// A sealed blob records its scope, so opening needs no scope argument, and it is
// authenticated: a blob that was changed, cut short or sealed with another key is refused.
// Keys are made on first use. The Linux backend seals with AES-256-GCM under a 32-byte key
// kept in a 0600 file in a 0700 folder: the user key under the user's local data folder, the
// machine key under the system state folder, which only root can write.
//
// An optional entropy text binds a blob to a context (a conversation, a record name): the blob
// then opens only when the same entropy is given again. It is authenticated, not stored. Blobs
// sealed without entropy are the same as before entropy existed.
//
// Logic takes a DataProtection& so that tests can hand it a FakeDataProtection. Thread-safe.

#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class ProtectionScope : unsigned char {
    User = 1,
    Machine = 2,
};

// Opens a run of blobs (a page of stored entries) in a row. The backend checks each scope's key
// when the run first needs it, as unprotect does, and keeps it for the rest of the run, so a run
// should be as short as the one operation it serves. Not thread-safe: one caller owns it.
class UnprotectRun
{
public:
    virtual ~UnprotectRun() = default;
    // As unprotect, into plain, whose storage is reused from call to call; on failure plain
    // holds nothing to use.
    virtual base::Status open(
        std::string_view sealed, std::string_view entropy, base::SecureBytes &plain)
        = 0;
};

class DataProtection
{
public:
    virtual ~DataProtection() = default;

    // Seals bytes in the given scope, creating that scope's key when it does not exist yet.
    virtual base::Result<std::string> protect(
        std::string_view plain, ProtectionScope scope, std::string_view entropy = {})
        = 0;
    // Opens a blob in the scope that sealed it. Errors: "protected data is malformed" (not a
    // blob of ours), "protected data cannot be opened" (changed, or sealed with another key;
    // also when the scope's key cannot be read, with the file error as cause, and when the
    // entropy differs from the one it was sealed with).
    virtual base::Result<base::SecureBytes> unprotect(
        std::string_view sealed, std::string_view entropy = {})
        = 0;
    // A run of openings; by default each one is an unprotect.
    virtual std::unique_ptr<UnprotectRun> beginUnprotect();
};

// The run of a DataProtection that opens each blob with unprotect.
class UnprotectEach final : public UnprotectRun
{
public:
    explicit UnprotectEach(DataProtection &protection)
        : m_protection(protection)
    { }
    base::Status open(
        std::string_view sealed, std::string_view entropy, base::SecureBytes &plain) override
    {
        auto opened = m_protection.unprotect(sealed, entropy);
        if (!opened)
            return base::fail(opened.error());
        plain = std::move(*opened);
        return {};
    }

private:
    DataProtection &m_protection;
};

inline std::unique_ptr<UnprotectRun> DataProtection::beginUnprotect()
{
    return std::make_unique<UnprotectEach>(*this);
}

DataProtection &SystemDataProtection();

// Where the backend keeps each scope's key.
std::string protectionKeyPath(ProtectionScope scope);

} // namespace platform
