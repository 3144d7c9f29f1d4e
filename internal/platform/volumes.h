#pragma once

// Mounted volumes a user would browse: the stand-in for the other drives of a computer. Pseudo
// file systems (proc, sysfs, tmpfs, cgroups, ...) and the system's own mounts (under /proc, /sys,
// /dev, /run, /boot, ...) are left out; removable media under /run/media and /media stay.
// Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Volumes
{
public:
    virtual ~Volumes() = default;
    // Mount points in the order of the mount table, each once; empty when it cannot be read.
    virtual std::vector<std::string> mountedVolumes() const = 0;
};

Volumes &SystemVolumes();

struct MountEntry
{
    std::string mountPoint;
    std::string fsType;
};

// Parses /proc/self/mountinfo text (octal escapes in mount points decoded); malformed lines are
// skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount points of entries a user would browse, in order, each once.
std::vector<std::string> UserVolumes(const std::vector<MountEntry> &entries);

class FakeVolumes : public Volumes
{
public:
    std::vector<std::string> mountedVolumes() const override { return volumes; }
    std::vector<std::string> volumes;
};

} // namespace platform
