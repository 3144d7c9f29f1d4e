/*
 * Keeps one chat's messages, names and counters under m_mutex and writes them as JSON for the
 * owner's front ends. Receive and Send both go through add, which numbers the message and hands it
 * to an attached History that may renumber it, then trims the list to kKeptMessages. Send, Receive
 * and Clear first take m_sendMutex, so history appends follow the conversation's order; Send and
 * Clear release the state lock before calling the engine's functions. Snapshot copies the fields
 * into a State, which EncodeState and DecodeState map to JSON through the two field tables below.
 */
#include "internal/sessionchat/session.h"

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/secure_bytes.h"

#include <algorithm>

namespace sessionchat {

namespace {

namespace json = base::json;

// A count or a message number in the owner's copy; a negative one reads as 0.
struct Count
{
    // Writes the stored value unchanged; only reading clamps.
    static void write(json::Writer &writer, std::string_view name, std::uint64_t number)
    {
        writer.field(name, number);
    }
    static base::Status read(std::string_view name, simdjson::dom::element e, std::uint64_t &out)
    {
        std::int64_t number = 0;
        // Read as signed so a negative value parses at all; std::max then turns -3 into 0, while 7
        // stays 7.
        if (auto s = json::ReadInteger(name, e, number); !s)
            return s;
        out = static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0));
        return {};
    }
};

// The tuple order is the key order of the written object; a field marked false is always written.
constexpr auto kMessageFields
    = std::tuple {json::Field {"number", &Message::number, false, Count {}},
        json::Field {"from", &Message::from}, json::Field {"text", &Message::text}};

// Fields marked json::kOmitEmpty are left out while false or 0, so a fresh session writes only the
// first five keys.
constexpr auto kStateFields = std::tuple {json::Field {"ready", &State::ready},
    json::Field {"messages", &State::messages, false, json::Objects<kMessageFields> {}},
    json::Field {"owner_name", &State::ownerName}, json::Field {"remote_name", &State::remoteName},
    json::Field {"open", &State::open, false, Count {}},
    json::Field {"history_error", &State::historyError, json::kOmitEmpty},
    json::Field {"cleared", &State::cleared, json::kOmitEmpty, Count {}},
    json::Field {"history_through", &State::historyThrough, json::kOmitEmpty, Count {}}};

} // namespace

void WriteMessage(std::string &out, const Message &message)
{
    json::Writer w(out);
    json::WriteObject(w, message, kMessageFields);
}

std::string EncodeState(const State &state)
{
    std::string out;
    json::Writer w(out);
    json::WriteObject(w, state, kStateFields);
    return out;
}

base::Result<State> DecodeState(std::string_view text, std::size_t maxBytes)
{
    json::Document doc;
    // Input over maxBytes fails here with the reader's own error, before any field is read.
    if (auto s = doc.parse(text, maxBytes); !s)
        return base::fail(s.error());
    State state;
    // Keys that are absent keep the defaults of the State declared above.
    if (auto s = json::ReadObject(doc.root(), state, kStateFields); !s)
        return base::fail(s.error());
    return state;
}

// The clock is held by reference and must outlive the session.
Session::Session(SendFunction send, ControlFunction control, base::Clock &clock)
    : m_send(std::move(send))
    , m_control(std::move(control))
    , m_clock(clock)
{ }

base::Status Session::SetHistory(std::shared_ptr<History> history)
{
    std::lock_guard lock(m_mutex);
    if (m_ready || m_closed)
        return base::fail("chat already started");
    // A null history succeeds and changes nothing.
    if (!history)
        return {};
    auto page = history->Page(0);
    // The store is not attached, so later messages are numbered locally from m_next.
    if (!page) {
        m_historyError = true;
        return base::fail(page.error());
    }
    m_history = std::move(history);
    dropMessages();
    m_messages = std::move(*page);
    // Trimmed to the newest messages in case the store returns more than a page.
    if (m_messages.size() > kKeptMessages)
        m_messages.erase(m_messages.begin(), m_messages.end() - std::ptrdiff_t(kKeptMessages));
    // Local numbering goes on after the highest loaded number: a page {5, 9} gives m_next 9 and
    // m_historyThrough 9.
    for (const Message &m : m_messages)
        m_next = std::max(m_next, m.number);
    m_historyThrough = m_next;
    return {};
}

base::Result<std::vector<Message>> Session::HistoryPage(std::uint64_t before)
{
    std::lock_guard lock(m_mutex);
    // m_history is reset by add after a failed append, so pages stop then too.
    if (!m_ready || m_closed || !m_history)
        return base::fail("history unavailable");
    return m_history->Page(before);
}

void Session::Participants(std::string_view owner, std::string_view remote)
{
    std::lock_guard lock(m_mutex);
    if (m_ready || m_closed)
        return;
    // Each name is checked on its own; a refused one keeps the earlier value.
    if (ValidName(owner))
        m_ownerName = std::string(owner);
    if (ValidName(remote))
        m_remoteName = std::string(remote);
}

