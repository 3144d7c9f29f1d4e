// The device password vault against the testbed server: what the server holds, reading back,
// older origins, and the profile change that re-seals everything under a new key.

#include "internal/desktopcore/account_test_support.h"

#include "internal/base/base64.h"
#include "testbed/server/server.h"
#include "testbed/server/state.h"

#include <fstream>

namespace desktopcore {
namespace {

using namespace testing;

// Ids of the three seeded users: one with an empty vault, one with records sealed for an older
// origin, and one with 101 filler records.
const std::string kDemoId = "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
const std::string kOldId = "oldOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO";
const std::string kManyId = "manyMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM";
const std::string kVaultSalt = "salt-of-the-vault";
// Listed in every seeded user's vault_origins; the old user's records carry it in their associated
// data.
const std::string kOldOrigin = "https://old.example";
// The iteration count the records here are sealed and checked with.
constexpr int kIterations = 2;

// Associated data is the JSON array of record label, origin, user id and device id, so a record
// opens only for that exact four.
std::string aadFor(const std::string &origin, const std::string &user, const std::string &device)
{
    return base::json::Encode(Value {std::string(VaultRecordLabel()), origin, user, device});
}

// Builds a seed record as a client would: key from the account password and the vault salt, a
// fixed nonce, and nonce and ciphertext in URL-safe Base64. The version is written as given, which
// lets a version-2 record be seeded.
Value sealedCredential(const std::string &password, const std::string &user,
    const std::string &origin, const std::string &device, int version = 1)
{
    auto key = DeriveVaultKey("account-password", user, kVaultSalt, kIterations);
    const std::string nonce(kVaultNonceBytes, '\x05');
    auto sealed = SealWithKey(*key, nonce, password, aadFor(origin, user, device));
    return {{"version", version}, {"iv", base::Base64UrlEncode(nonce)},
        {"ciphertext", base::Base64UrlEncode(*sealed)}, {"vault_salt", kVaultSalt}};
}

// Every seeded user has the same account password and vault salt and lists the old origin in
// vault_origins.
Value user(const std::string &id, const std::string &name, Value credentials)
{
    return {{"id", id}, {"username", name}, {"password", "account-password"},
        {"vault_salt", kVaultSalt}, {"vault_origins", {kOldOrigin}},
        {"credentials", std::move(credentials)}};
}

class VaultTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApp(); }

    void SetUp() override
    {
        // 101 filler records that are never opened here; the profile change for this user is
        // expected to end in VAULT_LOCKED.
        Value many = Value::object();
        for (int i = 0; i < 101; ++i)
            many[std::to_string(100000000000LL + i)] = {{"version", 1}, {"iv", "AAAAAAAAAAAAAAAA"},
                {"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA"}};
        // The old user gets three old-origin records: one that opens to a valid password, one
        // marked version 2, and one whose plaintext is only 7 characters.
        const Value seed = {{"users",
            {user(kDemoId, "demo", Value::object()),
                user(kOldId, "old",
                    {{"111111111111",
                         sealedCredential("old-origin-pass", kOldId, kOldOrigin, "111111111111")},
                        {"222222222222",
                            sealedCredential("version-two", kOldId, kOldOrigin, "222222222222", 2)},
                        {"333333333333",
                            sealedCredential("short77", kOldId, kOldOrigin, "333333333333")}}),
                user(kManyId, "many", many)}}};
        // The seed must be on disk before the server is built; the server saves its state to
        // saveFile, which stored() and storedText() read back.
        std::ofstream(seedPath()) << base::json::Encode(seed);
        testbed::ServerOptions options;
        options.seedFile = QString::fromStdString(seedPath());
        options.saveFile = QString::fromStdString(statePath());
        server = std::make_unique<testbed::Server>(options);
        ASSERT_TRUE(server->start());
    }

    std::string seedPath() const { return folder.path().toStdString() + "/seed.json"; }
    std::string statePath() const { return folder.path().toStdString() + "/state.json"; }

    // Each call builds a fresh account over the same folder and data protection, so a second call
    // acts as another sign-in, as on another computer.
    std::unique_ptr<Account> signedIn(
        const std::string &name, const std::string &password = "account-password")
    {
        auto account = makeAccount(server->origin(), folder, protection);
        auto answer = run(account->Login({}, name, password, false));
        EXPECT_TRUE(answer) << name << ": " << answer.error().describe();
        return account;
    }

