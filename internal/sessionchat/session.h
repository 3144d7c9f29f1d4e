#pragma once

// The host's chat of one controller connection: the newest messages, the two display names,
// the counters the owner's front ends watch and an optional history store.
//
// The native host engine makes the session with two functions that write frames to the
// controller; the signalling loop sets the names and attaches the history before the chat
// starts; the engine's peer dispatch feeds it the controller's frames; the owner's front ends
// read it through Snapshot and write through Send and Clear.
//
// Locks: every field is guarded by the state lock. The send lock serialises Send, Receive and
// Clear so that history appends keep the order of the conversation; it is taken before the
// state lock and before the engine's input lock. The send and control functions run with the
// send lock held and the state lock released; history operations run with the state lock held,
// which callers may take after the engine's input lock. Thread-safe.

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/sessionchat/frame.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionchat {

// How many messages a session keeps in memory, and a history page holds at most.
inline constexpr std::size_t kKeptMessages = 100;
inline constexpr std::chrono::milliseconds kSendSpacing {100};
inline constexpr std::chrono::milliseconds kOpenSpacing {500};

struct Message
{
    std::uint64_t number = 0; // at least 1
    std::string from; // kOwner or kRemote
    std::string text;

    bool operator==(const Message &) const = default;
};

// The copy of a session that the owner's front ends read.
struct State
{
    bool ready = false;
    std::vector<Message> messages; // oldest first
    std::string ownerName;
    std::string remoteName;
    std::uint64_t open = 0;
    bool historyError = false;
    std::uint64_t cleared = 0;
    // Messages up to this number are old (loaded from history, or cleared).
    std::uint64_t historyThrough = 0;
};

// {number, from, text}
void WriteMessage(std::string &out, const Message &message);
// {ready, messages, owner_name, remote_name, open, history_error, cleared, history_through};
// messages is always an array, the last three are left out when empty.
std::string EncodeState(const State &state);
// Reads what EncodeState wrote, as the owner's front ends do: at most maxBytes, unknown keys
// ignored, a negative count or number read as 0. Errors are those of the JSON reading.
base::Result<State> DecodeState(std::string_view text, std::size_t maxBytes);

// Where a conversation is kept across sessions.
class History
{
public:
    virtual ~History() = default;
    // Stores a message and returns it with the number the store gave it.
    virtual base::Result<Message> Append(std::string_view from, std::string_view text) = 0;
    // The newest messages numbered below before (all of them when before is 0), at most
    // kKeptMessages, oldest first.
    virtual base::Result<std::vector<Message>> Page(std::uint64_t before) = 0;
};

// A history that can also forget its conversation.
class ClearableHistory : public History
{
public:
    virtual base::Status Clear() = 0;
};

// Sends one "message" frame with the text to the controller.
using SendFunction = std::function<base::Status(std::string_view text)>;
// Sends one frame of the given type without other keys.
using ControlFunction = std::function<base::Status(std::string_view type)>;

class Session
{
public:
    Session(SendFunction send, ControlFunction control, base::Clock &clock);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Attaches the history and loads its newest page. "chat already started" once the chat is
    // ready or closed; a page that cannot be read leaves the session without history (and
    // with its history error set) and is returned.
    base::Status SetHistory(std::shared_ptr<History> history);
    // One page of the attached history; "history unavailable" unless the chat is ready, open
    // and has a history.
    base::Result<std::vector<Message>> HistoryPage(std::uint64_t before);
    // Stores each name that passes ValidName; ignored once the chat is ready or closed.
    void Participants(std::string_view owner, std::string_view remote);
    // The host has told the controller that the chat is open.
    void Ready();
    // A message from the controller; false (and nothing changes) unless the chat is ready, not
    // closed and the text is Valid.
    bool Receive(std::string_view text);
    // The controller asks to see the owner's chat window; counted at most once per 500 ms.
    bool Open();
    // An owner message. Errors: "chat unavailable or invalid text", "chat rate limited" (less
    // than 100 ms after the last successful send), or the send function's own error, in which
    // case nothing is recorded.
    base::Status Send(std::string_view text);
    State Snapshot() const;
    // Ends the chat for good and wipes the kept messages; names, counters and history stay.
    void Close();
    // Forgets the conversation. Errors: "chat unavailable" (not ready, closed, or after a
    // history error), "history cannot be cleared", the history's own error. With notify the
    // controller is told through the control function, whose error is then the result (the
    // local clear stands either way).
    base::Status Clear(bool notify);

private:
    // With m_mutex held.
    void add(std::string_view from, std::string_view text);
    void dropMessages();

    const SendFunction m_send;
    const ControlFunction m_control;
    base::Clock &m_clock;

    std::mutex m_sendMutex; // taken before m_mutex
    mutable std::mutex m_mutex;
    bool m_ready = false;
    bool m_closed = false;
    std::uint64_t m_next = 0;
    std::vector<Message> m_messages;
    std::optional<std::chrono::steady_clock::time_point> m_lastSend;
    std::optional<std::chrono::steady_clock::time_point> m_lastOpen;
    std::uint64_t m_open = 0;
    std::string m_ownerName;
    std::string m_remoteName;
    std::shared_ptr<History> m_history;
    bool m_historyError = false;
    std::uint64_t m_historyThrough = 0;
    std::uint64_t m_cleared = 0;
};

// A new session; the clock times the send and open spacing.
std::shared_ptr<Session> New(
    SendFunction send, ControlFunction control, base::Clock &clock = base::SystemClock());

} // namespace sessionchat
