#pragma once

// Chats that outlast a session: the messages of one controller account with one host owner on
// one server are kept in the host's chat archive under a conversation key, and a new session of
// the same three reads them back page by page.

#include "internal/accounts/chat_archive.h"
#include "internal/base/result.h"
#include "internal/sessionchat/session.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {
class ConsoleUsers;
}

namespace agent {

// 64 lower-case hex digits: SHA-256 of the compact JSON array [server, controllerID, owner]
// (HTML-safe escaping). A new controller account, owner or server starts another conversation.
std::string conversationKey(
    std::string_view server, std::string_view controllerID, std::string_view ownerSID);

// The owner whose conversations these are, as "uid:<number>": the account this process runs as,
// or for a host running as root the user of the console's active session. Error "no console
// owner" when nobody is logged on there. The text must never change once archives exist.
base::Result<std::string> chatOwnerScope(platform::ConsoleUsers *users = nullptr);

// One conversation of the archive, as a chat session's history.
class chatHistory final : public sessionchat::ClearableHistory
{
public:
    chatHistory(std::shared_ptr<accounts::ChatArchive> archive, std::string key);

    base::Result<sessionchat::Message> Append(
        std::string_view from, std::string_view text) override;
    base::Result<std::vector<sessionchat::Message>> Page(std::uint64_t before) override;
    base::Status Clear() override;

private:
    std::shared_ptr<accounts::ChatArchive> m_archive;
    std::string m_key;
};

} // namespace agent
