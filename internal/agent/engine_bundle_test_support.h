#pragma once

// For the host agent's tests that start the testbed's host engine as the agent would: a copy of
// the engine bundle in a folder of the test's own.

#include "internal/agent/engine_pins.h"
#include "testbed/engine/engine_test_support.h"

#include <filesystem>
#include <string>

namespace agent {

// A private copy of the testbed's host engine bundle, laid out as a delivered one: the folder
// 0755, the executable 0755 and its companion files 0644. Returns the executable's path.
inline std::filesystem::path copyHostBundle(const std::filesystem::path &to)
{
    namespace fs = std::filesystem;
    fs::create_directories(to);
    fs::permissions(to, fs::perms(0755));
    for (const PinnedFile &file : PinnedHostBundle()) {
        const fs::path target = to / file.name;
        fs::copy_file(testbed::testing::EnginePath(std::string(file.name)), target);
        fs::permissions(
            target, file.name == PinnedHostBundle()[0].name ? fs::perms(0755) : fs::perms(0644));
    }
    return to / PinnedHostBundle()[0].name;
}

} // namespace agent
