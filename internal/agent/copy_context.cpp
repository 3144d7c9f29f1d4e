// The copy-context protocol ("tn-copy-context-v1"): when its user presses the copy keys, the
// controller asks the host what the copy should do, and the host answers "copy". Queries are
// throttled (one in flight, admitted at least 100 ms apart), so a controller cannot make the
// host work for every key press; what is dropped gets no answer and the controller's own
// time-out handles it.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"

#include <system_error>

namespace agent {

namespace {

constexpr std::string_view kCopyProtocol = "tn-copy-context-v1";
constexpr std::size_t kCopyTextLimit = 512; // longer texts are not read at all
constexpr std::chrono::milliseconds kQuerySpacing {100};

struct copyFrame
{
    std::string protocol;
    std::string type;
    std::string id;
    std::string action;
};

// Exactly one object with no key but the four and nothing but white space after it.
bool decodeCopyFrame(std::string_view text, copyFrame &frame)
{
    thread_local base::json::Document doc;
    const auto end = base::json::ParseLeadingObject(doc, text);
    if (!end)
        return false;
    base::json::RecordReader reader;
    reader.strict()
        .field("protocol", frame.protocol)
        .field("type", frame.type)
        .field("id", frame.id)
        .field("action", frame.action);
    return reader.read(doc.root()) && base::json::OnlySpaceFrom(text, *end);
}

// 32 lower-case hexadecimal digits.
bool validFrameId(std::string_view id)
{
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

bool Engine::receiveCopyContext(const PeerText &text)
{
    if (text.size() > kCopyTextLimit || !text.names(kCopyProtocol))
        return false;
    copyFrame frame;
    if (!decodeCopyFrame(text.bytes(), frame) || !frame.action.empty())
        return true;

    if (frame.type == "hello") {
        if (!frame.id.empty())
            return true;
        bool first = false;
        {
            std::lock_guard lock(m_copyContext.mu);
            first = !std::exchange(m_copyContext.hello, true);
        }
        if (first)
            sendCopyFrame(kCopyProtocol, "ready", "", "");
    } else if (frame.type == "query") {
        if (!validFrameId(frame.id))
            return true;
        {
            std::lock_guard lock(m_copyContext.mu);
            const auto now = m_clock.steadyNow();
            if (m_copyContext.busy
                || (m_copyContext.last && now - *m_copyContext.last < kQuerySpacing)) {
                return true;
            }
            m_copyContext.busy = true;
            m_copyContext.last = now;
        }
        // The previous task has cleared busy, so it is at its end.
        if (m_copyTask.joinable())
            m_copyTask.join();
        try {
            m_copyTask = std::thread([this, id = std::move(frame.id)] {
                sendCopyFrame(kCopyProtocol, "result", id, "copy");
                std::lock_guard lock(m_copyContext.mu);
                m_copyContext.busy = false;
            });
        } catch (const std::system_error &) {
            // No thread for the answer: the query goes unanswered like a throttled one.
            std::lock_guard lock(m_copyContext.mu);
            m_copyContext.busy = false;
        }
    }
    return true;
}

void Engine::sendCopyFrame(
    std::string_view protocol, std::string_view type, std::string_view id, std::string_view action)
{
    std::string text;
    base::json::Writer w(text);
    w.beginObject();
    w.field("protocol", protocol);
    w.field("type", type);
    w.field("id", id, true);
    w.field("action", action, true);
    w.endObject();
    writePeerTextOpen(text);
}

} // namespace agent
