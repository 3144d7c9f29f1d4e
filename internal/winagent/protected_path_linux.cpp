/*
 * Reads a path's owner, mode and POSIX access list with lstat and libacl, and judges them against
 * the rules in protected_path.h. protectedPath first walks from the normalized path up to "/" with
 * lstat and refuses any link before reading a single descriptor. It then checks the path itself
 * with the requested strictness, and each folder above it, nearest first, with checkAncestor.
 * readDescriptor gives a link, or a file without an extended list, the three mode-bit entries, so
 * protectedDescriptor handles one shape of list either way.
 */
#include "internal/winagent/protected_path.h"

#include "internal/platform/identity.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

namespace winagent {
namespace {

// Write bit in the 4/2/1 layout of AclEntry::perms; the shared check looks only at this bit.
constexpr unsigned kWrite = 2;

// Owner, group and other triples taken from the rwx bits, for example 0640 gives 6, 4 and 0. There
// is no Mask entry, so protectedDescriptor keeps its default mask of 7.
std::vector<AclEntry> entriesFromMode(mode_t mode)
{
    return {
        {AclEntry::Tag::UserObj, 0, static_cast<unsigned>((mode >> 6) & 7)},
        {AclEntry::Tag::GroupObj, 0, static_cast<unsigned>((mode >> 3) & 7)},
        {AclEntry::Tag::Other, 0, static_cast<unsigned>(mode & 7)},
    };
}

AclEntry::Tag tagOf(acl_tag_t tag)
{
    switch (tag) {
    case ACL_USER_OBJ:
        return AclEntry::Tag::UserObj;
    case ACL_USER:
        return AclEntry::Tag::User;
    case ACL_GROUP_OBJ:
        return AclEntry::Tag::GroupObj;
    case ACL_GROUP:
        return AclEntry::Tag::Group;
    case ACL_MASK:
        return AclEntry::Tag::Mask;
    case ACL_OTHER:
        return AclEntry::Tag::Other;
    default:
        return AclEntry::Tag::Unknown;
    }
}

base::Result<std::vector<AclEntry>> readAcl(const std::string &path)
{
    // acl_get_file follows links, which is why readDescriptor never calls this for one. A failure
    // keeps errno so readDescriptor can tell a file system without lists from a real error.
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return base::fail(base::Error::fileOperation("read access list", path, errno));
    std::vector<AclEntry> entries;
    acl_entry_t entry;
    // acl_get_entry returns 1 while it yields an entry; 0 at the end of the list stops the loop.
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        AclEntry out;
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        ::acl_get_tag_type(entry, &tag);
        out.tag = tagOf(tag);
        // Only named entries carry a qualifier; libacl allocates it, and it is freed as soon as
        // its id is copied.
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void *qualifier = ::acl_get_qualifier(entry);
            if (qualifier) {
                out.id = tag == ACL_USER ? *static_cast<uid_t *>(qualifier)
                                         : *static_cast<gid_t *>(qualifier);
                ::acl_free(qualifier);
            }
        }
        acl_permset_t perms;
        if (::acl_get_permset(entry, &perms) == 0) {
            out.perms = (::acl_get_perm(perms, ACL_READ) == 1 ? 4u : 0u)
                | (::acl_get_perm(perms, ACL_WRITE) == 1 ? 2u : 0u)
                | (::acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1u : 0u);
        }
        entries.push_back(out);
    }
    ::acl_free(acl);
    return entries;
}

// Owner and access of a folder above the checked path: root's, and nobody else may write in it
// unless it is sticky (others may then add their own entries but not replace root's).
base::Status checkAncestor(const std::string &folder)
{
    auto descriptor = readDescriptor(folder);
    if (!descriptor)
        return base::fail(descriptor.error());
    // Ownership is checked here because the sticky case below returns before protectedDescriptor,
    // which would otherwise check it.
    if (descriptor->owner != 0)
        return base::fail("untrusted owner: " + folder);
    // A sticky folder passes on ownership alone, whatever its mode or access list grants.
    if (descriptor->mode & S_ISVTX)
        return {};
    // Folders above are always held to the shared rule, even when the path itself is checked as
    // private: others may read and search them but not write in them.
    return protectedDescriptor(*descriptor, false, folder);
}

} // namespace

std::string sidOf(std::uint32_t uid)
{
    return "uid:" + std::to_string(uid);
}

std::optional<std::uint32_t> parseSid(std::string_view sid)
{
    constexpr std::string_view kPrefix = "uid:";
    if (!sid.starts_with(kPrefix))
        return std::nullopt;
    sid.remove_prefix(kPrefix.size());
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), uid);
    // Refuses an empty number, signs and other non-digits, trailing text, values beyond 32 bits
    // (from_chars reports out of range), and leading zeros, so each uid has one spelling: "uid:01"
    // fails while "uid:0" passes.
    if (sid.empty() || ec != std::errc() || end != sid.data() + sid.size()
        || (sid.size() > 1 && sid.front() == '0'))
        return std::nullopt;
    return uid;
}

