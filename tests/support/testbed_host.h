#pragma once

// Starts halcyra-testbed-host for a process test or a benchmark and reads its JSON lines
// ({"device_id"}, {"status"}, {"chat_url"}) one at a time, with blocking calls.

#include "internal/base/json.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TestbedHost
{
public:
    // Enrols on first start (the password is required then) and keeps the identity in state.
    bool start(const std::string &origin, const std::string &state,
        const std::map<std::string, std::string> &env, const std::string &password,
        const std::string &name = "Biuro");

    // The value of the next line that has this key; earlier lines of other keys are kept.
    std::optional<std::string> waitFor(
        const std::string &key, std::chrono::milliseconds limit = std::chrono::seconds(15));

    // SIGTERM, then waits for the exit; nothing for a process that never started.
    void stop();

    ChildProcess &process() { return m_child; }

private:
    bool readSome(std::chrono::steady_clock::duration limit);

    ChildProcess m_child;
    std::string m_pending;
    std::vector<base::json::Value> m_lines;
};

} // namespace testsupport
