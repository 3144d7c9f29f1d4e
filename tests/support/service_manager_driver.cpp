/*
 * Drives the testbed service manager for one test: the constructor starts it on a socket below the
 * testing root and waits for its ready line, writeUnit puts unit files where it reads them, and
 * request sends one JSON message over the socket and reads one JSON reply, which waitNotify and
 * journalHasError build on. running() is false whenever the start or the ready line failed.
 */
#include "tests/support/service_manager_driver.h"

#include "internal/base/json.h"
#include "internal/base/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace testsupport {

ServiceManagerDriver::ServiceManagerDriver(const std::string &testRoot)
    : m_root(testRoot)
{
    const std::string folder = testRoot + "/run/testbed-service-manager";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    m_socket = folder + "/manager";
    if (!m_process.start(ProgramPath("halcyra-testbed-service-manager"), {m_socket},
            {{"HALCYRA_TEST_ROOT", testRoot}}))
        return;
    // The manager prints one line once its sockets are in place.
    if (!m_process.stdoutReadable(std::chrono::seconds(10)))
        return;
    // At most 15 bytes are read; running() becomes true only when that text begins with "ready".
    char line[16] = {};
    m_ready = ::read(m_process.stdoutFd(), line, sizeof line - 1) > 0
        && std::string_view(line).starts_with("ready");
}

ServiceManagerDriver::~ServiceManagerDriver()
{
    // SIGTERM; it must exit 0 (the child checks it).
    m_process.setEndBy(EndBy::Terminate);
}

void ServiceManagerDriver::writeUnit(const std::string &unit, const std::string &execStart,
    const std::map<std::string, std::string> &environment, const std::string &timeoutStop) const
{
    const std::filesystem::path folder = m_root + "/etc/systemd/system";
    std::filesystem::create_directories(folder);
    // Truncation replaces an earlier unit of the same name entirely.
    std::ofstream out(folder / unit, std::ios::trunc);
    out << "[Unit]\nDescription=" << unit << "\n\n[Service]\nType=notify\nExecStart=" << execStart
        << "\n";
    // Each variable gets its own quoted Environment line, so a value with spaces stays one
    // assignment.
    for (const auto &[key, value] : environment)
        out << "Environment=\"" << key << "=" << value << "\"\n";
    out << "TimeoutStopSec=" << timeoutStop << "\n";
}

nlohmann::json ServiceManagerDriver::request(
    const nlohmann::json &body, std::chrono::milliseconds timeout) const
{
    // A sequenced-packet socket keeps message boundaries: one send is one request and one recv
    // takes the whole reply.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {{"error", "connect"}};
    const std::string text = base::json::Encode(body);
    if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0)
        return {{"error", "send"}};
    pollfd p {fd.get(), POLLIN, 0};
    // Timeout is in milliseconds; both a poll error and an expiry read as "timeout".
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return {{"error", "timeout"}};
    // A reply longer than 1 MiB would be cut short and then fail to parse.
    std::string buffer(1 << 20, '\0');
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0)
        return {{"error", "closed"}};
    buffer.resize(static_cast<std::size_t>(n));
    auto reply = base::json::ParseObject(buffer);
    if (!reply)
        return {{"error", "invalid reply"}};
    return *reply;
}

bool ServiceManagerDriver::waitNotify(const std::string &unit, const std::string &state) const
{
    // True only when the reply holds an empty "error" string; a reply without that key reads as
    // "x" and counts as not notified.
    return request({{"op", "wait-notify"}, {"unit", unit}, {"state", state}})
        .value("error", "x")
        .empty();
}

bool ServiceManagerDriver::journalHasError(
    const std::string &eventId, const std::string &text) const
{
    const nlohmann::json journal = request({{"op", "journal"}});
    for (const auto &entry : journal.value("entries", nlohmann::json::array())) {
        // The first entry with both the event id and the text decides, and PRIORITY is compared as
        // the string "3".
        if (entry.is_object() && entry.value("TOVRIN_EVENT_ID", "") == eventId
            && entry.value("MESSAGE", "").find(text) != std::string::npos)
            return entry.value("PRIORITY", "") == "3";
    }
    return false;
}

} // namespace testsupport
