#pragma once

// The path check every background program makes before it trusts a file: the path must be
// absolute, hold no symbolic link anywhere, and be owned by root with access that keeps ordinary
// users from changing it (shared) or from touching it at all (private). Every folder above it
// must be root's and not writable by others (a sticky folder excepted), since whoever can write
// a folder above can swap the checked one.
//
// Accounts are written as "uid:<n>", the form the host loop uses; root stands for both the
// service account and the administrators. Nothing here changes what it checks. Thread-safe.

#include "internal/base/result.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winagent {

// One entry of a POSIX access list, as read from the file system.
struct AclEntry
{
    enum class Tag : unsigned char { UserObj, User, GroupObj, Group, Mask, Other, Unknown };
    Tag tag = Tag::Unknown;
    std::uint32_t id = 0; // the uid or gid of User and Group entries
    unsigned perms = 0; // 4 read, 2 write, 1 execute
};

// Owner, group, mode bits and the access list of one file. Without an extended access list the
// list holds the three entries of the mode bits.
struct SecurityDescriptor
{
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    mode_t mode = 0;
    std::vector<AclEntry> acl;
};

// "uid:<n>" for a user id.
std::string sidOf(std::uint32_t uid);
// The user id of a "uid:<n>" text; nullopt for anything else.
std::optional<std::uint32_t> parseSid(std::string_view sid);
// Root's account: the service account and the administrators alike.
bool trustedSID(std::string_view sid);

// Reads the descriptor of path itself (a link is not followed). Errors come back as file
// operations with their errno.
base::Result<SecurityDescriptor> readDescriptor(const std::string &path);

// Errors: "untrusted owner: <name>", "excessive permissions: <name>" (private: anyone but root
// has any access; shared: anyone but root may write; a named entry counts only with the bits the
// mask leaves it), "unsupported service DACL entry".
base::Status protectedDescriptor(
    const SecurityDescriptor &descriptor, bool privateAccess, const std::string &name);

// Errors: "protected path must be absolute", a failure to read an element unchanged, "reparse
// points are not allowed in service paths", and those of protectedDescriptor for the path or a
// folder above it.
base::Status protectedPath(const std::string &path, bool privateAccess);

// The process must be elevated ("identity migration requires an elevated owner process"), and
// folder must pass the private check.
base::Status preparePrivateDir(const std::string &folder);

} // namespace winagent
