/*
 * Lists browsable mounts by reading /proc/self/mountinfo and taking each line's mount point and
 * file system type. It then drops pseudo file systems, system folders, the root and repeats. The
 * parser and the filter are free functions that the Linux implementation only chains, so both can
 * be tested directly on text and entries.
 */
#include "internal/platform/volumes.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr std::array kPseudoTypes = {"autofs", "binfmt_misc", "bpf", "cgroup", "cgroup2",
    "configfs", "debugfs", "devpts", "devtmpfs", "efivarfs", "fusectl", "fuse.gvfsd-fuse",
    "fuse.portal", "hugetlbfs", "mqueue", "nsfs", "overlay", "proc", "pstore", "ramfs",
    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs", "tmpfs", "tracefs", "nfsd"};

constexpr std::array kSystemFolders = {"/proc", "/sys", "/dev", "/run", "/boot", "/efi", "/snap",
    "/var/snap", "/var/lib", "/tmp", "/var/tmp", "/usr", "/etc"};

// Matches whole path components: "/run" and "/run/lock" are under "/run", but "/running" is not.
bool under(std::string_view path, std::string_view folder)
{
    return path == folder
        || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool pseudo(std::string_view type)
{
    return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end();
}

bool systemMount(std::string_view mountPoint)
{
    // Checked before the system folders because /run itself is one of them.
    if (under(mountPoint, "/run/media"))
        return false;
    for (const char *folder : kSystemFolders) {
        if (under(mountPoint, folder))
            return true;
    }
    return false;
}

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view text)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs three octal digits after the backslash; anything else, such as a backslash at the
        // very end, is copied unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2])
            && octal(text[i + 3])) {
            // Example: \040 gives (0<<6)|(4<<3)|0 = 32, a space.
            out += static_cast<char>(
                ((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

class LinuxVolumes final : public Volumes
{
public:
    std::vector<std::string> mountedVolumes() const override
    {
        std::ifstream in("/proc/self/mountinfo");
        if (!in)
            return {};
        std::stringstream text;
        text << in.rdbuf();
        return UserVolumes(ParseMountInfo(text.str()));
    }
};

} // namespace

Volumes &SystemVolumes()
{
    // One instance per process, created on first use; it holds no state.
    static LinuxVolumes volumes;
    return volumes;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text)
{
    std::vector<MountEntry> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (pos < line.size()) {
            const std::size_t space = line.find(' ', pos);
            const std::size_t stop = space == std::string_view::npos ? line.size() : space;
            // Runs of spaces produce no empty fields.
            if (stop > pos)
                fields.push_back(line.substr(pos, stop - pos));
            pos = stop + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Six fixed fields must come before the separator and a type after it; "garbage line", for
        // example, has only two fields and is skipped.
        if (fields.size() < 6 || dash == fields.end() || dash + 1 == fields.end()
            || dash - fields.begin() < 6)
            continue;
        out.push_back(MountEntry {unescape(fields[4]), std::string(*(dash + 1))});
    }
    return out;
}

std::vector<std::string> UserVolumes(const std::vector<MountEntry> &entries)
{
    std::vector<std::string> out;
    for (const MountEntry &e : entries) {
        // Skips the root and any mount point that is not absolute.
        if (e.mountPoint.empty() || e.mountPoint.front() != '/' || e.mountPoint == "/")
            continue;
        if (pseudo(e.fsType) || systemMount(e.mountPoint))
            continue;
        // A linear search keeps the first occurrence, in table order.
        if (std::find(out.begin(), out.end(), e.mountPoint) == out.end())
            out.push_back(e.mountPoint);
    }
    return out;
}

} // namespace platform
