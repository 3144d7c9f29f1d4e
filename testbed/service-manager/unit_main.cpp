// halcyra-testbed-unit: a service for the testbed's manager to run.
//
//   halcyra-testbed-unit [--exit-code N] [--exit-now] [--leave-child] [--detach <id file>]
//
// Reports ready, writes one journal entry, and on SIGTERM reports stopping and exits with N.
// --exit-now exits with N at once; --leave-child leaves a child behind that ignores SIGTERM;
// --detach runs /bin/sleep outside the unit through the manager and writes its id to the file.

#include "internal/platform/service_host.h"
#include "internal/platform/service_manager.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void journal(const std::string &text)
{
    const char *manager = std::getenv("HALCYRA_TEST_SERVICE_MANAGER");
    if (!manager)
        return;
    const std::string path = std::filesystem::path(manager).parent_path().string() + "/journal";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)!::sendto(
        fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int code = 0;
    bool exitNow = false;
    bool leaveChild = false;
    std::string detachFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exit-code" && i + 1 < argc)
            code = std::atoi(argv[++i]);
        else if (arg == "--exit-now")
            exitNow = true;
        else if (arg == "--leave-child")
            leaveChild = true;
        else if (arg == "--detach" && i + 1 < argc)
            detachFile = argv[++i];
        else
            return 2;
    }
    if (exitNow)
        return code;
    if (leaveChild && ::fork() == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    if (!detachFile.empty()) {
        auto id = platform::SystemServiceManager().runDetached({"/bin/sleep", "60"}, {});
        std::ofstream(detachFile) << (id ? *id : "failed: " + id.error().text());
    }
    auto watch = platform::ServiceHost::watchStop([&] {
        (void)platform::ServiceHost::notifyStopping();
        app.exit(code);
    });
    if (!watch)
        return 3;
    const char *invocation = std::getenv("INVOCATION_ID");
    journal(std::string("MESSAGE=unit started\nEVENT_ID=1001\nINVOCATION=")
        + (invocation ? invocation : "") + "\n");
    (void)platform::ServiceHost::notifyReady();
    return app.exec();
}