    // Reloads the saved state on every call, so it sees what the server last persisted; an unknown
    // id gives a default User.
    testbed::User stored(const std::string &id)
    {
        auto state = testbed::LoadState(statePath());
        EXPECT_TRUE(state);
        testbed::User *u = state ? state->findUser(id) : nullptr;
        return u ? *u : testbed::User();
    }
    // The raw state file, searched for leaked plaintext.
    std::string storedText() const
    {
        std::ifstream in(statePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<testbed::Server> server;
};

TEST_F(VaultTest, ServerHoldsOnlyWhatTheDerivedKeyOpens)
{
    auto account = signedIn("demo");
    ASSERT_TRUE(run(account->SavePassword({}, "123456789012", "access-pass-1")));
    // Reads back through the same signed-in account.
    EXPECT_EQ(run(account->Password({}, "123456789012")).value_or(""), "access-pass-1");
    // Another computer with the same account password reads it too.
    EXPECT_EQ(run(signedIn("demo")->Password({}, "123456789012")).value_or(""), "access-pass-1");

    // The first 12 characters of the password in plain text, standard Base64 and URL-safe Base64
    // must all be absent from the saved state.
    const std::string state = storedText();
    for (const std::string &form : {std::string("access-pass-1"),
             base::Base64Encode("access-pass-1"), base::Base64UrlEncode("access-pass-1")})
        EXPECT_EQ(state.find(form.substr(0, 12)), std::string::npos) << form;

    const Value credential = stored(kDemoId).credentials.at("123456789012");
    EXPECT_EQ(credential["vault_salt"], kVaultSalt);
    const std::string nonce = *base::Base64UrlDecode(credential["iv"].get<std::string>());
    const std::string sealed = *base::Base64UrlDecode(credential["ciphertext"].get<std::string>());
    // Opening the stored record by hand shows its format: key from password, user id and vault
    // salt, and the current server origin in the associated data.
    const std::string aad = aadFor(server->origin(), kDemoId, "123456789012");
    auto right = DeriveVaultKey("account-password", kDemoId, kVaultSalt, kIterations);
    auto opened = OpenWithKey(*right, nonce, sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "access-pass-1");
    // Without the account password, the salt or for another device it stays shut.
    auto wrongPassword = DeriveVaultKey("account-passwore", kDemoId, kVaultSalt, kIterations);
    auto wrongSalt = DeriveVaultKey("account-password", kDemoId, "other-salt", kIterations);
    EXPECT_FALSE(OpenWithKey(*wrongPassword, nonce, sealed, aad));
    EXPECT_FALSE(OpenWithKey(*wrongSalt, nonce, sealed, aad));
    // The right key still fails for another device id, because that changes the associated data.
    EXPECT_FALSE(
        OpenWithKey(*right, nonce, sealed, aadFor(server->origin(), kDemoId, "999999999999")));
}

TEST_F(VaultTest, SaveChecksAndSignedOutSendsNothing)
{
    // Not signed in, the save fails with AUTH_REQUIRED, and the empty vault checked at the end
    // shows that nothing reached the server.
    auto account = makeAccount(server->origin(), folder, protection);
    EXPECT_EQ(
        errorOf(run(account->SavePassword({}, "123456789012", "access-pass-1"))), "AUTH_REQUIRED");
    account = signedIn("demo");
    // An 11-digit device id is refused; the ids here have 12 digits.
    EXPECT_EQ(
        errorOf(run(account->SavePassword({}, "12345678901", "access-pass-1"))), "INVALID_DEVICE");
    // A 5-character access password is refused, and reading a device with no record gives
    // CREDENTIAL_NOT_FOUND.
    EXPECT_FALSE(run(account->SavePassword({}, "123456789012", "short")));
    EXPECT_EQ(errorOf(run(account->Password({}, "999999999999"))), "CREDENTIAL_NOT_FOUND");
    // None of the refused calls stored anything.
    EXPECT_TRUE(stored(kDemoId).credentials.empty());
}

TEST_F(VaultTest, OlderOriginsOpenAndBrokenRecordsAreLocked)
{
    auto account = signedIn("old");
    // A record sealed under the old origin still opens, since that origin is listed for the user.
    EXPECT_EQ(run(account->Password({}, "111111111111")).value_or(""), "old-origin-pass");
    // A version-2 record is not opened and reports VAULT_LOCKED.
    EXPECT_EQ(errorOf(run(account->Password({}, "222222222222"))), "VAULT_LOCKED");
    // Opens, but a 7-character text is no access password.
    EXPECT_EQ(errorOf(run(account->Password({}, "333333333333"))), "VAULT_LOCKED");
    // The version-2 record also stops a password change before anything is sent.
    EXPECT_EQ(errorOf(run(account->ChangeProfile({}, "old", "account-password", "new-password-1"))),
        "VAULT_LOCKED");
    // The unchanged vault salt shows that the refused change left the stored state as it was.
    EXPECT_EQ(stored(kOldId).vaultSalt, kVaultSalt);
}

TEST_F(VaultTest, PasswordChangeResealsEveryPasswordForTheCurrentOrigin)
{
    auto account = signedIn("demo");
    ASSERT_TRUE(run(account->SavePassword({}, "111111111111", "first-access")));
    ASSERT_TRUE(run(account->SavePassword({}, "222222222222", "second-access")));
    // Snapshot taken before the change, to compare ciphertexts afterwards.
    const testbed::User before = stored(kDemoId);

    auto answer = run(account->ChangeProfile({}, "demo", "account-password", "new-password-1"));
    ASSERT_TRUE(answer) << answer.error().describe();
    // The answer carries only the id, the name and the admin flag.
    EXPECT_EQ(base::json::Encode(*answer),
        R"({"id":")" + kDemoId + R"(","name":"demo","server_admin":false})");

    const testbed::User after = stored(kDemoId);
    // A new vault salt; its length, 43, matches 32 bytes in unpadded Base64.
    EXPECT_NE(after.vaultSalt, before.vaultSalt);
    EXPECT_EQ(after.vaultSalt.size(), 43u);
    ASSERT_EQ(after.credentials.size(), 2u);
    // Every record was re-sealed, so each ciphertext differs from before.
    for (const auto &[id, credential] : after.credentials)
        EXPECT_NE(credential["ciphertext"], before.credentials.at(id)["ciphertext"]) << id;
    // This account took the new key; a new sign-in with the new password derives it again.
    EXPECT_EQ(run(account->Password({}, "222222222222")).value_or(""), "second-access");
    // A fresh sign-in with the new password derives the same new key and opens the other record.
    EXPECT_EQ(run(signedIn("demo", "new-password-1")->Password({}, "111111111111")).value_or(""),
        "first-access");
    // The old password no longer signs in.
    auto old = makeAccount(server->origin(), folder, protection);
    EXPECT_EQ(
        errorOf(run(old->Login({}, "demo", "account-password", false))), "INVALID_CREDENTIALS");
}

TEST_F(VaultTest, OldOriginRecordsComeBackForTheCurrentOriginOnly)
{
    // Only the old-origin record of this user can be re-sealed; drop the broken ones first.
    auto account = signedIn("old");
    // Removes the version-2 and short-password records, which would otherwise lock the change.
    for (const char *device : {"222222222222", "333333333333"}) {
        Request remove;
        remove.command = "credential-remove";
        remove.device = device;
        ASSERT_TRUE(run(account->management({}, remove)));
    }
    ASSERT_TRUE(run(account->ChangeProfile({}, "old", "account-password", "new-password-1")));
    const testbed::User after = stored(kOldId);
    const Value &credential = after.credentials.at("111111111111");
    const std::string nonce = *base::Base64UrlDecode(credential["iv"].get<std::string>());
    const std::string sealed = *base::Base64UrlDecode(credential["ciphertext"].get<std::string>());
    // Derived with the new password and the salt the server now stores.
    auto key = DeriveVaultKey("new-password-1", kOldId, after.vaultSalt, kIterations);
    // The re-sealed record opens with the current origin in its associated data.
    EXPECT_TRUE(OpenWithKey(*key, nonce, sealed, aadFor(server->origin(), kOldId, "111111111111")));
    // It no longer opens for the old origin, so re-sealing moved the record to the current origin.
    EXPECT_FALSE(OpenWithKey(*key, nonce, sealed, aadFor(kOldOrigin, kOldId, "111111111111")));
}

TEST_F(VaultTest, ProfileChangeLimitsAndRenameOnly)
{
    // The user with 101 records is refused, and its vault salt stays as seeded.
    EXPECT_EQ(errorOf(run(signedIn("many")->ChangeProfile(
                  {}, "many", "account-password", "new-password-1"))),
        "VAULT_LOCKED");
    EXPECT_EQ(stored(kManyId).vaultSalt, kVaultSalt);

    auto account = signedIn("demo");
    // A 5-character new password is refused as INVALID_ACCOUNT.
    EXPECT_EQ(errorOf(run(account->ChangeProfile({}, "demo", "account-password", "short"))),
        "INVALID_ACCOUNT");
    ASSERT_TRUE(run(account->SavePassword({}, "123456789012", "access-pass-1")));
    // A rename keeps the vault as it is and the key this account holds.
    auto renamed = run(account->ChangeProfile({}, "demo-renamed", "account-password", ""));
    ASSERT_TRUE(renamed) << renamed.error().describe();
    // The new name shows both in the answer and on the account.
    EXPECT_EQ((*renamed)["name"], "demo-renamed");
    EXPECT_EQ(account->userName(), "demo-renamed");
    // The salt is unchanged, and the saved password still opens with the key the account already
    // held.
    EXPECT_EQ(stored(kDemoId).vaultSalt, kVaultSalt);
    EXPECT_EQ(run(account->Password({}, "123456789012")).value_or(""), "access-pass-1");
}

} // namespace
} // namespace desktopcore
