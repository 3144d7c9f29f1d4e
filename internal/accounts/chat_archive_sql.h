#pragma once

// The chat archive's connection settings, schema and statements, shared with the benchmark so
// that its plain SQLite reference runs exactly what the archive runs.

namespace accounts::chat_sql {

inline constexpr char kSettings[] = "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
                                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                                    "PRAGMA cache_size=-2048;";
inline constexpr char kSchema[] = "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY "
                                  "AUTOINCREMENT,conversation TEXT NOT NULL,payload BLOB NOT NULL,"
                                  "created INTEGER NOT NULL);"
                                  "CREATE INDEX IF NOT EXISTS messages_conversation ON "
                                  "messages(conversation,id);";
inline constexpr char kInsert[]
    = "INSERT INTO messages(conversation,payload,created) VALUES(?,?,?)";
inline constexpr char kPageNewest[] = "SELECT id,payload FROM messages WHERE conversation=? "
                                      "ORDER BY id DESC LIMIT 100";
inline constexpr char kPageBefore[] = "SELECT id,payload FROM messages WHERE conversation=? AND "
                                      "id<? ORDER BY id DESC LIMIT 100";
inline constexpr char kClear[] = "DELETE FROM messages WHERE conversation=?";

} // namespace accounts::chat_sql
