/*
 * Launches the host program as a child and turns its standard output into parsed JSON objects.
 * readSome polls the output descriptor, appends what it reads to m_pending and moves each complete
 * newline-ended line into m_lines; a partial line waits in m_pending for the next read. waitFor
 * searches the stored lines first, then reads more until its deadline, removing only the line it
 * returns.
 */
#include "tests/support/testbed_host.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace testsupport {

bool TestbedHost::start(const std::string &origin, const std::string &state,
    const std::map<std::string, std::string> &env, const std::string &password,
    const std::string &name)
{
    return m_child.start(ProgramPath("halcyra-testbed-host"),
        {"--server", origin, "--state", state, "--password", password, "--name", name}, env);
}

std::optional<std::string> TestbedHost::waitFor(
    const std::string &key, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
            // The earliest stored line with the key wins; a value that is not a string is returned
            // as an empty string.
            if (it->contains(key)) {
                const auto value = it->find(key);
                std::string text = value->is_string() ? value->get<std::string>() : std::string();
                m_lines.erase(it);
                return text;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // A timeout, end of output or read error ends the wait with nullopt, even if time remains.
        if (now >= deadline || !readSome(deadline - now))
            return std::nullopt;
    }
}

void TestbedHost::stop()
{
    // A pid of zero or less means the child never started, so there is nothing to signal.
    if (m_child.pid() <= 0)
        return;
    ::kill(m_child.pid(), SIGTERM);
    m_child.wait(std::chrono::seconds(10));
}

bool TestbedHost::readSome(std::chrono::steady_clock::duration limit)
{
    pollfd p {m_child.stdoutFd(), POLLIN, 0};
    // Adding one millisecond rounds up, so 0.4 ms left becomes a 1 ms poll instead of a
    // zero-timeout check.
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + 1;
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(m_child.stdoutFd(), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    m_pending.append(buffer, std::size_t(n));
    for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
        auto line = base::json::Parse(m_pending.substr(0, end));
        m_pending.erase(0, end + 1);
        // Lines that fail to parse, or parse to something other than an object, are dropped.
        if (line && line->is_object())
            m_lines.push_back(*line);
    }
    return true;
}

} // namespace testsupport
