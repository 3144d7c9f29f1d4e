// The device password vault: passwords sealed on this computer under the vault key, stored on
// the server only in sealed form, and the profile change that re-seals them under a new key.

#include "internal/accounts/records.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_fields.h"
#include "internal/desktopcore/account.h"
#include "internal/desktopcore/account_answers.h"
#include "internal/desktopcore/patterns.h"
#include "internal/identity/passwords.h"

#include <QUrl>

#include <functional>
#include <optional>

namespace desktopcore {

using base::json::Value;

namespace {

// Upper bound on a decoded ciphertext fetched by Password; a larger one is refused as VAULT_LOCKED
// before any key is used.
constexpr std::size_t kMaxSealedBytes = 4096;
// Upper bound on the Base64url ciphertext text of a record re-sealed during a profile change; a
// longer one fails the change as VAULT_LOCKED.
constexpr std::size_t kMaxResealedText = 704;
// Most records ChangeProfile will re-seal; a larger vault refuses the change as VAULT_LOCKED
// before either key is derived.
constexpr std::size_t kMaxResealed = 100;

// A fresh random nonce of kVaultNonceBytes for every seal, in SavePassword and for each re-sealed
// record; a failure of the random source is passed on as is.
base::Result<std::string> newNonce()
{
    std::string nonce(kVaultNonceBytes, '\0');
    if (auto random
        = base::RandomBytes(reinterpret_cast<unsigned char *>(nonce.data()), nonce.size());
        !random)
        return base::fail(random.error());
    return nonce;
}

// One password as the server keeps it for a device: sent with the vault's salt, answered
// without it.
struct Envelope
{
    std::int64_t version = 0;
    std::string iv; // Base64url
    std::string ciphertext; // Base64url
};

// One field table serves both directions: SavePassword writes the envelope with it and Password
// reads the server's answer with it.
constexpr auto kEnvelopeFields = std::tuple {base::json::Field {"version", &Envelope::version},
    base::json::Field {"iv", &Envelope::iv},
    base::json::Field {"ciphertext", &Envelope::ciphertext}};

// Parsed in strict mode; an origin that does not parse, or has no host, is skipped as a candidate
// in Password.
bool hasHost(const std::string &origin)
{
    const QUrl url(QString::fromStdString(origin), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

// The vault's answer to a password check: the snapshot and the origins it was sealed under.
struct VerifiedVault
{
    accounts::VaultSnapshot snapshot;
    std::vector<std::string> origins;

    // The reader captures this, so the VerifiedVault must outlive the request that uses it; it
    // binds the snapshot's fields and the "origins" list from the same answer.
    Account::AnswerReader reader()
    {
        return [this](simdjson::dom::element root) {
            base::json::RecordReader r;
            accounts::BindVaultSnapshot(r, snapshot);
            r.field("origins",
                [this](simdjson::dom::element e) { return accounts::ReadTexts(e, origins); });
            return r.read(root);
        };
    }
};

using AadOf = std::function<std::string(std::string_view origin, std::string_view device)>;

// One stored record opened under the old key (sealed for one of the candidate origins) and sealed
// again under the new key, always for the current origin: older origins are left behind here.
base::Result<accounts::VaultRecord> resealRecord(const accounts::VaultRecord &record,
    const base::SecureBytes &oldKey, const base::SecureBytes &newKey,
    const std::vector<std::string> &candidates, const std::string &origin, const AadOf &aadOf)
{
    const base::Error locked("VAULT_LOCKED");
    // Shape checks come before any decoding; every shape failure reads as VAULT_LOCKED, whereas a
    // Base64 decode failure of the ciphertext passes its own error on.
    if (!IsDeviceId(record.id) || record.version != 1
        || record.ciphertext.size() > kMaxResealedText)
        return base::fail(locked);
    auto nonce = base::Base64UrlDecode(record.iv);
    if (!nonce || nonce->size() != kVaultNonceBytes)
        return base::fail(locked);
    auto sealed = base::Base64UrlDecode(record.ciphertext);
    if (!sealed)
        return base::fail(sealed.error());
    std::optional<base::SecureBytes> plain;
    // The associated data includes the origin, so each candidate origin is tried in turn and the
    // first that opens wins. With candidates {current, o1, o2}, a record sealed under o1 opens on
    // the second try.
    for (const std::string &candidate : candidates) {
        if (auto opened = OpenWithKey(oldKey, *nonce, *sealed, aadOf(candidate, record.id)))
            plain = std::move(*opened);
        if (plain)
            break;
    }
    if (!plain)
        return base::fail(locked);
    auto freshNonce = newNonce();
    if (!freshNonce)
        return base::fail(freshNonce.error());
    // The plaintext is sealed with the current origin only, and the SecureBytes holding it is
    // released right after, before the result is checked or encoded.
    auto sealedAgain = SealWithKey(newKey, *freshNonce, plain->view(), aadOf(origin, record.id));
    plain.reset();
    if (!sealedAgain)
        return base::fail(sealedAgain.error());
    return accounts::VaultRecord {
        record.id, 1, base::Base64UrlEncode(*freshNonce), base::Base64UrlEncode(*sealedAgain)};
}

// Every record of the vault re-sealed under the new key and salt; the first record that cannot
// be fails the whole change ("VAULT_LOCKED"), so no password is lost.
base::Result<accounts::VaultSnapshot> resealRecords(const accounts::VaultSnapshot &vault,
    const std::string &salt, const base::SecureBytes &oldKey, const base::SecureBytes &newKey,
    const std::vector<std::string> &candidates, const std::string &origin, const AadOf &aadOf)
{
    // The new snapshot keeps the vault's revision, carries the new salt and gets its records in
    // the same order as the old ones.
    accounts::VaultSnapshot resealed {salt, vault.revision, {}};
    for (const accounts::VaultRecord &record : vault.credentials) {
        auto again = resealRecord(record, oldKey, newKey, candidates, origin, aadOf);
        if (!again)
            return base::fail(again.error());
        resealed.credentials.push_back(std::move(*again));
    }
    return resealed;
}

} // namespace

// Builds the associated data as a JSON array of the record label, origin, account id and device.
// Sealing and opening must rebuild the same four values, which is why readers try each candidate
// origin.
std::string Account::aad(std::string_view origin, std::string_view device) const
{
    std::string out;
    base::json::Writer w(out);
    w.beginArray();
    w.string(VaultRecordLabel());
    w.string(origin);
    w.string(m_id);
    w.string(device);
    w.endArray();
    return out;
}

QCoro::Task<base::Status> Account::SavePassword(
    base::CancellationToken ctx, std::string device, std::string password)
{
    // Wipes the password on every co_return, including the validation failures below.
    WipeOnExit wipePassword {password};
    if (!IsDeviceId(device))
        co_return base::fail("INVALID_DEVICE");
    if (auto valid = identity::ValidateAccessPassword(password); !valid)
        co_return valid;
    auto key = gcm();
    if (!key)
        co_return base::fail(key.error());
    auto nonce = newNonce();
    if (!nonce)
        co_return base::fail(nonce.error());
    // Sealed for the current origin only, so Password tries m_origin first.
    auto sealed = SealWithKey(**key, *nonce, password, aad(m_origin, device));
    if (!sealed)
        co_return base::fail(sealed.error());

    // Version 1 is the only version Password and resealRecord accept.
    const Envelope envelope {1, base::Base64UrlEncode(*nonce), base::Base64UrlEncode(*sealed)};
    std::string body;
    base::json::Writer w(body);
    w.beginObject();
    base::json::WriteFields(w, envelope, kEnvelopeFields);
    w.field("vault_salt", m_salt);
    w.endObject();
    // Always the account's own path: a guest has no vault.
    co_return co_await request(ctx, "PUT", "/api/credentials/" + device, std::move(body));
}

QCoro::Task<base::Result<std::string>> Account::Password(
    base::CancellationToken ctx, std::string device)
{
    if (!IsDeviceId(device))
        co_return base::fail("INVALID_DEVICE");
    // Without a sign-in there is no vault: the password comes from the local contacts, and an
    // empty stored password counts as none, giving PASSWORD_REQUIRED.
    if (!signedIn()) {
        auto list = localContacts();
        if (!list)
            co_return base::fail(list.error());
        for (const localContact &contact : *list) {
            if (contact.id == device && !contact.password.empty())
                co_return contact.password;
        }
        co_return base::fail("PASSWORD_REQUIRED");
    }

    Envelope envelope;
    AnswerReader reader = [&envelope](simdjson::dom::element root) {
        return base::json::ReadObject(root, envelope, kEnvelopeFields);
    };
    // The reader fills envelope as the answer is read; envelope is only used once the request has
    // succeeded.
    auto fetched = co_await request(ctx, "GET", "/api/credentials/" + device, std::nullopt, reader);
    if (!fetched)
        co_return base::fail(fetched.error());

    // Every malformed envelope, a missing key and a wrong nonce size all give VAULT_LOCKED here,
    // unlike SavePassword, which passes key failures on.
    const base::Error locked("VAULT_LOCKED");
    if (envelope.version != 1)
        co_return base::fail(locked);
    auto nonce = base::Base64UrlDecode(envelope.iv);
    auto sealed = base::Base64UrlDecode(envelope.ciphertext);
    if (!nonce || !sealed || sealed->size() > kMaxSealedBytes)
        co_return base::fail(locked);
    auto key = gcm();
    if (!key || nonce->size() != kVaultNonceBytes)
        co_return base::fail(locked);

    // The current origin comes first, then the account's other known origins; candidates without a
    // host are skipped below.
    std::vector<std::string> candidates = {m_origin};
    candidates.insert(candidates.end(), m_origins.begin(), m_origins.end());
    for (const std::string &candidate : candidates) {
        if (!hasHost(candidate))
            continue;
        auto plain = OpenWithKey(**key, *nonce, *sealed, aad(candidate, device));
        // A plaintext that breaks the password rule is not a password of ours.
        if (plain && identity::ValidateAccessPassword(plain->view()))
            co_return std::string(plain->view());
    }
    co_return base::fail(locked);
}

QCoro::Task<base::Result<Value>> Account::ChangeProfile(base::CancellationToken ctx,
    std::string name, std::string currentPassword, std::string newPassword)
{
    WipeOnExit wipeCurrent {currentPassword};
    WipeOnExit wipeNew {newPassword};
    accounts::ProfileChange change;
    change.username = name;
    change.currentPassword = currentPassword;
    change.newPassword = newPassword;
    std::shared_ptr<base::SecureBytes> newKey;

    // With no new password the vault is left alone: no verify call, change.vault stays empty and
    // no key is replaced, so only the other profile fields are sent.
    if (!newPassword.empty()) {
        if (!accounts::ValidPassword(newPassword))
            co_return base::fail("INVALID_ACCOUNT");
        VerifiedVault vault;
        // The server checks the current password and answers with the vault snapshot and the
        // origins it was sealed under, which are read into vault.
        std::string check = encodeTexts({{"password", currentPassword}});
        auto verified = co_await request(
            ctx, "POST", "/api/account/vault/verify", std::move(check), vault.reader());
        if (!verified)
            co_return base::fail(verified.error());
        if (vault.snapshot.credentials.size() > kMaxResealed)
            co_return base::fail("VAULT_LOCKED");
        auto salt = base::RandomToken(32);
        if (!salt)
            co_return base::fail(salt.error());

        // Both keys at once, each on a pool thread.
        auto oldDerivation = DeriveVaultKeyAsync(
            currentPassword, m_id, vault.snapshot.salt, m_options.vaultIterations);
        auto newDerivation
            = DeriveVaultKeyAsync(newPassword, m_id, *salt, m_options.vaultIterations);
        auto oldKey = co_await std::move(oldDerivation);
        auto derivedKey = co_await std::move(newDerivation);
        if (!oldKey)
            co_return base::fail(oldKey.error());
        if (!derivedKey)
            co_return base::fail(derivedKey.error());

        // Candidates come from the origins the server returned for this vault, not from m_origins,
        // with the current origin tried first.
        std::vector<std::string> candidates = {m_origin};
        candidates.insert(candidates.end(), vault.origins.begin(), vault.origins.end());
        auto resealed = resealRecords(vault.snapshot, *salt, **oldKey, **derivedKey, candidates,
            m_origin, [this](std::string_view origin, std::string_view device) {
                return aad(origin, device);
            });
        if (!resealed)
            co_return base::fail(resealed.error());
        change.vault = std::move(*resealed);
        newKey = std::move(*derivedKey);
    }

    std::string body;
    body.reserve(1024 + 6 * (name.size() + currentPassword.size() + newPassword.size())
        + (change.vault ? change.vault->credentials.size() * 900 : 0));
    base::json::Writer w(body);
    accounts::WriteProfileChange(w, change);
    SignInAnswer answer;
    auto patched = co_await request(ctx, "PATCH", "/api/account", std::move(body), answer.reader());
    if (!patched)
        co_return base::fail(patched.error());

    // The key is replaced only after the server has accepted the PATCH with the re-sealed records,
    // so a failed change leaves the old key matching what the server stores.
    setSignedIn(answer);
    if (newKey) {
        base::SecureBytes copy(newKey->view());
        setKey(std::move(copy));
    }
    // This runs after the server change has been applied, so SESSION_STORAGE_ERROR here can follow
    // a profile change that did take effect.
    if (!rememberSession(answer.expiresAt))
        co_return base::fail("SESSION_STORAGE_ERROR");
    co_return Value {{"id", m_id}, {"name", m_name}, {"server_admin", answer.user.admin}};
}

} // namespace desktopcore