bool trustedSID(std::string_view sid)
{
    const auto uid = parseSid(sid);
    return uid && *uid == 0;
}

base::Result<SecurityDescriptor> readDescriptor(const std::string &path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return base::fail(base::Error::fileOperation("lstat", path, errno));
    SecurityDescriptor descriptor;
    descriptor.owner = st.st_uid;
    descriptor.group = st.st_gid;
    descriptor.mode = st.st_mode;
    // A link's own mode bits are used rather than reading an access list through it.
    if (S_ISLNK(st.st_mode)) {
        descriptor.acl = entriesFromMode(st.st_mode);
        return descriptor;
    }
    auto acl = readAcl(path);
    if (!acl) {
        const base::Error *cause = acl.error().cause();
        // File systems without access lists have only the mode bits.
        if (!cause || (cause->systemCode() != ENOTSUP && cause->systemCode() != ENODATA))
            return base::fail(acl.error());
        descriptor.acl = entriesFromMode(st.st_mode);
        return descriptor;
    }
    descriptor.acl = std::move(*acl);
    return descriptor;
}

base::Status protectedDescriptor(
    const SecurityDescriptor &descriptor, bool privateAccess, const std::string &name)
{
    // With root as owner, the UserObj entry needs no check below.
    if (descriptor.owner != 0)
        return base::fail("untrusted owner: " + name);
    // The mask bounds every named entry and the owning group: what it takes away nobody has,
    // like a deny entry.
    unsigned mask = 7;
    // The last Mask entry wins; without one, as in mode-bit lists, nothing is masked.
    for (const AclEntry &entry : descriptor.acl) {
        if (entry.tag == AclEntry::Tag::Mask)
            mask = entry.perms;
    }
    // Private refuses any bit, shared only the write bit: r-x for another group passes shared and
    // fails private.
    const auto excessive
        = [&](unsigned perms) { return privateAccess ? perms != 0 : (perms & kWrite) != 0; };
    for (const AclEntry &entry : descriptor.acl) {
        bool trusted = false;
        unsigned perms = entry.perms;
        switch (entry.tag) {
        case AclEntry::Tag::UserObj:
        case AclEntry::Tag::Mask:
            continue;
        // Example: u:65534:rw- under m::r-- leaves 6 & 4 = 4, read only, which passes shared and
        // fails private.
        case AclEntry::Tag::User:
            trusted = entry.id == 0;
            perms &= mask;
            break;
        // The owning group counts as root's when the file's group is 0; its bits are bounded by
        // the mask as well.
        case AclEntry::Tag::GroupObj:
            trusted = descriptor.group == 0;
            perms &= mask;
            break;
        case AclEntry::Tag::Group:
            trusted = entry.id == 0;
            perms &= mask;
            break;
        case AclEntry::Tag::Other:
            break;
        case AclEntry::Tag::Unknown:
            return base::fail("unsupported service DACL entry");
        }
        if (!trusted && excessive(perms))
            return base::fail("excessive permissions: " + name);
    }
    return {};
}

base::Status protectedPath(const std::string &path, bool privateAccess)
{
    namespace fs = std::filesystem;
    if (path.empty() || path.front() != '/')
        return base::fail("protected path must be absolute");
    // lexically_normal folds "." and ".." without touching the disk; the trailing slash it may
    // keep is stripped next, since lstat on "dir/" would resolve a link named dir and so hide it.
    fs::path clean = fs::path(path).lexically_normal();
    std::string cleanText = clean.string();
    while (cleanText.size() > 1 && cleanText.back() == '/')
        cleanText.pop_back();
    clean = cleanText;

    std::vector<std::string> above;
    // Walks from the path itself up to "/", whose parent is itself and ends the loop. Every
    // element is tested for a link before any descriptor is judged, so a link anywhere reports
    // that error first.
    for (fs::path element = clean;; element = element.parent_path()) {
        struct stat st
        {
        };
        if (::lstat(element.c_str(), &st) != 0)
            return base::fail(base::Error::fileOperation("lstat", element.string(), errno));
        if (S_ISLNK(st.st_mode))
            return base::fail("reparse points are not allowed in service paths");
        // Folders above are collected nearest first; the path itself is checked separately with
        // the requested strictness.
        if (element != clean)
            above.push_back(element.string());
        if (element == element.parent_path())
            break;
    }
    auto descriptor = readDescriptor(cleanText);
    if (!descriptor)
        return base::fail(descriptor.error());
    // Errors name the path as the caller gave it, not its normalized form.
    if (auto ok = protectedDescriptor(*descriptor, privateAccess, path); !ok)
        return ok;
    for (const std::string &folder : above) {
        if (auto ok = checkAncestor(folder); !ok)
            return ok;
    }
    return {};
}

base::Status preparePrivateDir(const std::string &folder)
{
    // Elevation is checked first, so an unelevated process gets that error even for a folder that
    // would pass.
    if (!platform::IsElevated())
        return base::fail("identity migration requires an elevated owner process");
    return protectedPath(folder, true);
}

} // namespace winagent
