/*
 * Runs a second core as the portable host: a private environment, a started core that answers
 * ready, `host-action start` for the device id and password, and host-status polled until online.
 * Every later query goes through the same CoreClient, and stop() closes it.
 */
#include "tests/support/host_core.h"

#include <gtest/gtest.h>

#include "tests/support/private_env.h"

#include <filesystem>
#include <thread>

namespace testsupport {

using base::json::Value;
using namespace std::chrono_literals;

HostCore::HostCore(const std::string &root)
    : m_env(PrivateEnvironment(root))
{
    // An empty DISPLAY leaves the host without a display, so it ends every session until a test
    // sets one through env().
    m_env["DISPLAY"] = "";
    // The overlay switches the desktop's wallpaper off while a controller works: the switch
    // stays inside the host's own process instead of reaching a settings daemon of the machine.
    m_env["GSETTINGS_BACKEND"] = "memory";
}

bool HostCore::start(
    const std::string &origin, const std::string &clientPath, std::chrono::milliseconds limit)
{
    // Set before any step can fail, so stop() still finishes a core that started but then failed.
    m_started = true;
    if (!m_core.start(origin, m_env, {"--client", clientPath}) || !m_core.ready()) {
        m_error = "the host core did not start: " + m_core.process().stderrText();
        return false;
    }
    const Value started = action("start");
    const Value result = started.value("result", Value());
    // A failed call or an error answer has no result object; the id and random_password fields are
    // read only from one.
    if (!result.is_object()) {
        m_error = "host-action start: " + started.dump() + " " + m_core.process().stderrText();
        return false;
    }
    m_deviceId = result.value("id", std::string());
    m_password = result.value("random_password", std::string());
    if (!waitStatus("online", true, limit)) {
        m_error = "the host did not come online: " + status().dump() + " "
            + m_core.process().stderrText();
        return false;
    }
    return true;
}

std::string HostCore::stateDirectory() const
{
    // One server, one folder under portable/.
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only the first entry is taken, so the result assumes one folder below portable/; a missing
    // folder sets ec and yields an empty path.
    for (const auto &entry :
        fs::directory_iterator(m_env.at("XDG_CONFIG_HOME") + "/HalcyraRemote/portable", ec))
        return entry.path().string();
    return {};
}

Value HostCore::status()
{
    const auto answer = m_core.call("host-status", Value::object(), 30s);
    return answer ? answer->value("result", Value()) : Value();
}

bool HostCore::waitStatus(
    const std::string &key, const Value &value, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The status is asked at least once even when limit is zero; a failed call gives a null status
    // and the loop keeps asking until the deadline.
    for (;;) {
        const Value now = status();
        if (now.is_object() && now.value(key, Value()) == value)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

Value HostCore::action(const std::string &name, const std::string &value)
{
    Value arguments {{"name", name}};
    // An empty value leaves the "value" field out of the arguments altogether.
    if (!value.empty())
        arguments["value"] = value;
    const auto answer = m_core.call("host-action", arguments, 60s);
    return answer ? *answer : Value();
}

void HostCore::stop()
{
    // A core never started, or whose process is gone, is not waited on; the flag reset makes a
    // second stop do nothing.
    if (m_started && m_core.process().pid() > 0) {
        EXPECT_EQ(m_core.finish(30s), 0) << "host core: " << m_core.process().stderrText();
    }
    m_started = false;
}

} // namespace testsupport
