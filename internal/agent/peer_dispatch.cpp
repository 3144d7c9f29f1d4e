// The peer dispatch of the host engine: every text the controller sends through the engine's
// data channel goes to the first protocol that claims it, in a fixed order; what none claims is
// read as a chat frame.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"
#include "internal/sessionchat/frame.h"

namespace agent {

void Engine::receiveChat(std::string_view text)
{
    if (m_closed.fired() || !m_connected.fired())
        return;
    const PeerText peer(text);
    if (receiveController(peer) || receivePointer(peer) || receiveFiles(peer)
        || receiveCopyContext(peer) || (m_pasteBarrier && m_pasteBarrier->receive(text))) {
        return;
    }
    auto frame = sessionchat::Decode(text);
    if (!frame)
        return;
    chatFrame(*frame);
}

void Engine::chatFrame(const sessionchat::Frame &frame)
{
    const std::string &type = frame.type;
    if (type == "hello") {
        if (m_chat->Snapshot().ready)
            return;
        if (!writeChat("ready"))
            return;
        m_chat->Ready();
        (void)writeChat("clear-ready");
        const sessionchat::State state = m_chat->Snapshot();
        if (sessionchat::ValidName(state.ownerName)) {
            sessionchat::Frame identity;
            identity.type = "identity";
            identity.name = state.ownerName;
            if (auto encoded = sessionchat::Encode(identity))
                (void)writePeerText(*encoded);
        }
    } else if (type == "clear") {
        (void)writeChat(m_chat->Clear(false) ? "cleared" : "clear-failed");
    } else if (type == "open") {
        m_chat->Open();
    } else if (type == "message") {
        m_chat->Receive(frame.text);
    } else if (type == "history") {
        chatHistoryPage(frame.before);
    }
}

} // namespace agent
