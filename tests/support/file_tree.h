#pragma once

// Every file below a folder with its bytes and mode, so that a test can tell that a tree is
// exactly as it was. Header-only, like read_file.h.

#include "tests/support/read_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

struct FileFacts
{
    std::string bytes;
    mode_t mode = 0;
    bool operator==(const FileFacts &) const = default;
};

// Relative path -> facts of every file (not folder) below folder; links are not followed.
inline std::map<std::string, FileFacts> TreeOf(const std::string &folder)
{
    std::map<std::string, FileFacts> tree;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_directory())
            continue;
        struct stat st
        {
        };
        ::lstat(entry.path().c_str(), &st);
        tree[entry.path().lexically_relative(folder).string()]
            = {ReadWholeFile(entry.path()), st.st_mode & 07777};
    }
    return tree;
}

} // namespace testsupport
