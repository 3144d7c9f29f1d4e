// The signed-out user's saved computers: the protected local list and its rules.

#include "internal/desktopcore/account_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace desktopcore {
namespace {

using namespace testing;

class LocalContactsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApp(); }
    // Each test gets a fresh account over its own temporary folder and fake protection.
    void SetUp() override { account = makeAccount("http://127.0.0.1:9", folder, protection); }

    std::string save(const std::string &device, const std::string &name,
        const std::string &password = {}, bool withPassword = false)
    {
        return errorOf(account->saveLocalContact(device, name, password, withPassword));
    }
    std::vector<localContact> list()
    {
        auto contacts = account->localContacts();
        EXPECT_TRUE(contacts);
        return contacts ? std::move(*contacts) : std::vector<localContact>();
    }

    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<Account> account;
};

// Each ż is two bytes in UTF-8, so count letters make 2 × count bytes; 80 letters give the
// 160-byte maximum.
std::string letters(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "ż";
    return out;
}

TEST_F(LocalContactsTest, NameAndPasswordRules)
{
    const std::string id = "123456789012";
    struct Case
    {
        const char *name;
        std::string device, contactName, password;
        const char *error;
    };
    // Every case saves with withPassword true under the same id, so the valid cases only rename
    // that one entry.
    const Case cases[] = {
        {"plain", id, "Office", "", ""},
        {"160 bytes", id, std::string(160, 'a'), "", ""},
        {"160 bytes of two-byte letters", id, letters(80), "", ""},
        {"161 bytes", id, std::string(161, 'a'), "", "CONTACT_INVALID"},
        {"81 two-byte letters", id, letters(81), "", "CONTACT_INVALID"},
        {"spaces only", id, " \t\u00a0 ", "", "CONTACT_INVALID"},
        {"line feed inside", id, "a\nb", "", "CONTACT_INVALID"},
        {"carriage return inside", id, "a\rb", "", "CONTACT_INVALID"},
        {"NUL inside", id, std::string("a\0b", 3), "", "CONTACT_INVALID"},
        {"invalid UTF-8", id, "caf\xe9", "", "CONTACT_INVALID"},
        {"11 digits", "12345678901", "Office", "", "CONTACT_INVALID"},
        {"password of 512 bytes", id, "Office", std::string(512, 'p'), ""},
        {"password of 513 bytes", id, "Office", std::string(513, 'p'), "CONTACT_INVALID"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(save(c.device, c.contactName, c.password, true), c.error) << c.name;

    // Spaces around the name are not kept.
    EXPECT_EQ(save(id, "  Reception \u3000"), "");
    // The ideographic space is trimmed as well as ASCII spaces; the list still holds just the one
    // entry the cases kept renaming.
    EXPECT_EQ(list().at(0).name, "Reception");
}

TEST_F(LocalContactsTest, RenameKeepsThePasswordUnlessOneIsGiven)
{
    ASSERT_EQ(save("111111111111", "B", "first-secret", true), "");
    ASSERT_EQ(save("222222222222", "A"), "");
    ASSERT_EQ(save("111111111111", "C"), ""); // renamed, password kept, place kept
    auto contacts = list();
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].id, "111111111111");
    EXPECT_EQ(contacts[0].name, "C");
    EXPECT_EQ(contacts[0].password, "first-secret");
    // Password reads back the same stored value.
    EXPECT_EQ(run(account->Password({}, "111111111111")).value_or(""), "first-secret");

    ASSERT_EQ(save("111111111111", "C", "", true), ""); // remember with no password: removed
    EXPECT_TRUE(list()[0].password.empty());
    EXPECT_EQ(errorOf(run(account->Password({}, "111111111111"))), "PASSWORD_REQUIRED");
}

