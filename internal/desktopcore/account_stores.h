#pragma once

// The core's protected stores, one folder per server origin under the user's roaming folder,
// each holding one sealed identity record ("identity.dpapi", user scope) with text of its own in
// the record's members:
//   HalcyraRemote/desktop-accounts/<key>        the remembered sign-in
//   HalcyraRemote/desktop-guests/<key>          the guest cookie
//   HalcyraRemote/desktop-local-contacts/<key>  the signed-out user's saved computers
// where <key> is the first 16 bytes of the SHA-256 of the origin text in lower-case hex.
//
// The stores keep no state in memory; two cores of one user and origin share the files and the
// later write wins. A write replaces the whole file, so a failed write leaves the old record.

#include "internal/base/result.h"
#include "internal/platform/data_protection.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktopcore {

// The remembered sign-in. JSON keys are the field names as written.
struct accountSession
{
    std::string ID;
    std::string Name;
    std::string Salt;
    std::string Token; // the session cookie's value, 43 characters
    std::string Key; // the vault key, standard Base64 without padding (43 characters)
    std::int64_t Expires = 0; // Unix seconds
    bool Cleared = false; // signed out; counts as no record

    accountSession() = default;
    accountSession(const accountSession &) = default;
    accountSession &operator=(const accountSession &) = default;
    ~accountSession();
};

// The JSON text of a session, and back. The caller wipes the text.
std::string accountSessionJson(const accountSession &session);
base::Result<accountSession> parseAccountSession(std::string_view json);

// A saved computer of a signed-out user. "password" is left out when empty.
struct localContact
{
    std::string id;
    std::string name;
    std::string password;

    localContact() = default;
    localContact(std::string id, std::string name, std::string password = {});
    localContact(const localContact &) = default;
    localContact(localContact &&) noexcept = default;
    localContact &operator=(const localContact &) = default;
    localContact &operator=(localContact &&) noexcept = default;
    ~localContact();
};

inline constexpr std::size_t kMaxLocalContacts = 1000;
inline constexpr std::size_t kMaxLocalContactsText = 2097152;

class accountSessionStore
{
public:
    virtual ~accountSessionStore() = default;
    // A missing file, and a cleared record, give a file-not-found error (identity::isMissingFile).
    virtual base::Result<accountSession> Load(std::string_view origin) = 0;
    virtual base::Status Save(std::string_view origin, const accountSession &session) = 0;
};

class guestCredentialStore
{
public:
    virtual ~guestCredentialStore() = default;
    virtual base::Result<std::string> Load(std::string_view origin) = 0;
    virtual base::Status Save(std::string_view origin, std::string_view value) = 0;
};

class localContactStore
{
public:
    virtual ~localContactStore() = default;
    // A missing file gives an empty list.
    virtual base::Result<std::vector<localContact>> Load(std::string_view origin) = 0;
    virtual base::Status Save(std::string_view origin, const std::vector<localContact> &list) = 0;
};

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the origin text.
std::string originKey(std::string_view origin);
// root: the roaming folder; platform::configHome() when empty.
std::string accountSessionDirectory(std::string_view origin, const std::string &root = {});
std::string guestDirectory(std::string_view origin, const std::string &root = {});
std::string localDirectory(std::string_view origin, const std::string &root = {});

// "__Host-tn_session" / "__Host-tn_guest" for an https origin, "tn_session" / "tn_guest" else.
std::string accountCookieName(std::string_view origin);
std::string guestCookieName(std::string_view origin);

class protectedAccountSessions : public accountSessionStore
{
public:
    explicit protectedAccountSessions(platform::DataProtection &protection, std::string root = {});
    base::Result<accountSession> Load(std::string_view origin) override;
    base::Status Save(std::string_view origin, const accountSession &session) override;

private:
    platform::DataProtection &m_protection;
    std::string m_root;
};

class protectedGuestStore : public guestCredentialStore
{
public:
    explicit protectedGuestStore(platform::DataProtection &protection, std::string root = {});
    // Error "invalid guest credential" for a record of another origin or a value that is not
    // 43 characters long.
    base::Result<std::string> Load(std::string_view origin) override;
    base::Status Save(std::string_view origin, std::string_view value) override;

private:
    platform::DataProtection &m_protection;
    std::string m_root;
};

class protectedLocalContacts : public localContactStore
{
public:
    explicit protectedLocalContacts(platform::DataProtection &protection, std::string root = {});
    // "LOCAL_CONTACT_STORAGE_ERROR" for a record of another origin, a list text over 2 MiB, an
    // undecodable list or one of more than 1000 entries; other read errors come back unchanged.
    base::Result<std::vector<localContact>> Load(std::string_view origin) override;
    base::Status Save(std::string_view origin, const std::vector<localContact> &list) override;

private:
    platform::DataProtection &m_protection;
    std::string m_root;
};

} // namespace desktopcore
