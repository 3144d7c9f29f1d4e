/*
 * Exercises the chat archive against a real SQLite file and the real data-protection backend:
 * cursor paging, separate conversations, sealing bound to the conversation key, argument checks,
 * and the folder and file rules checked on open. The fixture points HOME and XDG_DATA_HOME into a
 * temporary folder, so each test gets its own user key and state folder, and it injects a fake
 * clock whose value is read back from the created column. The helpers open the database file with
 * plain SQLite next to the archive's own connection, to read or overwrite stored payloads that the
 * archive then sees on its next Page call. Most tests are tables of cases run in one loop, and
 * each failure is labelled with the case name or cursor.
 */
#include "internal/accounts/chat_archive.h"

#include "internal/base/clock.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/test_env.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace accounts {
namespace {

// Both keys are exactly 64 bytes, the only length Append, Page and Clear accept, and their
// different letters keep the two conversations' rows apart.
const std::string kConvA(64, 'a');
const std::string kConvB(64, 'b');

// Each test gets its own state folder and its own user key (the real data-protection backend).
class ChatArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The data-protection backend keeps its user key under these variables, so payloads sealed
        // in one test never open in another test.
        m_env.set("HOME", path("home"));
        m_env.set("XDG_DATA_HOME", path("home/data"));
    }

    std::string path(const std::string &relative) const
    {
        return m_dir.path().toStdString() + "/" + relative;
    }
    // The state folder is not made here; opening creates it and chat under it, as the opening test
    // checks through their modes.
    std::string state() const { return path("state"); }

    std::unique_ptr<ChatArchive> open()
    {
        // A null protection pointer selects the system backend, and the fake clock supplies the
        // created value that rawPayload reads back.
        auto archive = OpenChatArchive(state(), {nullptr, &m_clock});
        EXPECT_TRUE(archive) << archive.error().describe();
        // A failed open is reported through EXPECT_TRUE and returned as null, so every caller must
        // ASSERT_TRUE on the result before using it.
        return archive ? std::move(*archive) : nullptr;
    }

    std::string openError()
    {
        auto archive = OpenChatArchive(state(), {nullptr, &m_clock});
        // Only the error text is returned, so cases compare exact messages; "opened" marks
        // success, which no unsafe-folder case expects.
        return archive ? "opened" : archive.error().text();
    }

    // Runs one statement on the database file behind the archive's back.
    void rawExec(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path("state/chat/chat.sqlite").c_str(), &db), SQLITE_OK);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Sets the payload of one row to bytes sealed the way the archive seals them.
    void setPayload(std::int64_t id, const std::string &payload)
    {
        sqlite3 *db = nullptr;
        // The update commits on this separate connection, and the archive's next Page reads it
        // from the file without being reopened.
        ASSERT_EQ(sqlite3_open(path("state/chat/chat.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "UPDATE messages SET payload=? WHERE id=?", -1, &stmt, nullptr),
            SQLITE_OK);
        sqlite3_bind_blob(
            stmt, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, id);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // Exactly one changed row is required, so a wrong id fails the test instead of silently
        // leaving the old payload in place.
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    // Returns a row's stored sealed bytes and saves its created column in m_lastCreated; for an
    // absent id the result is empty and m_lastCreated keeps its old value.
    std::string rawPayload(std::int64_t id)
    {
        sqlite3 *db = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_open(path("state/chat/chat.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(
            db, "SELECT payload,created FROM messages WHERE id=?", -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, id);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            out.assign(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            m_lastCreated = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    QTemporaryDir m_dir;
    platform::ScopedEnv m_env;
    base::FakeClock m_clock;
    std::int64_t m_lastCreated = 0;
};

std::vector<std::uint64_t> numbers(const std::vector<ChatEntry> &entries)
{
    std::vector<std::uint64_t> out;
    for (const auto &e : entries)
        out.push_back(e.number);
    return out;
}

// Both ends are included, so range(151, 250) holds 100 numbers, exactly one full page.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::uint64_t> out;
    for (auto n = first; n <= last; ++n)
        out.push_back(n);
    return out;
}

TEST_F(ChatArchiveTest, PagesRunOldestFirstBelowTheCursor)
{
    auto archive = open();
    ASSERT_TRUE(archive);
    // The first row in a fresh database gets id 1, and its text with markup characters and a
    // non-ASCII letter must come back byte for byte.
    auto first = archive->Append(kConvA, "owner", "hello <there> & ż");
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_EQ(*first, (ChatEntry {1, "owner", "hello <there> & ż"}));
    // Messages 2 to 250 alternate senders: odd numbers are owner and even numbers are remote, so
    // entry 2 is remote, as the oldest-page check expects.
    for (int i = 2; i <= 250; ++i)
        ASSERT_TRUE(archive->Append(kConvA, i % 2 ? "owner" : "remote", "m" + std::to_string(i)));

    struct Case
    {
        std::uint64_t before;
        std::vector<std::uint64_t> expected;
    };
    // With 250 rows and pages of 100: cursor 0 gives 151..250, cursor 151 gives 51..150, cursor 51
    // leaves only 1..50, and cursor 1 gives an empty page. The all-ones cursor is too large for
    // SQLite's signed ids and must give the same page as 0.
    const Case cases[] = {
        {0, range(151, 250)}, {151, range(51, 150)}, {51, range(1, 50)}, {1, {}},
        {~std::uint64_t {0}, range(151, 250)}, // beyond every signed id
    };
    for (const auto &c : cases) {
        auto page = archive->Page(kConvA, c.before);
        ASSERT_TRUE(page) << page.error().describe();
        EXPECT_EQ(numbers(*page), c.expected) << "before " << c.before;
    }
    // Cursor 3 leaves ids 1 and 2, and this check compares whole entries, so sender and text are
    // verified along with the numbers.
    auto oldest = archive->Page(kConvA, 3);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(
        *oldest, (std::vector<ChatEntry> {{1, "owner", "hello <there> & ż"}, {2, "remote", "m2"}}));

    // Reopening reads the same entries back.
    archive.reset();
    archive = open();
    ASSERT_TRUE(archive);
    auto again = archive->Page(kConvA, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(numbers(*again), range(151, 250));
}

TEST_F(ChatArchiveTest, ConversationsStaySeparateAndNumbersAreNeverReused)
{
    auto archive = open();
    ASSERT_TRUE(archive);
    // Ids are shared across conversations, so the three appends get ids 1, 2 and 3 and
    // conversation A holds 1 and 3, a gap in its numbering.
    ASSERT_TRUE(archive->Append(kConvA, "owner", "a1"));
    ASSERT_TRUE(archive->Append(kConvB, "remote", "b2"));
    ASSERT_TRUE(archive->Append(kConvA, "remote", "a3"));

    auto a = archive->Page(kConvA, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<ChatEntry> {{1, "owner", "a1"}, {3, "remote", "a3"}}));

    ASSERT_TRUE(archive->Clear(kConvA));
    a = archive->Page(kConvA, 0);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->empty());
    auto b = archive->Page(kConvB, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (std::vector<ChatEntry> {{2, "remote", "b2"}}));

    // After Clear removes ids 1 and 3, the next id is 4. AUTOINCREMENT in the schema prevents
    // reuse; without it the new row would get the highest remaining id, 2, plus 1, which is 3.
    auto next = archive->Append(kConvA, "owner", "after clear");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number, 4u);
}

TEST_F(ChatArchiveTest, RowsAreSealedAndBoundToTheirConversation)
{
    auto archive = open();
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->Append(kConvA, "owner", "secret words"));
    ASSERT_TRUE(archive->Append(kConvB, "remote", "other words"));
    const std::string sealedA = rawPayload(1);
    EXPECT_EQ(m_lastCreated, 1704067200); // the injected clock, in seconds
    // The plaintext must not appear anywhere in the stored bytes.
    EXPECT_EQ(sealedA.find("secret"), std::string::npos);

    // Seals with the same scope and conversation entropy as the archive, so these payloads open
    // normally and only their JSON content is tested.
    auto sealFor = [](std::string_view plain, const std::string &conversation) {
        auto blob = platform::SystemDataProtection().protect(
            plain, platform::ProtectionScope::User, conversation);
        EXPECT_TRUE(blob);
        return blob ? *blob : std::string();
    };
    // Flipping the lowest bit of the last byte must make the whole row fail to open, not come back
    // as altered text.
    std::string flipped = sealedA;
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    const std::string cannotOpen = "protected data cannot be opened";
    const std::string badPayload = "invalid chat archive payload";
    struct Case
    {
        const char *name;
        std::string payload;
        std::string expected;
    };
    // Each case overwrites row 1 of conversation A and then reads its page. The first four cases
    // test the sealing: row 2 was sealed under conversation B and does not open under A, and an
    // empty blob fails before any opening is tried. The remaining cases are properly sealed and
    // test the JSON inside: a sender other than owner or remote, 2001 bytes of text or a string
    // number fail the whole page. An unknown key is ignored, and the stored number 77 is replaced
    // by the row id 1.
    const Case cases[] = {
        {"unchanged", sealedA, "secret words"},
        {"one bit changed", flipped, cannotOpen},
        {"row of another conversation", rawPayload(2), cannotOpen},
        {"empty payload", "", "invalid chat archive ciphertext"},
        {"not json", sealFor("hello", kConvA), badPayload},
        {"from system", sealFor(R"({"number":0,"from":"system","text":"x"})", kConvA), badPayload},
        {"text too long",
            sealFor(
                R"({"number":0,"from":"owner","text":")" + std::string(2001, 'x') + "\"}", kConvA),
            badPayload},
        {"number of the wrong type", sealFor(R"({"number":"1","from":"owner","text":"x"})", kConvA),
            badPayload},
        {"unknown keys ignored, stored number ignored",
            sealFor(R"({"number":77,"from":"owner","text":"kept","extra":true})", kConvA), "kept"},
    };
    for (const auto &c : cases) {
        setPayload(1, c.payload);
        auto page = archive->Page(kConvA, 0);
        // A successful result must be exactly row 1; anything else becomes "wrong page", so it can
        // never match an expected text.
        const std::string got = page
            ? (page->size() == 1 && page->front().number == 1 ? page->front().text : "wrong page")
            : page.error().text();
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // The other conversation is untouched by damage in this one.
    auto b = archive->Page(kConvB, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 1u);
}

TEST_F(ChatArchiveTest, BadArgumentsAreRefused)
{
    auto archive = open();
    ASSERT_TRUE(archive);
    const std::string entry = "invalid chat archive entry";
    struct Case
    {
        const char *name;
        std::string conversation;
        std::string from;
        std::string text;
        std::string expected;
    };
    // 2000 bytes is the largest accepted text and 2001 is refused; keys of 63 and 65 bytes fail on
    // either side of 64; the byte 0xff never occurs in UTF-8.
    const Case cases[] = {
        {"2000 bytes", kConvA, "remote", std::string(2000, 'x'), "ok"},
        {"2001 bytes", kConvA, "remote", std::string(2001, 'x'), entry},
        {"empty text", kConvA, "owner", "", entry},
        {"from system", kConvA, "system", "hi", entry},
        {"63-character key", std::string(63, 'a'), "owner", "hi", entry},
        {"65-character key", std::string(65, 'a'), "owner", "hi", entry},
        {"invalid UTF-8", kConvA, "owner", "bad \xff byte", entry},
    };
    for (const auto &c : cases) {
        auto r = archive->Append(c.conversation, c.from, c.text);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.name;
    }
    // Page and Clear report a bad key as "invalid conversation", a different message from
    // Append's, and the empty key is refused the same way.
    for (const std::string &key : {std::string(63, 'a'), std::string()}) {
        auto page = archive->Page(key, 0);
        EXPECT_EQ(page ? "ok" : page.error().text(), "invalid conversation");
        auto clear = archive->Clear(key);
        EXPECT_EQ(clear ? "ok" : clear.error().text(), "invalid conversation");
    }
    auto page = archive->Page(kConvA, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 1u); // only the 2000-byte entry was stored

    // An Append after Close must fail with the closed message.
    archive->Close();
    auto closed = archive->Append(kConvA, "owner", "late");
    EXPECT_EQ(closed ? "ok" : closed.error().text(), "chat archive closed");
}

TEST_F(ChatArchiveTest, OpeningMakesPrivateFoldersAndTheConfiguredDatabase)
{
    auto archive = open();
    ASSERT_TRUE(archive);
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(path("state/chat").c_str(), &st), 0);
    // The chat folder must be exactly 0700, with no special bits; for state and the database it is
    // enough that group and other bits are clear.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(path("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::lstat(path("state/chat/chat.sqlite").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Write-ahead logging is recorded in the file itself.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path("state/chat/chat.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(ChatArchiveTest, UnsafeFoldersAndFilesAreRefusedNotRepaired)
{
    namespace fs = std::filesystem;
    const std::string chat = path("state/chat");
    struct Case
    {
        const char *name;
        std::function<void()> setUp;
        std::string expected;
        bool needsRoot = false;
    };
    // Each case makes chat or chat.sqlite unsafe in one way. A symbolic link is refused even
    // though its target is private, and a plain file named chat gets the same message as a link. A
    // 0755 folder left from an earlier creation is refused, not tightened. Changing a folder's
    // owner needs root.
    const Case cases[] = {
        {"chat is a symbolic link to a private folder",
            [&] {
                fs::create_directories(path("elsewhere"));
                fs::permissions(path("elsewhere"), fs::perms::owner_all);
                fs::create_directory_symlink(path("elsewhere"), chat);
            },
            "account directory must not be a reparse point"},
        {"chat is a file", [&] { std::ofstream(chat) << "x"; },
            "account directory must not be a reparse point"},
        {"chat made earlier with the default mode",
            [&] {
                fs::create_directory(chat);
                fs::permissions(chat, fs::perms(0755));
            },
            "account directory grants access to an untrusted principal"},
        {"chat group-writable",
            [&] {
                fs::create_directory(chat);
                fs::permissions(chat, fs::perms(0770));
            },
            "account directory grants access to an untrusted principal"},
        {"chat owned by another account",
            [&] {
                fs::create_directory(chat);
                fs::permissions(chat, fs::perms(0700));
                ASSERT_EQ(::chown(chat.c_str(), 65534, 65534), 0);
            },
            "untrusted account directory owner", true},
        {"database path is a folder",
            [&] {
                fs::create_directory(chat);
                fs::permissions(chat, fs::perms(0700));
                fs::create_directory(chat + "/chat.sqlite");
            },
            "account database must be a regular file"},
        {"database path is a symbolic link",
            [&] {
                fs::create_directory(chat);
                fs::permissions(chat, fs::perms(0700));
                // The link points to an empty regular file inside state, so only the link itself
                // makes the database path unsafe.
                std::ofstream(path("state/elsewhere.sqlite")) << "";
                fs::create_symlink(path("state/elsewhere.sqlite"), chat + "/chat.sqlite");
            },
            "account database must be a regular file"},
    };
    for (const auto &c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue; // only root can hand a folder to another account
        // Before each case, state and elsewhere are removed and state is recreated owner-only, so
        // one case's leftovers cannot decide the next case and state itself always passes.
        fs::remove_all(path("state"));
        fs::remove_all(path("elsewhere"));
        fs::create_directories(path("state"));
        fs::permissions(path("state"), fs::perms::owner_all);
        c.setUp();
        EXPECT_EQ(openError(), c.expected) << c.name;
        // Refused, never repaired: the mode of a folder stays as it was found.
        struct stat st
        {
        };
        // This check runs only when chat is a real folder and the expected error concerns mode
        // bits.
        if (::lstat(chat.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
            && c.expected.find("untrusted principal") != std::string::npos) {
            EXPECT_NE(st.st_mode & 077, 0u) << c.name;
        }
    }
}

} // namespace
} // namespace accounts
