#pragma once

// File names in a folder held so that no process can write a file under them, for as long as
// they are held; a program we start then cannot write its own log files there. Releasing
// removes them again.
//
// On Linux each name becomes an empty-looking folder of mode 0 with one entry inside: opening
// it for writing fails for everyone (root included, with EISDIR), a file cannot be renamed over
// it, and a process of an ordinary user cannot remove it. Anything at a name before (a file, a
// link, an empty folder) is replaced; the target of a link is left alone.
//
// Not thread-safe; one owner.

#include "internal/base/result.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class BlockedFiles
{
public:
    // names are plain file names. On failure nothing stays blocked.
    static base::Result<std::unique_ptr<BlockedFiles>> Block(
        const std::string &folder, const std::vector<std::string> &names);

    ~BlockedFiles();
    BlockedFiles(const BlockedFiles &) = delete;
    BlockedFiles &operator=(const BlockedFiles &) = delete;

    // Removes the names; later calls do nothing.
    void release();

private:
    struct Held
    {
        std::string name;
        int fd = -1; // O_PATH, to know it is still ours at release
        dev_t device = 0;
        ino_t inode = 0;
    };
    BlockedFiles() = default;

    int m_folder = -1;
    std::vector<Held> m_held;
};

} // namespace platform
