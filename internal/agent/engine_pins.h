#pragma once

// The native host engine files this build accepts, each with its SHA-256 digest. Testing
// builds pin the testbed's engine; release builds take the digests from build settings, as
// delivered with the engine release they ship with.

#include <span>
#include <string_view>

namespace agent {

struct PinnedFile
{
    std::string_view name;
    std::string_view sha256; // 64 lower-case hexadecimal digits
};

// The executable first, then its companion files.
std::span<const PinnedFile> PinnedHostBundle();

} // namespace agent
