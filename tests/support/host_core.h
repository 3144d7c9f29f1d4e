#pragma once

// A second halcyra-core as this computer's portable host, for process tests and benchmarks: its
// own home and XDG folders, the testing identity of an ordinary user, `host-action start` for
// the device ID and the generated access password, and `host-status` until it is online. The
// owner's overlay appears on the display in DISPLAY of its environment; without one the host
// ends every session. Blocking calls, one thread at a time.

#include "internal/base/json.h"
#include "tests/support/core_client.h"

#include <chrono>
#include <map>
#include <string>

namespace testsupport {

class HostCore
{
public:
    // root: the folder under which its private folders are made (see PrivateEnvironment). The
    // host has no display until env()["DISPLAY"] names one.
    explicit HostCore(const std::string &root);

    // The core's environment; changes count from the next start.
    std::map<std::string, std::string> &env() { return m_env; }
    const std::string &home() const { return m_env.at("HOME"); }

    // Starts "halcyra-core --server origin --client clientPath" (the host engine lies beside the
    // client engine), makes it the portable host and waits until host-status says online. On
    // failure the reason is in error().
    bool start(const std::string &origin, const std::string &clientPath,
        std::chrono::milliseconds limit = std::chrono::seconds(30));
    const std::string &error() const { return m_error; }

    const std::string &deviceId() const { return m_deviceId; }
    // The generated access password the start answered.
    const std::string &password() const { return m_password; }
    // The host's state folder (the identity, the native session folders, the diagnostic queue).
    std::string stateDirectory() const;

    // The result object of host-status; null when the call fails.
    base::json::Value status();
    // Asks host-status until the key has the value; false when the limit passes first.
    bool waitStatus(const std::string &key, const base::json::Value &value,
        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // host-action with this name (and value, when not empty): the whole answer frame.
    base::json::Value action(const std::string &name, const std::string &value = {});

    // Closes the core's input and waits for its exit; nothing for a core that never started.
    void stop();
    CoreClient &core() { return m_core; }

private:
    std::map<std::string, std::string> m_env;
    CoreClient m_core;
    bool m_started = false;
    std::string m_deviceId;
    std::string m_password;
    std::string m_error;
};

} // namespace testsupport
