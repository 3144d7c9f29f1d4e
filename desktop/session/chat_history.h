#pragma once

// The session's copy of its chat with the host's owner: the frames the host sent ("message",
// "history-item", kept whole) and the user's own messages, at most 500 in arrival order. The
// rules of the chat panel that need no widget live here too: the order of a full render, the
// older-messages button, what may be sent and which names are taken.
//
// The host keeps the user's messages but never sends them back, so a newest page that starts the
// list over must not take away those it cannot hold. The host answers history requests one by
// one in the order they went out: the history notes each request as it leaves, matches each
// answer to the oldest one still open, and keeps the user's messages sent after the request a
// page answers, after that page's messages. A request the host drops without an answer (it
// refuses more than ten reads a second) leaves the matching one behind until the connection
// changes: a message may then show twice, never go missing.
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
    // Names a history request; they count up from 1 in the order the requests leave.
    using Ticket = std::uint64_t;

    static constexpr std::size_t kMaxEntries = 500;
    static constexpr std::size_t kMaxTextBytes = 2000;
    static constexpr qsizetype kMaxNameCharacters = 160;

    // Keeps a received frame; false (nothing kept) when an entry has the same number, the two
    // compared as JSON text. A frame without a number is always kept. The oldest entry makes
    // room once 500 are held. While a newest page is being received its frames go before the
    // user's messages that stay after it (Following()).
    bool Add(const Value &frame);
    // Keeps a message the user sent, {"text", "from": "remote"}, at the end; `after` is the
    // last request that had left when the message was handed over (LastRequest() then). Null
    // (nothing kept) when a newest page asked for later has already come: it holds the message.
    const Value *RememberLocal(const QString &text, Ticket after);
    void Clear();
    const std::deque<Value> &Entries() const { return m_entries; }
    std::size_t Size() const { return m_entries.size(); }

    // A history request is about to leave; newest: the page without "before".
    Ticket Requesting(bool newest);
    // That request did not leave: no answer will come for it.
    void NotSent(Ticket ticket);
    // The connection that carried the open requests is gone: none of them will be answered.
    void ForgetRequests();
    Ticket LastRequest() const { return m_lastTicket; }
    // The answers, as the host's frames begin them. A newest page starts the list over: only
    // the user's messages that the page cannot hold stay, and its frames go before them.
    void StartOver();
    void OlderPageBegins();
    void PageUnavailable();
    // The page has ended, or a live message came after it: entries go at the end again.
    void PageEnded();
    // How many of the user's messages stay after the newest page being received.
    std::size_t Following() const { return m_following; }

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
    struct Request
    {
        Ticket ticket;
        bool newest;
    };
    // The ticket of the oldest open request of this kind; the open ones of the other kind
    // before it were never answered and are forgotten. None when no such request is open.
    std::optional<Ticket> answer(bool newest);
    // Puts the entry before the last `m_following` ones; `sentAfter` is none for the host's.
    void keep(Value entry, std::optional<Ticket> sentAfter);

    std::deque<Value> m_entries;
    // For each entry: the last request that had left when the user sent it; none for the host's.
    std::deque<std::optional<Ticket>> m_sentAfter;
    std::size_t m_following = 0;
    bool m_pageOpen = false;
    std::deque<Request> m_open;
    Ticket m_lastTicket = 0;
    // The request of the last newest page that started the list over.
    Ticket m_lastAnswered = 0;
};

} // namespace desktop