TEST_F(LocalContactsTest, ContactsAreSortedByNameAndCarryNoPasswords)
{
    // With nothing stored, the local answer is an empty array.
    auto empty = run(account->Contacts({}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(base::json::Encode(*empty), R"({"contacts":[],"local":true})");

    ASSERT_EQ(save("111111111111", "beta", "secret-one", true), "");
    ASSERT_EQ(save("222222222222", "Alpha"), "");
    ASSERT_EQ(save("333333333333", "alpha"), "");
    // Byte order puts Alpha before alpha, and the password saved with beta is absent.
    auto contacts = run(account->Contacts({}));
    ASSERT_TRUE(contacts);
    EXPECT_EQ(base::json::Encode(*contacts),
        R"({"contacts":[{"id":"222222222222","name":"Alpha"},{"id":"333333333333","name":"alpha"},)"
        R"({"id":"111111111111","name":"beta"}],"local":true})");
}

TEST_F(LocalContactsTest, ThousandContactsAtMost)
{
    // 1000 entries, with ids 100000000000 to 100000000999, written straight through a store on the
    // same config root.
    std::vector<localContact> full;
    for (int i = 0; i < 1000; ++i) {
        std::string id = std::to_string(100000000000LL + i);
        full.emplace_back(id, "n" + std::to_string(i));
    }
    protectedLocalContacts store(protection, folder.path().toStdString() + "/config");
    ASSERT_TRUE(store.Save("http://127.0.0.1:9", full));
    // With the list full, a new id is refused, but renaming an existing one still works and keeps
    // its place.
    EXPECT_EQ(save("999999999999", "one too many"), "CONTACT_LIMIT");
    EXPECT_EQ(save("100000000005", "renamed"), "");
    EXPECT_EQ(list().at(5).name, "renamed");

    // A stored list of 1001 entries is not ours.
    full.emplace_back("999999999999", "extra");
    // The store saves 1001 entries, but the account refuses them when loading.
    ASSERT_TRUE(store.Save("http://127.0.0.1:9", full));
    EXPECT_EQ(errorOf(account->localContacts()), "LOCAL_CONTACT_STORAGE_ERROR");
}

TEST_F(LocalContactsTest, DeleteWritesTheListEvenWhenNothingWasRemoved)
{
    ASSERT_EQ(save("111111111111", "A"), "");
    // protectCalls counts writes of the protected list.
    const int writes = protection.protectCalls();
    // An unknown id still costs one write.
    EXPECT_TRUE(account->deleteLocalContact("999999999999"));
    EXPECT_EQ(protection.protectCalls(), writes + 1);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_TRUE(account->deleteLocalContact("111111111111"));
    EXPECT_TRUE(list().empty());
}

TEST_F(LocalContactsTest, RecordOfAnotherOriginBreaksEveryOperation)
{
    // A list saved for another origin is copied over this origin's file, so loading fails for each
    // operation below.
    protectedLocalContacts store(protection, folder.path().toStdString() + "/config");
    ASSERT_TRUE(store.Save("http://127.0.0.1:1", {localContact("111111111111", "A")}));
    const std::string root = folder.path().toStdString() + "/config";
    const QString from
        = QString::fromStdString(localDirectory("http://127.0.0.1:1", root) + "/identity.dpapi");
    const QString to
        = QString::fromStdString(localDirectory("http://127.0.0.1:9", root) + "/identity.dpapi");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(to).path()));
    ASSERT_TRUE(QFile::copy(from, to));
    EXPECT_EQ(save("111111111111", "A"), "LOCAL_CONTACT_STORAGE_ERROR");
    EXPECT_EQ(errorOf(account->deleteLocalContact("111111111111")), "LOCAL_CONTACT_STORAGE_ERROR");
    EXPECT_EQ(errorOf(run(account->Contacts({}))), "LOCAL_CONTACT_STORAGE_ERROR");
    EXPECT_EQ(errorOf(run(account->Password({}, "111111111111"))), "LOCAL_CONTACT_STORAGE_ERROR");
}

TEST_F(LocalContactsTest, SignedOutContactUpdateOnlyRenames)
{
    Request update;
    update.command = "contact-update";
    update.device = "111111111111";
    update.name = "Added";
    // When signed out, contact-update stores the name under the device id and answers true.
    auto added = run(account->management({}, update));
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, Value(true));
    EXPECT_EQ(list().at(0).name, "Added");
    // With a value set, the same update is refused as CONTACT_INVALID.
    update.value = "222222222222";
    EXPECT_EQ(errorOf(run(account->management({}, update))), "CONTACT_INVALID");
}

} // namespace
} // namespace desktopcore
