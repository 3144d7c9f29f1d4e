#pragma once

// The session's copy of its chat with the host's owner: the frames the host sent ("message",
// "history-item", kept whole) and the user's own messages, at most 500 in arrival order. The
// rules of the chat panel that need no widget live here too: the order of a full render, the
// older-messages button, what may be sent and which names are taken.
//
// Threads: the user-interface thread only (a plain value; the session and its panel share one).

#include "internal/base/json.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace desktop {

class ChatHistory
{
public:
    using Value = base::json::Value;

    static constexpr std::size_t kMaxEntries = 500;
    static constexpr std::size_t kMaxTextBytes = 2000;
    static constexpr qsizetype kMaxNameCharacters = 160;

    // Keeps a received frame; false (nothing kept) when an entry has the same number, the two
    // compared as JSON text. A frame without a number is always kept. The oldest entry makes
    // room once 500 are held.
    bool Add(const Value &frame);
    // Keeps a message the user sent, {"text", "from": "remote"}, and returns it.
    const Value &RememberLocal(const QString &text);
    void Clear() { m_entries.clear(); }
    const std::deque<Value> &Entries() const { return m_entries; }
    std::size_t Size() const { return m_entries.size(); }

    // The entries by number, ascending and stable; those without a numeric number last.
    static std::vector<Value> Sorted(const std::vector<Value> &entries);
    // The number of the first entry of a full render; 0 when it has none.
    static std::int64_t FirstNumber(const std::vector<Value> &sorted);
    // Whether older messages can be asked for after a full render.
    static bool OffersOlder(bool more, std::int64_t firstNumber) { return more && firstNumber > 0; }
    // What a typed text sends: the text trimmed, or none when that is empty or longer than
    // 2000 bytes of UTF-8.
    static std::optional<QString> Outgoing(const QString &typed);
    // The host's name from an identity frame: none unless "name" is a text of at most 160
    // characters.
    static std::optional<QString> DisplayName(const Value &identity);
    // Whether the entry is the user's own message.
    static bool Own(const Value &entry);
    // The entry's text, empty when it has none.
    static QString Text(const Value &entry);

private:
    void keep(Value entry);

    std::deque<Value> m_entries;
};

} // namespace desktop
