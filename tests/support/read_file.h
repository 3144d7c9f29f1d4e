#pragma once

// The whole content of a file for a test's checks; a missing or unreadable file reads as empty.
// Header-only, so a package's unit tests can use it without linking the test support library.

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace testsupport {

inline std::string ReadWholeFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure &) {
        // The stream throws on a failed read(2) whatever its exception mask says: a /proc file
        // of a process that ends between the open and the read fails with ESRCH.
        return {};
    }
}

} // namespace testsupport
