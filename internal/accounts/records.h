#pragma once

// The records the core exchanges with the server about accounts: users, workspaces, contacts,
// stored device passwords and the profile change that re-seals them, with the rule for account
// passwords.
//
// Readers bind leniently (keys without regard to case, unknown keys ignored, a repeated key
// keeps its later value, a value of the wrong type is an error). Writers emit the fields in
// their declared order with the JSON keys given here. Records that may hold passwords wipe
// them when they are destroyed.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

struct User
{
    std::string id; // "id"
    std::string username; // "username"
    bool admin = false; // "admin": a server administrator
};

struct Workspace
{
    std::string id; // "id", 43 characters
    std::string name; // "name"
    std::string role; // "role"
};

struct Contact
{
    std::string id; // "id", 12 digits
    std::string name; // "name"
};

// A sealed device password as the vault snapshot carries it.
struct Credential
{
    std::int64_t version = 0; // "version"
    std::string iv; // "iv"
    std::string ciphertext; // "ciphertext"
};

// One stored password of a vault snapshot: the device id and the members of Credential, all at
// one level.
struct VaultRecord
{
    std::string id; // "id"
    std::int64_t version = 0; // "version"
    std::string iv; // "iv"
    std::string ciphertext; // "ciphertext"
};

struct VaultSnapshot
{
    std::string salt; // "salt"
    std::string revision; // "revision"
    std::vector<VaultRecord> credentials; // "credentials"
};

struct ProfileChange
{
    std::string username; // "username"
    std::string currentPassword; // "current_password"
    std::string newPassword; // "new_password"
    std::optional<VaultSnapshot> vault; // "vault", left out when absent

    ProfileChange() = default;
    ProfileChange(const ProfileChange &) = delete;
    ProfileChange &operator=(const ProfileChange &) = delete;
    ~ProfileChange();
};

base::Status ReadUser(simdjson::dom::element element, User &out);
base::Status ReadWorkspace(simdjson::dom::element element, Workspace &out);
base::Status ReadContact(simdjson::dom::element element, Contact &out);
base::Status ReadVaultRecord(simdjson::dom::element element, VaultRecord &out);
// A JSON array of records; null leaves the list empty.
base::Status ReadWorkspaces(simdjson::dom::element element, std::vector<Workspace> &out);
base::Status ReadVaultRecords(simdjson::dom::element element, std::vector<VaultRecord> &out);
base::Status ReadTexts(simdjson::dom::element element, std::vector<std::string> &out);
// Binds salt, revision and credentials; the caller may bind more before reading.
void BindVaultSnapshot(base::json::RecordReader &reader, VaultSnapshot &snapshot);

void WriteContact(base::json::Writer &w, const Contact &contact);
void WriteWorkspace(base::json::Writer &w, const Workspace &workspace);
void WriteVaultSnapshot(base::json::Writer &w, const VaultSnapshot &snapshot);
void WriteProfileChange(base::json::Writer &w, const ProfileChange &change);

// The rule for account passwords: valid UTF-8, 8 to 128 code points, no control character
// (U+0000-U+001F, U+007F-U+009F). Access passwords of computers follow the same rule.
bool ValidPassword(std::string_view password);

} // namespace accounts
