#pragma once

// The computer groups of one scope (server, account, workspace), kept by this user only: one
// file "computer-groups/<scope>.bin" under the application's configuration folder holding the
// state's JSON sealed with the user-scope data protection. Files and sealed data are at most
// 1 MiB both ways; a new file is written beside the old as "<file>.<32 hex>.next" and renamed
// over it; plaintext copies are wiped. When preferences are ephemeral the store keeps the JSON
// in memory and never touches the disk.
//
// Also where per-server, per-account memories are filed: each scope is a hash of the server
// origin, the account and the purpose, so signing in as someone else never shows another's
// state.
//
// Threads: one owner thread per store; the static checks are stateless.

#include "desktop/shell/desktop_json.h"
#include "desktop/shell/failure.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class DataProtection;
} // namespace platform

namespace desktop {

struct ComputerGroup
{
    // A fresh random identifier.
    ComputerGroup();

    std::string Id;
    std::optional<std::string> Name = std::string();
    std::optional<std::string> ParentId = std::string();
    bool Collapsed = false;
};

struct ComputerGroupState
{
    std::optional<std::string> Scope = std::string();
    bool UngroupedCollapsed = false;
    // Elements read as JSON null stay as none (and make the state invalid).
    std::optional<std::vector<std::optional<ComputerGroup>>> Groups
        = std::vector<std::optional<ComputerGroup>>();
    std::optional<OrderedMap<std::optional<std::string>>> Devices
        = OrderedMap<std::optional<std::string>>();
};

class ComputerGroupStore
{
public:
    static constexpr std::size_t kLimit = 1048576;
    static constexpr std::size_t kMaxGroups = 100;
    static constexpr std::size_t kMaxDevices = 1000;
    static constexpr int kMaxDepth = 8;

    struct Options
    {
        // The folder of the files; empty: "HalcyraRemote/computer-groups" in the user's
        // configuration folder.
        std::string folder;
        // Keep the JSON in memory only.
        bool inMemory = false;
        // The sealing; the system's user-scope protection when null. Must outlive the store.
        platform::DataProtection *protection = nullptr;
    };

    explicit ComputerGroupStore(Options options);
    ~ComputerGroupStore();

    // Lower-case hexadecimal SHA-256 of origin (without any trailing "/"), "\n", account ID,
    // "\n", purpose.
    static QString ScopeFor(
        const QString &origin, const QString &accountId, const QString &purpose);

    std::string PathFor(const std::string &scope) const;
    // The stored state, or a new one of the scope when nothing is stored. Fails with
    // InvalidData "GROUP_STORAGE_INVALID" (too large, another scope's, not valid), with
    // "GROUP_STORAGE_UNAVAILABLE" when the data cannot be opened, or with the file's or the
    // JSON reader's own failure.
    Outcome<ComputerGroupState> Load(const std::string &scope);
    // Replaces the stored state of the state's scope; nothing is written on failure.
    Outcome<void> Save(const ComputerGroupState &state);

    static bool ValidName(const std::optional<std::string> &name);
    static bool ValidTree(const std::vector<std::optional<ComputerGroup>> &groups);
    static bool Valid(const ComputerGroupState &state);

    // The desktop JSON contract of a state.
    static std::string Serialize(const ComputerGroupState &state);
    static Outcome<ComputerGroupState> Parse(std::string_view text);

private:
    Outcome<ComputerGroupState> open(const std::string &scope, std::string &plain);
    Outcome<void> write(const std::string &scope, const std::string &plain);

    Options m_options;
    std::map<std::string, std::string> m_memory;
};

} // namespace desktop
