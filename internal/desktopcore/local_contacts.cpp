// Contacts: the signed-in user's from the server, the signed-out user's from the protected local
// list of this computer (per user and origin), which may also hold each computer's password.

#include "internal/base/secure_bytes.h"
#include "internal/desktopcore/account.h"
#include "internal/desktopcore/patterns.h"

#include <QString>

#include <algorithm>

namespace desktopcore {

using base::json::Value;

namespace {

// Measured in UTF-8 bytes after trimming, so 80 two-byte letters fit and 81 do not.
constexpr std::size_t kMaxNameBytes = 160;
// Compared against the password's bytes as given, untrimmed.
constexpr std::size_t kMaxPasswordBytes = 512;

bool validUtf8(std::string_view text)
{
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    // QString turns invalid sequences into replacement characters, so the round trip differs and,
    // for example, "caf\xe9" is rejected.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Unicode white space off both ends. The text must be valid UTF-8.
std::string trimmed(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toUtf8().toStdString();
}

} // namespace

localContactStore &Account::localStore()
{
    // Created on first use and then reused for every later load and save.
    if (!m_localStore)
        m_localStore
            = std::make_shared<protectedLocalContacts>(*m_protection, m_options.configRoot);
    return *m_localStore;
}

base::Result<std::vector<localContact>> Account::localContacts()
{
    // Any load failure becomes LOCAL_CONTACT_STORAGE_ERROR, whatever the store's own error was.
    auto list = localStore().Load(m_origin);
    if (!list)
        return base::fail("LOCAL_CONTACT_STORAGE_ERROR");
    return list;
}

QCoro::Task<base::Result<Value>> Account::Contacts(base::CancellationToken ctx)
{
    // When signed in, the server's list is returned and the local list is not read.
    if (signedIn())
        co_return co_await requestValue(std::move(ctx), "GET", "/api/contacts");
    auto list = localContacts();
    if (!list)
        co_return base::fail(list.error());
    // Names are sorted in byte order, so capitals come first: Alpha, alpha, beta. Equal names keep
    // their stored order, and passwords are not copied into the answer.
    std::stable_sort(list->begin(), list->end(),
        [](const localContact &a, const localContact &b) { return a.name < b.name; });
    Value contacts = Value::array();
    for (const localContact &c : *list)
        contacts.push_back(Value {{"id", c.id}, {"name", c.name}});
    co_return Value {{"contacts", std::move(contacts)}, {"local", true}};
}

base::Status Account::saveLocalContact(
    std::string_view device, std::string_view name, std::string_view password, bool withPassword)
{
    const base::Error invalid("CONTACT_INVALID");
    // Checked first because trimmed needs valid UTF-8.
    if (!validUtf8(name))
        return base::fail(invalid);
    const std::string shown = trimmed(name);
    // The view needs the explicit length 3 to include the NUL; without it the view would end at
    // that character.
    if (!IsDeviceId(device) || shown.empty() || shown.size() > kMaxNameBytes
        || shown.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos
        || password.size() > kMaxPasswordBytes)
        return base::fail(invalid);

    auto list = localContacts();
    if (!list)
        return base::fail(list.error());
    auto existing = std::find_if(
        list->begin(), list->end(), [&](const localContact &c) { return c.id == device; });
    if (existing != list->end()) {
        existing->name = shown;
        // Without withPassword, a rename keeps the stored password. With it, an empty password
        // clears the stored one; the old value is wiped before being replaced.
        if (withPassword) {
            base::wipe(existing->password);
            existing->password = std::string(password);
        }
    } else {
        // Only new entries count against the limit, so renames still succeed when the list is
        // full.
        if (list->size() >= kMaxLocalContacts)
            return base::fail("CONTACT_LIMIT");
        list->emplace_back(
            std::string(device), shown, withPassword ? std::string(password) : std::string());
    }
    // The whole list is written back, also for a rename.
    if (!localStore().Save(m_origin, *list))
        return base::fail("LOCAL_CONTACT_STORAGE_ERROR");
    return {};
}

base::Status Account::deleteLocalContact(std::string_view device)
{
    auto list = localContacts();
    if (!list)
        return base::fail(list.error());
    // The list is saved even when no entry matched, so every delete writes it once.
    std::erase_if(*list, [&](const localContact &c) { return c.id == device; });
    if (!localStore().Save(m_origin, *list))
        return base::fail("LOCAL_CONTACT_STORAGE_ERROR");
    return {};
}

} // namespace desktopcore
