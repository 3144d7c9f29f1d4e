#pragma once

// Runs the testbed's service manager for one test, over the files of a testing root, and
// speaks its test-only requests (notify waits, journal, stop behaviour).

#include "tests/support/child_process.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class ServiceManagerDriver
{
public:
    // Starts the manager with HALCYRA_TEST_ROOT=testRoot; its socket lies in <testRoot>/run.
    explicit ServiceManagerDriver(const std::string &testRoot);
    ~ServiceManagerDriver();
    ServiceManagerDriver(const ServiceManagerDriver &) = delete;
    ServiceManagerDriver &operator=(const ServiceManagerDriver &) = delete;

    bool running() const { return m_ready; }
    const std::string &socketPath() const { return m_socket; }

    // Writes <testRoot>/etc/systemd/system/<unit>.
    void writeUnit(const std::string &unit, const std::string &execStart,
        const std::map<std::string, std::string> &environment = {},
        const std::string &timeoutStop = "5") const;

    // One raw request; the reply, or {"error": ...} on failure or time-out.
    nlohmann::json request(const nlohmann::json &body,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the unit has sent the notify state (for example "READY=1").
    bool waitNotify(const std::string &unit, const std::string &state) const;
    // Whether the journal holds an error (priority 3) with this event id whose message contains
    // text.
    bool journalHasError(const std::string &eventId, const std::string &text) const;

private:
    std::string m_root;
    std::string m_socket;
    ChildProcess m_process;
    bool m_ready = false;
};

} // namespace testsupport
