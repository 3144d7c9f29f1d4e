/*
 * Resolves the folders from the environment on each call. XDG variables count only when absolute.
 * HOME falls back to a replaceable password-database lookup and then to "/". System folders are
 * fixed paths, which testing builds can relocate under a root named by an environment variable.
 */
#include "internal/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string trimTrailingSlashes(std::string path)
{
    // Stops at one character, so "/" or "///" becomes "/" rather than an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The XDG rules ignore empty and relative values.
std::string absoluteEnv(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return trimTrailingSlashes(value);
}

std::string passwordDatabaseHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the limit is indeterminate, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir)
        return found->pw_dir;
    return {};
}

HomeLookup g_homeLookup = passwordDatabaseHome;

std::string homeDir()
{
    if (auto home = absoluteEnv("HOME"); !home.empty())
        return home;
    const std::string home = g_homeLookup();
    if (!home.empty() && home[0] == '/')
        return trimTrailingSlashes(home);
    // With no usable home, user folders land under the root, so configHome() gives "/.config".
    return "/";
}

} // namespace

void setHomeLookup(HomeLookup lookup)
{
    // nullptr restores the default lookup, so g_homeLookup is never null when homeDir() calls it.
    g_homeLookup = lookup ? lookup : passwordDatabaseHome;
}

namespace {

std::string underHome(const char *relative)
{
    std::string home = homeDir();
    // Avoids a doubled slash when home is the root: "/" plus ".config" gives "/.config".
    if (home != "/")
        home += '/';
    return home + relative;
}

// Machine-wide folders. Testing builds can move "/" to a private folder so that tests neither
// need root nor touch the real system folders.
std::string systemPath(const char *path)
{
#ifdef HALCYRA_TESTING
    if (const char *root = std::getenv("HALCYRA_TEST_ROOT"); root && root[0] != '\0') {
        std::string base = root;
        // Trailing slashes are removed, so "/t/top/" plus "/run" gives "/t/top/run". A root made
        // only of slashes becomes empty, which gives the plain system path.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base + path;
    }
#endif
    return path;
}

} // namespace

std::string configHome()
{
    if (auto dir = absoluteEnv("XDG_CONFIG_HOME"); !dir.empty())
        return dir;
    return underHome(".config");
}

std::string dataHome()
{
    if (auto dir = absoluteEnv("XDG_DATA_HOME"); !dir.empty())
        return dir;
    return underHome(".local/share");
}

std::string userRuntimeDir()
{
    if (auto dir = absoluteEnv("XDG_RUNTIME_DIR"); !dir.empty())
        return dir;
    return tempDir();
}

std::string tempDir()
{
    if (auto dir = absoluteEnv("TMPDIR"); !dir.empty())
        return dir;
    return "/tmp";
}

std::string systemRunDir()
{
    return systemPath("/run");
}

std::string systemStateDir()
{
    return systemPath("/var/lib");
}

std::string systemConfigDir()
{
    return systemPath("/etc");
}

std::string programFilesDir()
{
    return systemPath("/opt");
}

std::string testTlsRootsFile()
{
#ifdef HALCYRA_TESTING
    if (const char *file = std::getenv("HALCYRA_TEST_TLS_ROOTS"); file && file[0] != '\0')
        return file;
#endif
    return {};
}

} // namespace platform
