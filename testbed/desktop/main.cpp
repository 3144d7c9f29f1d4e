// halcyra-testbed-desktop: stands in for the desktop application in the launcher's tests.
//
// Appends one line per start to the file HALCYRA_TEST_DESKTOP_RECORD names: the uid, the working
// folder and the arguments, tab-separated, then the environment's HOME. With
// HALCYRA_TEST_DESKTOP_LEASE (a session id) it holds that session's owner-UI lease in
// XDG_RUNTIME_DIR until it ends; it exits with HALCYRA_TEST_DESKTOP_EXIT (default 0) after
// HALCYRA_TEST_DESKTOP_HOLD_MS.

#include "internal/platform/owner_ui_lease.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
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
    std::unique_ptr<platform::OwnerUILease> lease;
    const std::string session = env("HALCYRA_TEST_DESKTOP_LEASE");
    if (!session.empty()) {
        auto held
            = platform::OwnerUILease::Hold(env("XDG_RUNTIME_DIR"), std::atoll(session.c_str()));
        if (!held)
            return 70;
        lease = std::move(*held);
    }
    const std::string hold = env("HALCYRA_TEST_DESKTOP_HOLD_MS");
    if (!hold.empty())
        ::poll(nullptr, 0, std::atoi(hold.c_str()));
    const std::string code = env("HALCYRA_TEST_DESKTOP_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
