// The pointer protocol ("tn-pointer-v1"): a controller asks for the host's pointer blocking with
// hello, blocks or frees the host's own mouse with set, and then receives the host's pointer
// position and every change of the two flags. Both requests are answered with ready, which
// carries the state of the engine's manager at that moment.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"

namespace agent {

namespace {

constexpr std::string_view kPointerProtocol = "tn-pointer-v1";
// Longer texts of the protocol are claimed and dropped unread.
constexpr std::size_t kPointerTextLimit = 1024;

struct pointerRequest
{
    std::string protocol;
    std::string type;
    bool localBlocked = false;
    bool remoteBlocked = false; // accepted, never used: the host's owner decides that one
};

// The first object of the text, with no key but the four; missing keys read as empty or false.
bool decodePointerRequest(std::string_view text, pointerRequest &request)
{
    thread_local base::json::Document doc;
    if (!base::json::ParseLeadingObject(doc, text))
        return false;
    base::json::RecordReader reader;
    reader.strict()
        .field("protocol", request.protocol)
        .field("type", request.type)
        .field("local_blocked", request.localBlocked)
        .field("remote_blocked", request.remoteBlocked);
    return reader.read(doc.root()).has_value();
}

} // namespace

bool Engine::receivePointer(const PeerText &text)
{
    if (!text.names(kPointerProtocol))
        return false;
    pointerRequest request;
    if (text.size() > kPointerTextLimit || !decodePointerRequest(text.bytes(), request))
        return true;
    if (request.type == "hello") {
        // A failed attempt leaves none, and the next hello tries again.
        if (!m_pointer) {
            if (auto made = makePointer())
                m_pointer = std::move(*made);
        }
    } else if (request.type == "set") {
        if (m_pointer)
            m_pointer->SetLocal(request.localBlocked);
    } else {
        return true;
    }
    const pointercontrol::Flags flags = m_pointer ? m_pointer->State() : pointercontrol::Flags {};
    pointerFrame(base::json::Value {{"type", "ready"}, {"supported", m_pointer != nullptr},
        {"local_blocked", flags.local}, {"remote_blocked", flags.remote}});
    return true;
}

base::Result<std::shared_ptr<pointercontrol::Manager>> Engine::makePointer()
{
    // A group shares one manager among its controllers and sends its events to all of them.
    if (auto joined = group())
        return joined->pointerFor();
    // Otherwise the manager lives on the engine's scope and its events go to this engine.
    std::weak_ptr<Engine> weak = weak_from_this();
    pointercontrol::Callback callback = [weak](const pointercontrol::Event &event) {
        if (auto engine = weak.lock())
            engine->pointerFrame(pointerEventFrame(event));
    };
    if (m_options.pointers)
        return m_options.pointers(m_scope, std::move(callback));
    return pointercontrol::Manager::New(m_scope, std::move(callback));
}

void Engine::pointerFrame(base::json::Value frame)
{
    if (!frame.is_object())
        return;
    frame["protocol"] = std::string(kPointerProtocol);
    writePeerTextOpen(base::json::Encode(frame));
}

} // namespace agent
