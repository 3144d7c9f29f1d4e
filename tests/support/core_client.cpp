/*
 * Drives a core child over native frames on its standard input and output. Each frame read is
 * filed by fileNextFrame: one with a numeric id goes into m_responses under that id, and any other
 * is queued in m_events. call and waitEvent both pull frames until the one they want has been
 * filed, so frames that one reads for the other are kept for it.
 */
#include "tests/support/core_client.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"

namespace testsupport {

using base::json::Value;

bool CoreClient::start(const std::string &server, const std::map<std::string, std::string> &env,
    const std::vector<std::string> &extraArgs)
{
    // The server option comes first, then the caller's extra arguments in order.
    std::vector<std::string> args = {"--server", server};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // A core the test leaves running ends as the application ends it, and must end cleanly.
    m_child.setEndBy(EndBy::CloseInput);
    return m_child.start(ProgramPath("halcyra-core"), args, env);
}

std::optional<Value> CoreClient::readFrame(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past returns nullopt without touching the pipe.
    if (left.count() <= 0 || !m_child.stdoutReadable(left))
        return std::nullopt;
    base::FdReader reader(m_child.stdoutFd());
    auto frame = base::ReadNative(reader);
    if (!frame)
        return std::nullopt;
    return *frame;
}

std::optional<Value> CoreClient::ready(std::chrono::milliseconds timeout)
{
    return waitEvent("ready", timeout);
}

std::optional<Value> CoreClient::call(
    const std::string &command, const Value &arguments, std::chrono::milliseconds timeout)
{
    // Ids grow from m_nextId, so each reply is matched to its own request.
    const std::int64_t id = m_nextId++;
    // Non-object arguments become an empty object; id and command overwrite keys of the same name.
    Value request = arguments.is_object() ? arguments : Value::object();
    request["id"] = id;
    request["command"] = command;
    base::FdWriter writer(m_child.stdinFd());
    if (!base::WriteNative(writer, request))
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Events read while waiting stay queued for waitEvent.
    while (!m_responses.count(id)) {
        if (!fileNextFrame(deadline))
            return std::nullopt;
    }
    Value response = m_responses[id];
    // The reply is removed, so m_responses holds only replies no call has claimed.
    m_responses.erase(id);
    return response;
}

bool CoreClient::fileNextFrame(std::chrono::steady_clock::time_point deadline)
{
    auto frame = readFrame(deadline);
    if (!frame)
        return false;
    // A frame whose id is not a number is treated as an event.
    if (frame->contains("id") && (*frame)["id"].is_number())
        m_responses[(*frame)["id"].get<std::int64_t>()] = *frame;
    else
        m_events.push_back(*frame);
    return true;
}

std::optional<Value> CoreClient::waitEvent(
    const std::string &type, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // seen survives each refill, so events already checked are not scanned again; the match is
    // removed and the other events keep their order.
    for (std::size_t seen = 0;;) {
        for (; seen < m_events.size(); ++seen) {
            // A frame without a type compares as null and never matches.
            if (m_events[seen].value("type", Value()) == type) {
                Value event = m_events[seen];
                m_events.erase(m_events.begin() + std::ptrdiff_t(seen));
                return event;
            }
        }
        if (!fileNextFrame(deadline))
            return std::nullopt;
    }
}

std::vector<Value> CoreClient::takeEvents()
{
    std::vector<Value> out(m_events.begin(), m_events.end());
    m_events.clear();
    return out;
}

std::optional<int> CoreClient::finish(std::chrono::milliseconds timeout)
{
    // Closing standard input tells the core to end, as the destructor's CloseInput does.
    m_child.closeStdin();
    return m_child.wait(timeout);
}

} // namespace testsupport
