/*
 * Keeps each conversation's chat entries in a private SQLite database, one row per entry holding a
 * sealed JSON payload. OpenChatArchive creates the state folders, checks the private chat folder
 * and the database file, opens the connection, applies settings and schema, and prepares the four
 * statements. Every public method takes m_mutex and refuses with the closed text once Close has
 * run. Append checks the entry, writes its payload JSON, seals it with the conversation, inserts
 * it and returns the row id as the entry's number. Page opens one page of rows through a single
 * unprotect run and returns them in the reverse of the statement's order; plaintext and sealed
 * buffers are wiped once used.
 */
#include "internal/accounts/chat_archive.h"
#include "internal/accounts/chat_archive_sql.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/data_protection.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace accounts {
namespace {

constexpr char kInvalidEntry[] = "invalid chat archive entry";
constexpr char kInvalidPayload[] = "invalid chat archive payload";
constexpr char kInvalidConversation[] = "invalid conversation";
constexpr char kInvalidCiphertext[] = "invalid chat archive ciphertext";
constexpr char kClosed[] = "chat archive closed";

// With a null connection, as after sqlite3_open_v2 fails to allocate one, SQLite has no message to
// give, so "out of memory" stands in.
base::Error sqliteError(sqlite3 *db, const char *what)
{
    return base::Error(
        std::string("chat archive ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Only the byte length is checked, so any bytes of kConversationBytes length pass.
bool validConversation(std::string_view conversation)
{
    return conversation.size() == ChatArchive::kConversationBytes;
}

// Exactly these two spellings, compared case-sensitively.
bool validFrom(std::string_view from)
{
    return from == "owner" || from == "remote";
}

// Resets a statement and drops its bindings when a call is done with it, so no bound payload
// or conversation outlives the call inside SQLite.
struct StatementGuard
{
    sqlite3_stmt *stmt;
    ~StatementGuard()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Creates each missing component of path (private from the start); existing ones are left
// as they are.
base::Status makeFolders(const std::string &path)
{
    // The search starts at 1 so a leading "/" yields no empty prefix. For "/a/b" the parts are
    // "/a" and then "/a/b", after which it returns. Parts ending in "/", from doubled slashes or
    // the root alone, are skipped.
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0
            && errno != EEXIST)
            return base::fail(base::Error::fileOperation("create folder", part, errno));
        if (pos == std::string::npos)
            return {};
    }
}

// The chat folder: a real folder of this user (or root) that nobody else can reach. Checked
// through one descriptor opened without following links, so the folder examined is the one
// found at the path.
base::Status preparePrivateFolder(const std::string &path)
{
    bool created = false;
    // EEXIST means an existing folder, which must then pass the same checks.
    if (::mkdir(path.c_str(), 0700) == 0)
        created = true;
    else if (errno != EEXIST)
        return base::fail(base::Error::fileOperation("create folder", path, errno));

    // With O_NOFOLLOW a link at the last component fails with ELOOP, and a non-folder fails with
    // ENOTDIR; both get the reparse-point text.
    base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return base::fail("account directory must not be a reparse point");
        return base::fail(base::Error::fileOperation("open folder", path, errno));
    }
    // A folder we just made may have lost owner bits to the umask.
    if (created && ::fchmod(dir.get(), 0700) != 0)
        return base::fail(base::Error::fileOperation("chmod", path, errno));
    struct stat st
    {
    };
    if (::fstat(dir.get(), &st) != 0)
        return base::fail(base::Error::fileOperation("stat", path, errno));
    if (!S_ISDIR(st.st_mode))
        return base::fail("account directory must not be a reparse point");
    // The owner must be the effective user or root.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return base::fail("untrusted account directory owner");
    // Any group or other permission bit at all is refused.
    if ((st.st_mode & 077) != 0)
        return base::fail("account directory grants access to an untrusted principal");
    return {};
}

base::Status checkDatabaseFile(const std::string &path)
{
    struct stat st
    {
    };
    // lstat refuses a link or special file at the path; ENOENT lets the open below create the
    // file.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return base::fail("account database must be a regular file");
    } else if (errno != ENOENT) {
        return base::fail(base::Error::fileOperation("stat", path, errno));
    }
    // A missing file is created with 0600. The opened descriptor is checked again with fstat, so a
    // file swapped in after the lstat is still caught.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        if (errno == ELOOP || errno == EISDIR)
            return base::fail("account database must be a regular file");
        return base::fail(base::Error::fileOperation("open", path, errno));
    }
    if (::fstat(fd.get(), &st) != 0)
        return base::fail(base::Error::fileOperation("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return base::fail("account database must be a regular file");
    // The result of closing the descriptor becomes the function's result.
    return fd.close();
}

base::Result<std::string> seal(
    platform::DataProtection &protection, std::string_view plain, std::string_view conversation)
{
    // The conversation is passed to protect here and to open in unseal, so a row must be opened
    // with the same conversation it was sealed with.
    if (plain.empty() || !validConversation(conversation))
        return base::fail(kInvalidCiphertext);
    return protection.protect(plain, platform::ProtectionScope::User, conversation);
}

base::Status unseal(platform::UnprotectRun &run, std::string_view sealed,
    std::string_view conversation, base::SecureBytes &plain)
{
    if (sealed.empty() || !validConversation(conversation))
        return base::fail(kInvalidCiphertext);
    return run.open(sealed, conversation, plain);
}

// What a row holds sealed. Append stores 0 as the number: the row's id is the entry's number.
struct Payload
{
    // Held as a JSON value so any type reads in; EntryReader rejects a present non-number.
    base::json::Value number;
    std::string from;
    std::string text;

    ~Payload() { base::wipe(text); }
};

constexpr auto kPayloadFields = std::tuple {base::json::Field {"number", &Payload::number},
    base::json::Field {"from", &Payload::from}, base::json::Field {"text", &Payload::text}};

// Reads the opened payloads of a page with one set of field bindings. The stored number is
// ignored.
class EntryReader
{
public:
    // The bindings hold pointers into m_payload, which is why copying is deleted.
    EntryReader() { base::json::BindFields(m_reader, m_payload, kPayloadFields); }
    EntryReader(const EntryReader &) = delete; // the bindings point into this object
    EntryReader &operator=(const EntryReader &) = delete;

    base::Result<ChatEntry> read(base::json::Document &doc, std::string_view plain)
    {
        // Nothing of the previous entry may stand in for a field this one lacks.
        m_payload.number = base::json::Value();
        m_payload.from.clear();
        base::wipe(m_payload.text);
        if (!doc.parse(plain) || !m_reader.read(doc.root()))
            return base::fail(kInvalidPayload);
        // Append never stores an empty text, so one here is damage as much as an overlong one.
        if ((m_reader.seen("number") && !m_payload.number.is_number()) || !validFrom(m_payload.from)
            || m_payload.text.empty() || m_payload.text.size() > ChatArchive::kMaxTextBytes)
            return base::fail(kInvalidPayload);
        // Number 0 is a placeholder that Page replaces with the row id; the moved-from fields are
        // cleared by the next read.
        return ChatEntry {0, std::move(m_payload.from), std::move(m_payload.text)};
    }

private:
    Payload m_payload;
    base::json::RecordReader m_reader;
};

} // namespace

// A null protection or clock in options falls back to the system one.
ChatArchive::ChatArchive(sqlite3 *db, ChatArchiveOptions options)
    : m_db(db)
    , m_protection(options.protection ? options.protection : &platform::SystemDataProtection())
    , m_clock(options.clock ? options.clock : &base::SystemClock())
{ }

ChatArchive::~ChatArchive()
{
    Close();
}

base::Status ChatArchive::prepare()
{
    // PERSISTENT because each statement is reused for the archive's whole life. If one fails,
    // those already prepared are finalized later by Close.
    const std::pair<const char *, sqlite3_stmt **> statements[] = {
        {chat_sql::kInsert, &m_insert},
        {chat_sql::kPageNewest, &m_pageNewest},
        {chat_sql::kPageBefore, &m_pageBefore},
        {chat_sql::kClear, &m_clear},
    };
    for (const auto &[text, stmt] : statements) {
        if (sqlite3_prepare_v3(m_db, text, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr)
            != SQLITE_OK)
            return base::fail(sqliteError(m_db, "prepare"));
    }
    return {};
}

void ChatArchive::Close()
{
    std::lock_guard lock(m_mutex);
    closeLocked();
}

void ChatArchive::closeLocked()
{
    // Statements are finalized before sqlite3_close, which refuses to close a connection that
    // still has unfinalized statements.
    for (sqlite3_stmt **stmt : {&m_insert, &m_pageNewest, &m_pageBefore, &m_clear}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

base::Result<ChatEntry> ChatArchive::Append(
    std::string_view conversation, std::string_view from, std::string_view text)
{
    // Invalid UTF-8 would be stored as U+FFFD, changing the text and possibly pushing it past
    // the limit, which would make every later page of the conversation fail.
    if (!validConversation(conversation) || !validFrom(from) || text.empty()
        || text.size() > kMaxTextBytes || !simdjson::validate_utf8(text.data(), text.size()))
        return base::fail(kInvalidEntry);

    // Scoped so the Payload, which wipes its text on destruction, is gone as soon as the JSON is
    // written.
    std::string plain;
    {
        // The number is stored as 0; the row id serves as the entry's number.
        const Payload payload {std::uint64_t {0}, std::string(from), std::string(text)};
        base::json::Writer writer(plain);
        base::json::WriteObject(writer, payload, kPayloadFields);
    }
    // The plaintext is wiped whether sealing succeeded or not.
    auto sealed = seal(*m_protection, plain, conversation);
    base::wipe(plain);
    if (!sealed)
        return base::fail(sealed.error());
    const auto created
        = std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch())
              .count();

    // Sealing is done before the lock, so only the database work is serialised.
    std::lock_guard lock(m_mutex);
    if (!m_db) {
        base::wipe(*sealed);
        return base::fail(kClosed);
    }
    StatementGuard guard {m_insert};
    // The conversation is copied by SQLite (TRANSIENT). The sealed blob below is bound STATIC,
    // without a copy, so it must outlive the binding.
    int rc = sqlite3_bind_text(
        m_insert, 1, conversation.data(), static_cast<int>(conversation.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob64(m_insert, 2, sealed->data(), sealed->size(), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(m_insert, 3, created);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(m_insert);
    // A failed bind skips the later steps and leaves rc unequal to SQLITE_DONE, so bind and step
    // failures share this exit.
    if (rc != SQLITE_DONE) {
        auto error = sqliteError(m_db, "insert");
        base::wipe(*sealed);
        return base::fail(std::move(error));
    }
    const sqlite3_int64 id = sqlite3_last_insert_rowid(m_db);
    sqlite3_clear_bindings(m_insert); // before the bytes it points at are wiped
    base::wipe(*sealed);
    return ChatEntry {static_cast<std::uint64_t>(id), std::string(from), std::string(text)};
}

base::Result<std::vector<ChatEntry>> ChatArchive::Page(
    std::string_view conversation, std::uint64_t before)
{
    if (!validConversation(conversation))
        return base::fail(kInvalidConversation);

    std::lock_guard lock(m_mutex);
    if (!m_db)
        return base::fail(kClosed);
    // A cursor of 0 asks for the newest page; any other value selects rows below that id.
    sqlite3_stmt *stmt = before == 0 ? m_pageNewest : m_pageBefore;
    StatementGuard guard {stmt};
    int rc = sqlite3_bind_text(
        stmt, 1, conversation.data(), static_cast<int>(conversation.size()), SQLITE_TRANSIENT);
    // Ids are signed 64-bit; a cursor beyond them means "below every id".
    if (rc == SQLITE_OK && before != 0)
        rc = sqlite3_bind_int64(
            stmt, 2, static_cast<sqlite3_int64>(std::min<std::uint64_t>(before, LLONG_MAX)));
    if (rc != SQLITE_OK)
        return base::fail(sqliteError(m_db, "bind"));

    std::vector<ChatEntry> entries;
    base::json::Document doc;
    // One key check and one keyed context for the page; one buffer for every opened entry.
    const auto run = m_protection->beginUnprotect();
    base::SecureBytes plain;
    EntryReader reader;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
        const void *blob = sqlite3_column_blob(stmt, 1);
        const int blobBytes = sqlite3_column_bytes(stmt, 1);
        // A NULL or empty blob gives an empty view, which unseal refuses, so such a row fails the
        // page.
        const std::string_view sealed(
            static_cast<const char *>(blob), blob ? static_cast<std::size_t>(blobBytes) : 0);
        // One row that fails to open or parse fails the whole page rather than being skipped.
        if (auto opened = unseal(*run, sealed, conversation, plain); !opened)
            return base::fail(opened.error());
        auto entry = reader.read(doc, plain.view());
        if (!entry)
            return base::fail(entry.error());
        // The row id overrides whatever number the payload held.
        entry->number = static_cast<std::uint64_t>(id);
        entries.push_back(std::move(*entry));
    }
    if (rc != SQLITE_DONE)
        return base::fail(sqliteError(m_db, "query"));
    // The page is returned in the reverse of the order the statement produced.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// Deleting a conversation with no rows still succeeds.
base::Status ChatArchive::Clear(std::string_view conversation)
{
    if (!validConversation(conversation))
        return base::fail(kInvalidConversation);
    std::lock_guard lock(m_mutex);
    if (!m_db)
        return base::fail(kClosed);
    StatementGuard guard {m_clear};
    int rc = sqlite3_bind_text(
        m_clear, 1, conversation.data(), static_cast<int>(conversation.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(m_clear);
    if (rc != SQLITE_DONE)
        return base::fail(sqliteError(m_db, "delete"));
    return {};
}

base::Result<std::unique_ptr<ChatArchive>> OpenChatArchive(
    const std::string &stateFolder, ChatArchiveOptions options)
{
    // An empty folder name is refused as EINVAL instead of resolving to the working directory.
    if (stateFolder.empty())
        return base::fail(base::Error::fileOperation("open chat archive", stateFolder, EINVAL));
    std::error_code ec;
    const std::string state = std::filesystem::absolute(stateFolder, ec).lexically_normal();
    if (ec)
        return base::fail(base::Error::fileOperation("open chat archive", stateFolder, ec.value()));
    std::string folder = state;
    // lexically_normal keeps a trailing slash, so "/s/" becomes "/s"; the root "/" is kept as it
    // is.
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (auto st = makeFolders(folder); !st)
        return base::fail(st.error());
    // The chat folder goes under the state folder, giving "/chat" when the state folder is the
    // root.
    folder += folder == "/" ? "chat" : "/chat";
    if (auto st = preparePrivateFolder(folder); !st)
        return base::fail(st.error());
    const std::string path = folder + "/chat.sqlite";
    if (auto st = checkDatabaseFile(path); !st)
        return base::fail(st.error());

    sqlite3 *db = nullptr;
    // The archive's own lock serialises every use of the connection.
    const int flags
        = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // The message is read before sqlite3_close frees the connection it comes from.
        auto error = sqliteError(db, "open");
        sqlite3_close(db);
        return base::fail(std::move(error));
    }
    // Once the archive owns the connection, an early return below closes it through the
    // destructor.
    std::unique_ptr<ChatArchive> archive(new ChatArchive(db, options));
    if (sqlite3_exec(db, chat_sql::kSettings, nullptr, nullptr, nullptr) != SQLITE_OK)
        return base::fail(sqliteError(db, "settings"));
    // The schema runs before prepare, so the statements find their tables.
    if (sqlite3_exec(db, chat_sql::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return base::fail(sqliteError(db, "schema"));
    if (auto st = archive->prepare(); !st)
        return base::fail(st.error());
    return archive;
}

} // namespace accounts
