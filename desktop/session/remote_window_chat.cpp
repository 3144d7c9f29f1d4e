// The session's chat with the host's owner: the history the view keeps from its start, the
// host's chat frames, and the panel the rail shows on its chat tab.

#include "desktop/session/remote_window.h"
#include "desktop/session/session_chat_panel.h"

#include <QLayout>

namespace desktop {

using base::json::FlagOf;
using base::json::TextOf;

namespace {

// history-start asks for an empty list unless it names a page before some message.
bool startsOver(const base::json::Value &frame)
{
    auto before = frame.find("before");
    if (before == frame.end() || before->is_null())
        return true;
    return before->is_number() && before->get<double>() == 0;
}

} // namespace

void RemoteWindow::ReceiveChat(const Value &frame)
{
    const std::string type = TextOf(frame, "type");
    if (type == "message" || type == "history-item") {
        // A live message comes after the page before it, and after the user's own kept there.
        if (type == "message")
            m_chat->PageEnded();
        if (m_chat->Add(frame) && m_chatPanel) {
            const std::size_t following = m_chat->Following();
            m_chatPanel->Append(m_chat->Entries()[m_chat->Size() - 1 - following], following);
        }
    }
    if (type == "history-start") {
        if (startsOver(frame)) {
            m_chat->StartOver();
            if (m_chatPanel) {
                m_chatPanel->ClearMessages();
                for (const Value &kept : m_chat->Entries())
                    m_chatPanel->Append(kept);
            }
        } else {
            m_chat->OlderPageBegins();
        }
    }
    if (type == "history-unavailable")
        m_chat->PageUnavailable();
    if (type == "history-end") {
        m_chat->PageEnded();
        if (m_chatPanel) {
            const auto &entries = m_chat->Entries();
            m_chatPanel->History(
                std::vector<Value>(entries.begin(), entries.end()), FlagOf(frame, "more"));
        }
    }
    if (type == "clear-failed" && m_chatPanel)
        m_chatPanel->Failure();
    if (type == "cleared") {
        m_chat->Clear();
        if (m_chatPanel)
            m_chatPanel->ClearMessages();
    }
    if (type == "identity" && m_chatPanel)
        m_chatPanel->Participants(frame);
}

void RemoteWindow::RememberLocalChat(const QString &text, ChatHistory::Ticket sentAfter)
{
    const Value *entry = m_chat->RememberLocal(text, sentAfter);
    if (entry && m_chatPanel)
        m_chatPanel->Append(*entry);
}

SessionChatPanel *RemoteWindow::ChatPanel() const
{
    return m_chatPanel;
}

void RemoteWindow::CreateChatPanel()
{
    if (m_chatPanel)
        return;
    m_chatPanel = new SessionChatPanel(*this, m_chat, this);
    m_chatPanel->hide();
}

QWidget *RemoteWindow::chatRailBody()
{
    CreateChatPanel();
    m_chatPanel->SetConnected(m_connected);
    m_chatPanel->show();
    m_chatPanel->Attached();
    return m_chatPanel;
}

void RemoteWindow::detachChatPanel()
{
    // The rail's grid is about to be deleted: the panel outlives it, hidden in the view.
    if (m_chatPanel && m_chatPanel->parentWidget() != this) {
        if (QWidget *parent = m_chatPanel->parentWidget(); parent && parent->layout())
            parent->layout()->removeWidget(m_chatPanel);
        m_chatPanel->hide();
        m_chatPanel->setParent(this);
    }
}

} // namespace desktop
