/*
 * Ties the host's chat archive to a chat session. A conversation key built from server, controller
 * account and owner selects one conversation, and the owner scope gives the "uid:" text that names
 * whose conversations they are. chatHistory forwards a session's appends, page reads and clears to
 * the archive under its fixed key, and turns archive entries into session messages. Archive errors
 * are passed on unchanged.
 */
#include "internal/agent/chat_history.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/platform/console_user.h"
#include "internal/platform/identity.h"

namespace agent {

std::string conversationKey(
    std::string_view server, std::string_view controllerID, std::string_view ownerSID)
{
    std::string text;
    base::json::Writer w(text);
    // Encoding the three parts as a JSON array keeps their boundaries, so ("ab","c") and
    // ("a","bc") hash to different keys, unlike plain concatenation.
    w.beginArray();
    w.string(server);
    w.string(controllerID);
    w.string(ownerSID);
    w.endArray();
    return base::Sha256Hex(text);
}

base::Result<std::string> chatOwnerScope(platform::ConsoleUsers *users)
{
    // A process that is not the system account answers for itself; only a system process looks up
    // who sits at the console.
    if (!platform::IsSystem())
        return "uid:" + std::to_string(platform::CurrentUid());
    // A null users falls back to the platform's console users, so callers can pass a fake.
    platform::ConsoleUsers &console = users ? *users : platform::SystemConsoleUsers();
    auto owner = console.consoleUser();
    // uid 0 is refused as well, so root at the console never owns a conversation.
    if (!owner || owner->uid == 0)
        return base::fail("no console owner");
    return "uid:" + std::to_string(owner->uid);
}

chatHistory::chatHistory(std::shared_ptr<accounts::ChatArchive> archive, std::string key)
    : m_archive(std::move(archive))
    , m_key(std::move(key))
{ }

namespace {

sessionchat::Message messageOf(accounts::ChatEntry entry)
{
    // The entry is taken by value, so its strings are moved into the message rather than copied.
    return sessionchat::Message {entry.number, std::move(entry.from), std::move(entry.text)};
}

} // namespace

base::Result<sessionchat::Message> chatHistory::Append(std::string_view from, std::string_view text)
{
    auto entry = m_archive->Append(m_key, from, text);
    if (!entry)
        return base::fail(entry.error());
    return messageOf(std::move(*entry));
}

base::Result<std::vector<sessionchat::Message>> chatHistory::Page(std::uint64_t before)
{
    auto entries = m_archive->Page(m_key, before);
    if (!entries)
        return base::fail(entries.error());
    std::vector<sessionchat::Message> page;
    page.reserve(entries->size());
    for (accounts::ChatEntry &entry : *entries)
        page.push_back(messageOf(std::move(entry)));
    return page;
}

base::Status chatHistory::Clear()
{
    return m_archive->Clear(m_key);
}

} // namespace agent
