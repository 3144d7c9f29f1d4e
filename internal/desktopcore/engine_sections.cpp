#include "internal/desktopcore/engine_sections.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace desktopcore {

int RemoveEngineSections(pid_t engine, const std::string &folder)
{
    if (engine <= 0)
        return 0;
    // The process id is followed by "_", so the sections of process 12 never match those of 123.
    const std::string prefix = "brisko_video_" + std::to_string(engine) + "_";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    // Names first, removal after: a directory changed while it is read may skip entries.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > prefix.size() && name.starts_with(prefix))
            names.emplace_back(name);
    }
    int removed = 0;
    for (const std::string &name : names) {
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace desktopcore
