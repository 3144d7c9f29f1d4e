#pragma once

// Answers of the server that several parts of Account read. Private to the account's sources.

#include "internal/accounts/records.h"
#include "internal/desktopcore/account.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace desktopcore {

// Sign-in, registration, the session check and the profile change answer with this.
struct Account::SignInAnswer
{
    accounts::User user;
    std::string csrf;
    std::string vaultSalt;
    std::vector<std::string> vaultOrigins;
    std::int64_t expiresAt = 0;

    ~SignInAnswer() { base::wipe(csrf); }

    Account::AnswerReader reader()
    {
        return [this](simdjson::dom::element root) {
            base::json::RecordReader r;
            r.field(
                 "user", [this](simdjson::dom::element e) { return accounts::ReadUser(e, user); })
                .field("csrf", csrf)
                .field("vault_salt", vaultSalt)
                .field("vault_origins",
                    [this](
                        simdjson::dom::element e) { return accounts::ReadTexts(e, vaultOrigins); })
                .field("expires_at", expiresAt);
            return r.read(root);
        };
    }
};

// The workspace list answer.
inline Account::AnswerReader workspaceListReader(std::vector<accounts::Workspace> &out)
{
    return [&out](simdjson::dom::element root) {
        base::json::RecordReader r;
        r.field("workspaces",
            [&out](simdjson::dom::element e) { return accounts::ReadWorkspaces(e, out); });
        return r.read(root);
    };
}

// A flat object of texts as a request body, fields in the given order. The text is reserved
// for the worst case so that it never moves and leaves an unwiped copy behind.
inline std::string encodeTexts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields)
{
    std::size_t room = 2;
    for (const auto &[name, value] : fields)
        room += name.size() + 6 * value.size() + 6;
    std::string out;
    out.reserve(room);
    base::json::Writer w(out);
    w.beginObject();
    for (const auto &[name, value] : fields)
        w.field(name, value);
    w.endObject();
    return out;
}

// Wipes a text when the scope ends (coroutine parameters that hold passwords).
struct WipeOnExit
{
    std::string &text;
    ~WipeOnExit() { base::wipe(text); }
};

} // namespace desktopcore
