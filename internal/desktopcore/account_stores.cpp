/*
 * Keeps three per-origin records on disk through identity::saveIdentity and LoadIdentity under the
 * user protection scope: the remembered sign-in, the guest cookie and the signed-out contact list.
 * Each kind has its own folder, named from the first 16 bytes of the origin's SHA-256 in hex under
 * the config root. Session fields other than the token and key are JSON in the record's
 * displayName, while the token and key travel in the record's secret and unattendedPassword
 * members. Every Load checks the record's server against the origin, and a cleared session loads
 * as a missing file, so callers treat a forgotten sign-in like no record at all.
 */
#include "internal/desktopcore/account_stores.h"

#include "internal/base/crypto.h"
#include "internal/base/json_fields.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"
#include "internal/identity/identity.h"
#include "internal/platform/folders.h"

#include <cerrno>

namespace desktopcore {
namespace {

// The device id member of every store record: these records are no device's identity.
constexpr std::string_view kNoDevice = "000000000000";
// Fills the secret member of records that carry no token of their own: cleared sessions and the
// contact list.
const std::string kClearedSecret(43, '0');

// For kind "desktop-guests" this gives "<root>/HalcyraRemote/desktop-guests/<32 hex chars>", with
// platform::configHome() standing in for an empty root.
std::string storeFolder(std::string_view kind, std::string_view origin, const std::string &root)
{
    return (root.empty() ? platform::configHome() : root) + "/HalcyraRemote/" + std::string(kind)
        + "/" + originKey(origin);
}

// Shaped as a failed open of the record file with ENOENT, so RestoreSession's
// identity::isMissingFile test treats a cleared session as nothing to restore.
base::Error missingRecord(const std::string &dir)
{
    return base::Error::fileOperation(
        "open", dir + "/" + std::string(identity::kIdentityFileName), ENOENT);
}

// Decides whether the cookie names below carry the __Host- prefix.
bool isHttps(std::string_view origin)
{
    return origin.starts_with("https:");
}

namespace json = base::json;

// The JSON keys of the session text; Save wipes Token and Key in the copy it writes, so those two
// appear empty in displayName.
constexpr auto kAccountSessionFields = std::tuple {json::Field {"ID", &accountSession::ID},
    json::Field {"Name", &accountSession::Name}, json::Field {"Salt", &accountSession::Salt},
    json::Field {"Token", &accountSession::Token}, json::Field {"Key", &accountSession::Key},
    json::Field {"Expires", &accountSession::Expires},
    json::Field {"Cleared", &accountSession::Cleared}};

// A contact saved without a password has no "password" key at all, because of kOmitEmpty.
constexpr auto kLocalContactFields
    = std::tuple {json::Field {"id", &localContact::id}, json::Field {"name", &localContact::name},
        json::Field {"password", &localContact::password, json::kOmitEmpty}};

base::Status readLocalContact(simdjson::dom::element element, localContact &out)
{
    return json::ReadObject(element, out, kLocalContactFields);
}

} // namespace

accountSession::~accountSession()
{
    base::wipe(Token);
    base::wipe(Key);
}

localContact::localContact(std::string id, std::string name, std::string password)
    : id(std::move(id))
    , name(std::move(name))
    , password(std::move(password))
{ }

localContact::~localContact()
{
    base::wipe(password);
}

// The reservation counts 6 characters for each character of the texts, enough if every one is
// written as a six-character escape, plus 256 for keys, numbers and punctuation, so the buffer
// never grows and leaves an unwiped copy behind.
std::string accountSessionJson(const accountSession &session)
{
    std::string out;
    out.reserve(256
        + 6
            * (session.ID.size() + session.Name.size() + session.Salt.size() + session.Token.size()
                + session.Key.size()));
    base::json::Writer w(out);
    json::WriteObject(w, session, kAccountSessionFields);
    return out;
}

base::Result<accountSession> parseAccountSession(std::string_view json)
{
    return json::ReadSecretObject<accountSession>(json, kAccountSessionFields);
}

// Takes 16 of the 32 digest bytes, so every folder name is 32 hex characters whatever the origin's
// length.
std::string originKey(std::string_view origin)
{
    const auto digest = base::Sha256(origin);
    return base::HexEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 16));
}

std::string accountSessionDirectory(std::string_view origin, const std::string &root)
{
    return storeFolder("desktop-accounts", origin, root);
}

std::string guestDirectory(std::string_view origin, const std::string &root)
{
    return storeFolder("desktop-guests", origin, root);
}

std::string localDirectory(std::string_view origin, const std::string &root)
{
    return storeFolder("desktop-local-contacts", origin, root);
}

std::string accountCookieName(std::string_view origin)
{
    return isHttps(origin) ? "__Host-tn_session" : "tn_session";
}

std::string guestCookieName(std::string_view origin)
{
    return isHttps(origin) ? "__Host-tn_guest" : "tn_guest";
}

// --- remembered sign-in ------------------------------------------------------------------------

protectedAccountSessions::protectedAccountSessions(
    platform::DataProtection &protection, std::string root)
    : m_protection(protection)
    , m_root(std::move(root))
{ }

