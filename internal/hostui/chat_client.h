#pragma once

// The owner chat window's client of the loopback chat endpoint: reads the chat state, sends one
// owner message, clears the chat. The key of the address is the endpoint's access key; it is
// sent only in the X-Session-Key header, never in a URL.
//
// Every request opens a connection of its own (Connection: close, a fresh client each time),
// takes at most 2 s for the whole exchange, follows no redirect and runs under the caller's
// cancellation token: cancelling it aborts the request, which then fails.
//
// Thread affinity: the GUI thread (the requests run on its event loop). The client has no
// mutable state after it is made, so several requests may run at once.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/sessionchat/session.h"

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace hostui {

inline constexpr std::chrono::milliseconds kChatExchangeTimeout {2000};
inline constexpr std::size_t kMaxChatStateBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxChatMessages = 100;

// The chat state as the endpoint sends it; unknown members are ignored.
base::Result<sessionchat::State> decodeChatState(std::string_view body);

class ChatClient
{
public:
    // Error "invalid local chat address" unless validChatURL accepts the address.
    static base::Result<ChatClient> New(std::string_view url);

    // Errors: the transport's (time-out, refused, cancelled), "chat session unavailable" for a
    // status other than 200, the decoder's, "chat limit" for more than 100 messages.
    QCoro::Task<base::Result<sessionchat::State>> snapshot(base::CancellationToken ctx) const;
    // Errors: "invalid message" (no request made) unless the chat's message rule admits the
    // text, the transport's, "message unavailable" for a status other than 204.
    QCoro::Task<base::Status> send(base::CancellationToken ctx, std::string text) const;
    // Errors: the transport's, "could not clear chat" for a status other than 204.
    QCoro::Task<base::Status> clear(base::CancellationToken ctx) const;

    const std::string &origin() const { return m_origin; }

private:
    struct Answer
    {
        int status = 0;
        QByteArray body;
    };
    QCoro::Task<base::Result<Answer>> request(
        base::CancellationToken ctx, QByteArray method, std::string text) const;

    std::string m_origin;
    std::string m_key;
};

} // namespace hostui
