#pragma once

// halcyra-core as a child process, spoken to over its frames: requests with increasing ids,
// responses matched by id, events kept in arrival order until a test asks for them.

#include "internal/base/json.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class CoreClient
{
public:
    // Starts "halcyra-core --server <server> [extra args]" with the given environment (use
    // PrivateEnvironment for a private home).
    bool start(const std::string &server, const std::map<std::string, std::string> &env,
        const std::vector<std::string> &extraArgs = {});

    // The first frame, {"type":"ready",...}.
    std::optional<base::json::Value> ready(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends {id, command, ...arguments} and waits for the response with that id.
    std::optional<base::json::Value> call(const std::string &command,
        const base::json::Value &arguments = base::json::Value::object(),
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The first kept or new event of that type; earlier events of other types stay kept.
    std::optional<base::json::Value> waitEvent(
        const std::string &type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<base::json::Value> takeEvents();

    // Closing standard input ends the core; its exit code follows.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ChildProcess &process() { return m_child; }

private:
    std::optional<base::json::Value> readFrame(std::chrono::steady_clock::time_point deadline);
    // Reads one frame and files it as a response (it has a numeric id) or an event; false when
    // nothing came before the deadline.
    bool fileNextFrame(std::chrono::steady_clock::time_point deadline);

    ChildProcess m_child;
    std::int64_t m_nextId = 1;
    std::deque<base::json::Value> m_events;
    std::map<std::int64_t, base::json::Value> m_responses;
};

} // namespace testsupport