// Works on a copy so the caller's session keeps its secrets. A cleared record stores only the
// placeholder secret and no key.
base::Status protectedAccountSessions::Save(std::string_view origin, const accountSession &session)
{
    const std::string dir = accountSessionDirectory(origin, m_root);
    // The secrets travel in their own members; the text keeps empty places for them.
    accountSession visible = session;
    base::wipe(visible.Token);
    base::wipe(visible.Key);
    identity::Identity record;
    record.displayName = accountSessionJson(visible);
    record.server = std::string(origin);
    record.deviceId = std::string(kNoDevice);
    if (session.Cleared) {
        record.secret = kClearedSecret;
    } else {
        record.secret = session.Token;
        record.unattendedPassword = session.Key;
    }
    return identity::saveIdentity(dir, platform::ProtectionScope::User, record, m_protection);
}

// A wrong origin or text that does not parse as a session both become SESSION_STORAGE_ERROR, while
// errors from LoadIdentity itself pass through unchanged.
base::Result<accountSession> protectedAccountSessions::Load(std::string_view origin)
{
    const std::string dir = accountSessionDirectory(origin, m_root);
    auto record = identity::LoadIdentity(dir, m_protection);
    if (!record)
        return base::fail(record.error());
    auto session = parseAccountSession(record->displayName);
    if (record->server != origin || !session)
        return base::fail("SESSION_STORAGE_ERROR");
    if (session->Cleared)
        return base::fail(missingRecord(dir));
    // The JSON held empty strings for these, so the real values come from the protected members.
    session->Token = record->secret;
    session->Key = record->unattendedPassword;
    return session;
}

// --- guest cookie ------------------------------------------------------------------------------

protectedGuestStore::protectedGuestStore(platform::DataProtection &protection, std::string root)
    : m_protection(protection)
    , m_root(std::move(root))
{ }

// A secret of any length other than 43 characters, or a record for another origin, is refused, the
// same length EnsureGuest demands of the live cookie.
base::Result<std::string> protectedGuestStore::Load(std::string_view origin)
{
    auto record = identity::LoadIdentity(guestDirectory(origin, m_root), m_protection);
    if (!record)
        return base::fail(record.error());
    if (record->server != origin || record->secret.size() != 43)
        return base::fail("invalid guest credential");
    return record->secret;
}

base::Status protectedGuestStore::Save(std::string_view origin, std::string_view value)
{
    identity::Identity record;
    record.server = std::string(origin);
    record.deviceId = std::string(kNoDevice);
    record.secret = std::string(value);
    return identity::saveIdentity(
        guestDirectory(origin, m_root), platform::ProtectionScope::User, record, m_protection);
}

// --- local contacts ----------------------------------------------------------------------------

protectedLocalContacts::protectedLocalContacts(
    platform::DataProtection &protection, std::string root)
    : m_protection(protection)
    , m_root(std::move(root))
{ }

// A missing file is an empty list rather than an error. Oversized text, a non-array, a bad item or
// more than kMaxLocalContacts entries all become LOCAL_CONTACT_STORAGE_ERROR.
base::Result<std::vector<localContact>> protectedLocalContacts::Load(std::string_view origin)
{
    auto record = identity::LoadIdentity(localDirectory(origin, m_root), m_protection);
    if (!record) {
        if (identity::isMissingFile(record.error()))
            return std::vector<localContact>();
        return base::fail(record.error());
    }
    const base::Error invalid("LOCAL_CONTACT_STORAGE_ERROR");
    if (record->server != origin || record->displayName.size() > kMaxLocalContactsText)
        return base::fail(invalid);
    std::vector<localContact> list;
    auto read
        = base::json::ReadSecretJson(record->displayName, [&list](simdjson::dom::element root) {
              simdjson::dom::array array;
              if (root.get(array) != simdjson::SUCCESS)
                  return base::Status(base::fail("json: not an array"));
              for (simdjson::dom::element item : array) {
                  // Tested before each push, so the list never exceeds kMaxLocalContacts; one more
                  // item fails the whole load instead of being dropped.
                  if (list.size() >= kMaxLocalContacts)
                      return base::Status(base::fail("too many contacts"));
                  localContact contact;
                  if (auto s = readLocalContact(item, contact); !s)
                      return s;
                  list.push_back(std::move(contact));
              }
              return base::Status();
          });
    if (!read)
        return base::fail(invalid);
    return list;
}

base::Status protectedLocalContacts::Save(
    std::string_view origin, const std::vector<localContact> &list)
{
    identity::Identity record;
    std::size_t room = 16;
    // Each contact is given 48 characters for keys and punctuation plus 6 per character of its
    // texts; a list of one contact with 10 characters in all reserves 16 + 48 + 60 = 124.
    for (const localContact &c : list)
        room += 48 + 6 * (c.id.size() + c.name.size() + c.password.size());
    // Reserved up front so the text that holds the passwords is never moved and left behind.
    record.displayName.reserve(room);
    base::json::Writer w(record.displayName);
    w.beginArray();
    for (const localContact &c : list)
        json::WriteObject(w, c, kLocalContactFields);
    w.endArray();
    record.server = std::string(origin);
    record.deviceId = std::string(kNoDevice);
    // Contact passwords sit in the displayName text, so the secret member only needs the
    // placeholder.
    record.secret = kClearedSecret;
    return identity::saveIdentity(
        localDirectory(origin, m_root), platform::ProtectionScope::User, record, m_protection);
}

} // namespace desktopcore
