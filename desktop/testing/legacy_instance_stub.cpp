// Stands in for an older HalcyraRemote that does not speak the replacement protocol: started
// normally it connects to the running instance's socket ($LEGACY_SOCKET), closes the
// connection without a byte and waits to be stopped; started again after the hand-over (with
// --show-after-update) it writes its arguments to $LEGACY_MARKER and ends.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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
        std::ofstream(std::string(marker) + ".next") << line;
        return std::rename((std::string(marker) + ".next").c_str(), marker) == 0 ? 0 : 3;
    }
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
