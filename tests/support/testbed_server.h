#pragma once

// Starts halcyra-testbed-server for a process test: a free port on 127.0.0.1, the control API
// switched on, its seed and saved state in the test's own folder. Speaks to it with blocking
// calls, so the test needs no event loop.

#include "internal/base/json.h"
#include "tests/support/blocking_http.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TestbedOptions
{
    bool https = false;
    // Seed state as JSON text; the server's built-in demo state when empty.
    std::string seed;
    // Keep the state in <folder>/state.json (and start from it when it exists and no seed is
    // given), so a restarted server remembers.
    bool persist = true;
    std::vector<std::string> extraArgs;
};

class TestbedServer
{
public:
    // folder: where the seed and the state go; it must exist.
    explicit TestbedServer(std::string folder);
    ~TestbedServer();
    TestbedServer(const TestbedServer &) = delete;
    TestbedServer &operator=(const TestbedServer &) = delete;

    // Starts the server and waits for its "listening" line.
    bool start(const TestbedOptions &options = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends the process with SIGTERM and expects a clean exit; the state file is written after
    // every change, so nothing is lost and start() may be called again.
    void stop();

    const std::string &origin() const { return m_origin; }
    const std::string &folder() const { return m_folder; }
    std::string statePath() const { return m_folder + "/state.json"; }
    ChildProcess &process() { return *m_child; }

    // A request to the server; the origin is filled in.
    BlockingResponse send(BlockingRequest request) const;
    // The control API: call is the name after /testbed/ ("state", "fault", ...).
    BlockingResponse control(const std::string &method, const std::string &call,
        const base::json::Value &body = nullptr) const;
    // GET /testbed/state, or null on failure.
    base::json::Value state() const;
    // Requests logged after sequence number since.
    base::json::Value requests(std::int64_t since = 0) const;
    // POST /testbed/<call> and true on status 200.
    bool post(const std::string &call, const base::json::Value &body) const;

private:
    std::string m_folder;
    std::string m_origin;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace testsupport
