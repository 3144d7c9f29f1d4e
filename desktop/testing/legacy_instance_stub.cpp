// Stands in for an older HalcyraRemote that does not speak the replacement protocol: started
// normally it connects to the running instance's socket ($LEGACY_SOCKET), closes the
// connection without a byte and waits to be stopped; started again after the hand-over (with
// --show-after-update) it writes its arguments to $LEGACY_MARKER and ends. With
// LEGACY_MODE=primary it plays a running build that does not understand "swap": it holds the
// instance lock ($LEGACY_LOCK), listens on the instance socket and reads and ignores every
// message until it is stopped.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int runAsPrimary()
{
    const char *lockPath = std::getenv("LEGACY_LOCK");
    const char *path = std::getenv("LEGACY_SOCKET");
    if (!lockPath || !path || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return 2;
    const int lock = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
        return 5;
    ::unlink(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(listener, 8) != 0)
        return 6;
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        char buffer[16];
        while (::read(client, buffer, sizeof(buffer)) > 0) { }
        ::close(client);
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool relaunched = false;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--show-after-update") == 0)
            relaunched = true;
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    if (relaunched) {
        const char *marker = std::getenv("LEGACY_MARKER");
        if (!marker)
            return 2;
        // The working folder tells which build was started.
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof(cwd) - 1))
            return 4;
        std::ofstream(std::string(marker) + ".next") << line << "\n" << cwd;
        return std::rename((std::string(marker) + ".next").c_str(), marker) == 0 ? 0 : 3;
    }
    const char *mode = std::getenv("LEGACY_MODE");
    if (mode && std::strcmp(mode, "primary") == 0)
        return runAsPrimary();
    const char *path = std::getenv("LEGACY_SOCKET");
    if (!path || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return 4;
    ::close(fd);
    ::pause();
    return 0;
}