void Session::Ready()
{
    std::lock_guard lock(m_mutex);
    // After Close this does nothing, so a closed chat never becomes ready again.
    if (!m_closed)
        m_ready = true;
}

bool Session::Receive(std::string_view text)
{
    // Same lock order as Send and Clear; without the send lock a received message could be stored
    // between an owner send and its record.
    std::lock_guard send(m_sendMutex);
    std::lock_guard lock(m_mutex);
    if (!m_ready || m_closed || !Valid(text))
        return false;
    add(kRemote, text);
    return true;
}

bool Session::Open()
{
    std::lock_guard lock(m_mutex);
    if (!m_ready || m_closed)
        return false;
    const auto now = m_clock.steadyNow();
    // Spacing runs from the last counted open; a refused call does not move it, so opens at 0, 300
    // and 600 ms count twice.
    if (m_lastOpen && now - *m_lastOpen < kOpenSpacing)
        return false;
    m_lastOpen = now;
    ++m_open;
    return true;
}

base::Status Session::Send(std::string_view text)
{
    std::lock_guard send(m_sendMutex);
    {
        // Scoped so the send function runs without the state lock and may call Snapshot.
        std::lock_guard lock(m_mutex);
        if (!m_ready || m_closed || !m_send || !Valid(text))
            return base::fail("chat unavailable or invalid text");
        // Measured from the last successful send only; a failed send leaves m_lastSend unchanged.
        if (m_lastSend && m_clock.steadyNow() - *m_lastSend < kSendSpacing)
            return base::fail("chat rate limited");
    }
    if (auto s = m_send(text); !s)
        return s;
    std::lock_guard lock(m_mutex);
    // Stamped when the send returns, not when it started.
    m_lastSend = m_clock.steadyNow();
    // Close does not take the send lock; if it ran during the send, the sent text is not recorded.
    if (!m_closed)
        add(kOwner, text);
    return {};
}

State Session::Snapshot() const
{
    std::lock_guard lock(m_mutex);
    State s;
    s.ready = m_ready && !m_closed;
    s.messages = m_messages;
    s.ownerName = m_ownerName;
    s.remoteName = m_remoteName;
    s.open = m_open;
    s.historyError = m_historyError;
    s.cleared = m_cleared;
    s.historyThrough = m_historyThrough;
    return s;
}

void Session::Close()
{
    std::lock_guard lock(m_mutex);
    m_ready = false;
    m_closed = true;
    dropMessages();
}

base::Status Session::Clear(bool notify)
{
    std::lock_guard send(m_sendMutex);
    {
        std::lock_guard lock(m_mutex);
        // Refused after any history error, even though the failing store is no longer attached.
        if (!m_ready || m_closed || m_historyError)
            return base::fail("chat unavailable");
        if (m_history) {
            // Only a store of this type can be cleared; any other attached store refuses the whole
            // clear.
            auto *clearable = dynamic_cast<ClearableHistory *>(m_history.get());
            if (!clearable)
                return base::fail("history cannot be cleared");
            // A failing store clear leaves the kept messages and the counter untouched.
            if (auto s = clearable->Clear(); !s)
                return s;
        }
        dropMessages();
        // Numbering is not reset, so everything up to the last number is marked old and new
        // messages continue after it.
        m_historyThrough = m_next;
        ++m_cleared;
    }
    // Runs after the state lock is released; the local clear above stands whatever this returns.
    if (notify && m_control)
        return m_control("cleared");
    return {};
}

void Session::add(std::string_view from, std::string_view text)
{
    ++m_next;
    // Provisional number, used as is when no store is attached.
    Message message {m_next, std::string(from), std::string(text)};
    if (m_history) {
        if (auto stored = m_history->Append(from, text)) {
            message = std::move(*stored);
            // The store's number wins and m_next follows it, so a store counting in tens gives 19,
            // then 29.
            m_next = message.number;
        } else {
            // The rest of the session goes without history; the message keeps its number.
            m_historyError = true;
            // Later messages are numbered locally from the store's last number, for example 29
            // then 30.
            m_history.reset();
        }
    }
    m_messages.push_back(std::move(message));
    // Each add pushes one message, so dropping the front once keeps the list at kKeptMessages.
    if (m_messages.size() > kKeptMessages) {
        base::wipe(m_messages.front().text);
        m_messages.erase(m_messages.begin());
    }
}

void Session::dropMessages()
{
    for (Message &m : m_messages)
        base::wipe(m.text);
    m_messages.clear();
    // Also releases the vector's buffer after the texts were wiped.
    m_messages.shrink_to_fit();
}

std::shared_ptr<Session> New(SendFunction send, ControlFunction control, base::Clock &clock)
{
    return std::make_shared<Session>(std::move(send), std::move(control), clock);
}

} // namespace sessionchat
