// halcyra-testbed-desktop: stands in for the desktop application in the launcher's tests.
//
// Appends one line per start to the file HALCYRA_TEST_DESKTOP_RECORD names: the uid, the working
// folder and the arguments, tab-separated, then the environment's HOME. With
// HALCYRA_TEST_DESKTOP_LEASE it holds the owner-UI lease file of that path (shared) until it
// ends; it exits with HALCYRA_TEST_DESKTOP_EXIT (default 0) after HALCYRA_TEST_DESKTOP_HOLD_MS.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    const auto env = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    const std::string record = env("HALCYRA_TEST_DESKTOP_RECORD");
    if (!record.empty()) {
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        std::ofstream out(record, std::ios::app);
        out << ::getuid() << '\t' << cwd;
        for (int i = 1; i < argc; ++i)
            out << '\t' << argv[i];
        out << "\tHOME=" << env("HOME") << '\n';
    }
    int lease = -1;
    const std::string leasePath = env("HALCYRA_TEST_DESKTOP_LEASE");
    if (!leasePath.empty()) {
        lease = ::open(leasePath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lease < 0 || ::flock(lease, LOCK_SH) != 0)
            return 70;
    }
    const std::string hold = env("HALCYRA_TEST_DESKTOP_HOLD_MS");
    if (!hold.empty())
        ::poll(nullptr, 0, std::atoi(hold.c_str()));
    const std::string code = env("HALCYRA_TEST_DESKTOP_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
