/*
 * Tests ComputerGroupStore as an offline model of a group tree and its device map. Serialize and
 * Parse convert one state to and from JSON. Valid and ValidName hold the limits on counts, depth,
 * IDs and names. Save and Load seal each scope's state into its own file, or keep it in memory
 * when the store is ephemeral. The fixture builds each store over a folder in a private home and,
 * unless told otherwise, over a fake data protection. The tests switch that fake's protect and
 * unprotect failures on and off to drive the error paths.
 */
#include "desktop/main/computer_group_store.h"

#include "desktop/test_support.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/data_protection_fake.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <filesystem>

namespace desktop {
namespace {

// Scope keys are 64 characters, the length ScopeFor returns; Valid rejects 63 characters or
// non-hex ones, so these two keys are the smallest valid distinct scopes.
const std::string kScope(64, 'a');
const std::string kOther(64, 'b');

// Formats n as 32 lowercase hex digits, zero padded, so id(2) is 31 zeros then "2"; the buffer has
// room for the terminator.
std::string id(int n)
{
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

ComputerGroup group(int n, std::string name, std::string parent = "")
{
    ComputerGroup g;
    g.Id = id(n);
    g.Name = std::move(name);
    // The parent is given as a decimal number in text, so "1" becomes id(1); an empty parent
    // leaves ParentId as an empty string, the form a top-level group takes.
    g.ParentId = parent.empty() ? std::string() : id(std::stoi(parent));
    return g;
}

ComputerGroupState state(std::vector<ComputerGroup> groups = {})
{
    ComputerGroupState s;
    s.Scope = kScope;
    for (auto &g : groups)
        s.Groups->push_back(std::move(g));
    return s;
}

// A chain of depth groups, each the child of the one before.
ComputerGroupState chain(int depth)
{
    ComputerGroupState s = state();
    // Group i has parent i - 1, so chain(8) is eight levels deep; the validity cases use 8 as
    // valid and 9 as invalid.
    for (int i = 1; i <= depth; ++i)
        s.Groups->push_back(group(i, "g" + std::to_string(i), i > 1 ? std::to_string(i - 1) : ""));
    return s;
}

class ComputerGroupStoreTest : public ::testing::Test
{
protected:
    // Passing no protection selects the fixture's fake, so tests can make sealing fail or count
    // its calls.
    ComputerGroupStore store(bool inMemory = false, platform::DataProtection *protection = nullptr)
    {
        return ComputerGroupStore(
            ComputerGroupStore::Options {m_folder, inMemory, protection ? protection : &m_fake});
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        // Returns nothing when the folder does not exist yet; names are sorted so comparisons do
        // not depend on directory order.
        if (!std::filesystem::exists(m_folder))
            return out;
        for (const auto &entry : std::filesystem::directory_iterator(m_folder))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::PrivateHome m_home;
    // Depends on m_home being declared first, since members initialise in declaration order.
    std::string m_folder = m_home.path() + "/groups";
    platform::FakeDataProtection m_fake;
};

TEST_F(ComputerGroupStoreTest, ScopeIgnoresTrailingSlashes)
{
    // Trailing slashes on the first part are dropped before hashing, while moving characters
    // between the other parts (here the newline) changes the scope.
    EXPECT_EQ(ComputerGroupStore::ScopeFor("http://a//", "b", "c"),
        ComputerGroupStore::ScopeFor("http://a", "b", "c"));
    EXPECT_EQ(ComputerGroupStore::ScopeFor("http://a", "b", "c").size(), 64);
    EXPECT_NE(ComputerGroupStore::ScopeFor("http://a", "b", "c"),
        ComputerGroupStore::ScopeFor("http://a", "b\nc", ""));
}

TEST_F(ComputerGroupStoreTest, WritesTheDesktopContractInOrder)
{
    // The second name is non-ASCII to show that Serialize writes it as raw UTF-8, not as escapes.
    ComputerGroupState s = state({group(1, "Biuro"), group(2, "Łódź", "1")});
    (*s.Groups)[1]->Collapsed = true;
    s.Devices->Set("111122223333", id(2));
    // The key order is fixed: Scope, UngroupedCollapsed, Groups, Devices, and inside each group
    // Id, Name, ParentId, Collapsed.
    EXPECT_EQ(ComputerGroupStore::Serialize(s),
        "{\"Scope\":\"" + kScope + "\",\"UngroupedCollapsed\":false,\"Groups\":[{\"Id\":\"" + id(1)
            + "\",\"Name\":\"Biuro\",\"ParentId\":\"\",\"Collapsed\":false},{\"Id\":\"" + id(2)
            + "\",\"Name\":\"Łódź\",\"ParentId\":\"" + id(1)
            + "\",\"Collapsed\":true}],\"Devices\":{\"111122223333\":\"" + id(2) + "\"}}");
    // Each optional member that is reset serialises as JSON null, not as an empty array or object.
    ComputerGroupState nulls = state();
    nulls.Groups.reset();
    nulls.Devices.reset();
    nulls.Scope.reset();
    EXPECT_EQ(ComputerGroupStore::Serialize(nulls),
        "{\"Scope\":null,\"UngroupedCollapsed\":false,\"Groups\":null,\"Devices\":null}");

    auto read = ComputerGroupStore::Parse(ComputerGroupStore::Serialize(s));
    ASSERT_TRUE(read);
    // A parse and re-serialise round trip must reproduce the same text byte for byte.
    EXPECT_EQ(ComputerGroupStore::Serialize(*read), ComputerGroupStore::Serialize(s));
    // Unknown keys are ignored, names match exactly, a group without an Id gets a fresh one.
    auto loose = ComputerGroupStore::Parse(
        R"({"scope":"x","Extra":[1],"Groups":[{"Name":"A"},{"Name":"B"}],"UngroupedCollapsed":true})");
    ASSERT_TRUE(loose);
    // The lower-case "scope" is an unknown key, so Scope ends up as an empty string rather than
    // null.
    EXPECT_EQ(loose->Scope, std::string());
    EXPECT_TRUE(loose->UngroupedCollapsed);
    ASSERT_EQ(loose->Groups->size(), 2u);
    EXPECT_EQ((*loose->Groups)[0]->Id.size(), 32u);
    EXPECT_NE((*loose->Groups)[0]->Id, (*loose->Groups)[1]->Id);
    // A known key with the wrong type makes the whole parse fail, unlike an unknown key.
    EXPECT_FALSE(ComputerGroupStore::Parse(R"({"UngroupedCollapsed":"yes"})"));
}

TEST_F(ComputerGroupStoreTest, ValidityRules)
{
    struct Case
    {
        const char *name;
        ComputerGroupState state;
        bool valid;
    };
    auto with = [](std::function<void(ComputerGroupState &)> change) {
        ComputerGroupState s = state({group(1, "Biuro"), group(2, "Dom", "1")});
        change(s);
        return s;
    };
    // Device numbers start at 100000000000 so every generated one has exactly 12 digits, the
    // length Valid accepts.
    auto many = [](int groups, int devices) {
        ComputerGroupState s = state();
        for (int i = 1; i <= groups; ++i)
            s.Groups->push_back(group(i, "g" + std::to_string(i)));
        for (int i = 0; i < devices; ++i)
            s.Devices->Set(std::to_string(100000000000LL + i), id(1));
        return s;
    };
    // The limits shown here are at most 100 groups, 1000 devices and depth 8. Group names must be
    // unique ignoring case, IDs 32 hex digits, device keys 12 digits, and each device must point
    // at an existing group.
    const Case cases[] = {
        {"plain", with([](auto &) {}), true},
        {"100 groups and 1000 devices", many(100, 1000), true},
        {"101 groups", many(101, 0), false},
        {"1001 devices", many(1, 1001), false},
        {"depth 8", chain(8), true},
        {"depth 9", chain(9), false},
        {"cycle", with([](auto &s) { (*s.Groups)[0]->ParentId = id(2); }), false},
        {"own parent", with([](auto &s) { (*s.Groups)[0]->ParentId = id(1); }), false},
        {"missing parent", with([](auto &s) { (*s.Groups)[1]->ParentId = id(9); }), false},
        {"null parent", with([](auto &s) { (*s.Groups)[1]->ParentId.reset(); }), false},
        {"names equal ignoring case", with([](auto &s) { (*s.Groups)[1]->Name = "BIURO"; }), false},
        {"same id", with([](auto &s) { (*s.Groups)[1]->Id = id(1); }), false},
        {"short id", with([](auto &s) { (*s.Groups)[1]->Id = "abc"; }), false},
        {"id not hex", with([](auto &s) { (*s.Groups)[1]->Id = std::string(32, 'g'); }), false},
        {"null group", with([](auto &s) { s.Groups->push_back(std::nullopt); }), false},
        {"null groups", with([](auto &s) { s.Groups.reset(); }), false},
        {"null devices", with([](auto &s) { s.Devices.reset(); }), false},
        {"short scope", with([](auto &s) { s.Scope = std::string(63, 'a'); }), false},
        {"scope not hex", with([](auto &s) { s.Scope = std::string(64, 'z'); }), false},
        {"device of 11 digits", with([](auto &s) { s.Devices->Set("11112222333", id(1)); }), false},
        {"device with a letter", with([](auto &s) { s.Devices->Set("11112222333a", id(1)); }),
            false},
        {"device in no group", with([](auto &s) { s.Devices->Set("111122223333", id(7)); }), false},
        {"device in a group", with([](auto &s) { s.Devices->Set("111122223333", id(2)); }), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerGroupStore::Valid(c.state), c.valid);
    }
    struct Name
    {
        std::optional<std::string> name;
        bool valid;
    };
    // Names must be present, non-empty and at most 80 characters, with no leading or trailing
    // space and no tab; "Zażółć" passes though its bytes exceed its characters.
    for (const Name &n :
        {Name {"A", true}, Name {std::string(80, 'x'), true}, Name {std::string(81, 'x'), false},
            Name {"", false}, Name {" A", false}, Name {"A ", false}, Name {"A\tB", false},
            Name {"Zażółć", true}, Name {std::nullopt, false}}) {
        SCOPED_TRACE(n.name.value_or("(none)"));
        EXPECT_EQ(ComputerGroupStore::ValidName(n.name), n.valid);
    }
}

TEST_F(ComputerGroupStoreTest, SavesSealedAndLoadsBack)
{
    platform::DataProtection &system = platform::SystemDataProtection();
    auto groups = store(false, &system);
    // Loading a scope with no file yields an empty state already carrying that scope.
    auto empty = groups.Load(kScope);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_EQ(empty->Scope, kScope);
    EXPECT_TRUE(empty->Groups->empty());

    ComputerGroupState s = state({group(1, "Tajna grupa")});
    s.Devices->Set("111122223333", id(1));
    ASSERT_TRUE(groups.Save(s));
    // Save leaves only the final "<scope>.bin" in the folder.
    EXPECT_EQ(files(), std::vector<std::string> {kScope + ".bin"}) << "no temporary file stays";
    EXPECT_EQ(groups.PathFor(kScope), m_folder + "/" + kScope + ".bin");
    const std::string sealed = testing::ReadFile(groups.PathFor(kScope));
    EXPECT_EQ(sealed.find("Tajna"), std::string::npos) << "the file is sealed";
    auto loaded = groups.Load(kScope);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ComputerGroupStore::Serialize(*loaded), ComputerGroupStore::Serialize(s));
    // The store's folder is created readable, writable and searchable only by its owner.
    EXPECT_EQ(std::filesystem::status(m_folder).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

TEST_F(ComputerGroupStoreTest, FilesUpToOneMebibyteAreRead)
{
    auto groups = store();
    ASSERT_TRUE(groups.Save(state({group(1, "A")})));
    const std::string path = groups.PathFor(kScope);
    const std::string sealed = testing::ReadFile(path);
    // The fake's blob is its header and the plaintext: pad the JSON with white space.
    const std::string plain = sealed.substr(21);
    // Exactly kLimit bytes must load and one byte more must fail as invalid data.
    for (const std::size_t size : {ComputerGroupStore::kLimit, ComputerGroupStore::kLimit + 1}) {
        SCOPED_TRACE(size);
        auto padded = m_fake.protect(
            plain + std::string(size - sealed.size(), ' '), platform::ProtectionScope::User);
        ASSERT_TRUE(padded);
        // Padding with size - sealed.size() spaces works because the fake's output grows byte for
        // byte with its input; this assert confirms the blob is exactly the intended size.
        ASSERT_EQ(padded->size(), size);
        testing::WriteFile(path, *padded);
        auto loaded = groups.Load(kScope);
        if (size == ComputerGroupStore::kLimit) {
            EXPECT_TRUE(loaded) << loaded.error().Message();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().Message(), "GROUP_STORAGE_INVALID");
            EXPECT_EQ(loaded.error().Kind(), FailureKind::InvalidData);
        }
    }
}

TEST_F(ComputerGroupStoreTest, RefusesWhatItCannotTrustAndWritesNothingOnFailure)
{
    auto groups = store();
    ASSERT_TRUE(groups.Save(state({group(1, "A")})));
    const std::string path = groups.PathFor(kScope);
    const std::string before = testing::ReadFile(path);

    // Another scope's file under this scope's name.
    ComputerGroupState other = state({group(1, "B")});
    other.Scope = kOther;
    ASSERT_TRUE(groups.Save(other));
    std::filesystem::copy_file(groups.PathFor(kOther), m_folder + "/copy.bin");
    // Writes the kScope file's bytes under kOther's name; Load must reject it because the sealed
    // state's Scope does not match the requested one.
    testing::WriteFile(groups.PathFor(kOther), before);
    auto foreign = groups.Load(kOther);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message(), "GROUP_STORAGE_INVALID");

    // A state that is not valid is not written.
    ComputerGroupState bad = state({group(1, "A"), group(2, "a")});
    // Two names differing only in case make the state invalid, and the existing file must stay as
    // it was.
    auto refused = groups.Save(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "GROUP_STORAGE_INVALID");
    EXPECT_EQ(testing::ReadFile(path), before);

    // Sealing fails: nothing changes, no temporary stays.
    m_fake.setFailProtect(true);
    // A protect failure is reported as unavailable storage, not as invalid data, and the old file
    // is kept.
    auto unsealed = groups.Save(state({group(3, "C")}));
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().Message(), "GROUP_STORAGE_UNAVAILABLE");
    EXPECT_EQ(testing::ReadFile(path), before);
    m_fake.setFailProtect(false);

    // Opening fails, and a changed byte is refused.
    m_fake.setFailUnprotect(true);
    // An unprotect failure is reported the same way as a protect failure.
    auto closed = groups.Load(kScope);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "GROUP_STORAGE_UNAVAILABLE");
    m_fake.setFailUnprotect(false);
    std::string changed = before;
    // Flips the lowest bit of the last byte; the test only requires that Load fails, not which
    // kind of failure.
    changed.back() ^= 1;
    testing::WriteFile(path, changed);
    EXPECT_FALSE(groups.Load(kScope));
    // A valid seal around text that is not JSON is the reader's failure.
    testing::WriteFile(path, *m_fake.protect("not json", platform::ProtectionScope::User));
    // The unsealing succeeds here, so the failure kind comes from the JSON reader.
    auto garbage = groups.Load(kScope);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().Kind(), FailureKind::Json);
    for (const std::string &name : files())
        EXPECT_EQ(name.find(".next"), std::string::npos) << name;
}

TEST_F(ComputerGroupStoreTest, EphemeralStoreNeverTouchesTheDisk)
{
    // An in-memory store keeps states per scope in the object itself; the second scope still loads
    // as empty.
    auto groups = store(true);
    ComputerGroupState s = state({group(1, "A")});
    ASSERT_TRUE(groups.Save(s));
    auto loaded = groups.Load(kScope);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ComputerGroupStore::Serialize(*loaded), ComputerGroupStore::Serialize(s));
    auto other = groups.Load(kOther);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->Groups->empty());
    EXPECT_FALSE(std::filesystem::exists(m_folder));
    // The fake counts protect calls, so zero shows that sealing never happened.
    EXPECT_EQ(m_fake.protectCalls(), 0);
}

} // namespace
} // namespace desktop
