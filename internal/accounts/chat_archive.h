#pragma once

// The host's chat archive: the messages of every conversation (one controller account, one host
// owner, one server) kept across sessions in "chat/chat.sqlite" under the host agent's state
// folder.
//
// Each message is stored sealed through the data-protection layer in the scope of the account
// that runs the process, with the 64-character conversation key as entropy: a row opens only
// for that account and only under its own conversation, so a payload copied to another
// conversation's row does not read back.
//
// The folder "chat" must be a real folder (not a symbolic link), owned by the effective user or
// root, and reachable by nobody else (mode without group or other bits). A folder that breaks
// these rules is refused, never repaired.
//
// One SQLite connection per archive; every call takes the archive's lock, so the chat sessions
// of one host can share it from any thread. Other processes wait up to 5 s on a locked file.

#include "internal/base/result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace base {
class Clock;
}
namespace platform {
class DataProtection;
}

namespace accounts {

// One archived message. from is "owner" or "remote"; number is the row's id, increasing within
// a conversation but not consecutive (ids are shared by all conversations and never reused).
struct ChatEntry
{
    std::uint64_t number = 0;
    std::string from;
    std::string text;

    bool operator==(const ChatEntry &) const = default;
};

struct ChatArchiveOptions
{
    platform::DataProtection *protection = nullptr; // the system's when null
    base::Clock *clock = nullptr; // the system clock when null; gives "created"
};

class ChatArchive
{
public:
    // At most this many entries per page.
    static constexpr std::size_t kPageSize = 100;
    static constexpr std::size_t kMaxTextBytes = 2000;
    static constexpr std::size_t kConversationBytes = 64;

    ChatArchive(const ChatArchive &) = delete;
    ChatArchive &operator=(const ChatArchive &) = delete;
    ~ChatArchive();

    // Stores one message. Errors: "invalid chat archive entry" (conversation not 64 bytes, from
    // not "owner"/"remote", text empty, over 2000 bytes or not UTF-8); sealing and database
    // errors. Nothing is stored on an error.
    base::Result<ChatEntry> Append(
        std::string_view conversation, std::string_view from, std::string_view text);
    // The newest (at most 100) entries of the conversation numbered below before (all when
    // before is 0), oldest first. A row that does not open or holds a bad entry fails the whole
    // page: "invalid chat archive payload", or the data-protection error.
    base::Result<std::vector<ChatEntry>> Page(std::string_view conversation, std::uint64_t before);
    // Deletes every entry of the conversation; the others stay.
    base::Status Clear(std::string_view conversation);
    // Closes the database; later calls fail with "chat archive closed".
    void Close();

private:
    friend base::Result<std::unique_ptr<ChatArchive>> OpenChatArchive(
        const std::string &, ChatArchiveOptions);
    ChatArchive(sqlite3 *db, ChatArchiveOptions options);
    base::Status prepare();
    void closeLocked();

    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_pageNewest = nullptr;
    sqlite3_stmt *m_pageBefore = nullptr;
    sqlite3_stmt *m_clear = nullptr;
    platform::DataProtection *m_protection;
    base::Clock *m_clock;
};

// Opens (creating when missing) the archive under stateFolder. Errors: "account directory must
// not be a reparse point" (chat is not a real folder), "untrusted account directory owner",
// "account directory grants access to an untrusted principal" (group or other mode bits),
// "account database must be a regular file", and system and SQLite errors.
base::Result<std::unique_ptr<ChatArchive>> OpenChatArchive(
    const std::string &stateFolder, ChatArchiveOptions options = {});

} // namespace accounts
