#pragma once

// The control socket as the owner's core sees it in tests: scripted replies to every request, and
// the status records the service would send.

#include "internal/desktopcore/owner_service.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace desktopcore::ownerfakes {

// Each call takes the next scripted reply (the last one repeats), and every request is kept.
class FakePipe
{
public:
    std::deque<winagent::CallResult> replies;
    std::vector<std::string> requests;

    ServiceCall call()
    {
        return
            [this](std::string command, std::string argument) -> QCoro::Task<winagent::CallResult> {
                requests.push_back(command + (argument.empty() ? "" : " " + argument));
                if (replies.empty())
                    co_return winagent::CallResult {{}, base::fail("connect: No such file")};
                winagent::CallResult reply = replies.front();
                if (replies.size() > 1)
                    replies.pop_front();
                co_return reply;
            };
    }
    std::size_t count(const std::string &request) const
    {
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
    }
};

inline winagent::CallResult answered(bool connected = false, std::string chatUrl = {},
    std::uint64_t chatCount = 0, bool manage = true)
{
    winagent::CallResult reply;
    reply.status.service = true;
    reply.status.id = "123456789012";
    reply.status.manage = manage;
    reply.status.connected = connected;
    reply.status.chatUrl = std::move(chatUrl);
    reply.status.chatCount = chatCount;
    return reply;
}

// No answer in time.
inline winagent::CallResult silent()
{
    return winagent::CallResult {{}, base::fail("local IPC timeout or cancellation")};
}

} // namespace desktopcore::ownerfakes
