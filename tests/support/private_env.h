#pragma once

// Private folders for process tests, so that every program under test has its own home,
// XDG folders and stand-in root, and nothing leaks between tests or into the real home.

#include <map>
#include <string>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempFolder
{
public:
    explicit TempFolder(const std::string &prefix = "halcyra-test-");
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return m_path; }
    // Creates the subfolder (and its parents) if needed and returns its path.
    std::string sub(const std::string &name) const;

private:
    std::string m_path;
};

// Environment for one program: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR (0700) and
// HALCYRA_TEST_ROOT, each a folder below root (created here), HALCYRA_TEST_IDENTITY, and
// HALCYRA_TEST_DISCOVERY_PORT=0.
std::map<std::string, std::string> PrivateEnvironment(
    const std::string &root, const std::string &identity = "user");

} // namespace testsupport
