/*
 * Gives process tests throwaway folders: TempFolder makes a unique folder and removes it whole,
 * and PrivateEnvironment turns one root into the HOME, XDG and testing variables of a program.
 */
#include "tests/support/private_env.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempFolder::sub(const std::string &name) const
{
    const std::filesystem::path p = std::filesystem::path(m_path) / name;
    std::filesystem::create_directories(p);
    return p.string();
}

std::map<std::string, std::string> PrivateEnvironment(
    const std::string &root, const std::string &identity)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> env;
    const auto folder = [&](const char *name) {
        const fs::path p = fs::path(root) / name;
        fs::create_directories(p);
        // Replace sets exactly 0700, also for a folder that already existed with other bits.
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        return p.string();
    };
    env["HOME"] = folder("home");
    env["XDG_CONFIG_HOME"] = folder("config");
    env["XDG_DATA_HOME"] = folder("data");
    env["XDG_RUNTIME_DIR"] = folder("runtime");
    env["HALCYRA_TEST_ROOT"] = folder("root");
    env["HALCYRA_TEST_IDENTITY"] = identity;
    // A portable host's discovery endpoint takes a free port, so tests never compete for 47321.
    env["HALCYRA_TEST_DISCOVERY_PORT"] = "0";
    return env;
}

} // namespace testsupport
