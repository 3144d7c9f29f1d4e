/*
 * Linux offers no secure attention facility, so the injector's available() always fails and send()
 * returns that same failure. requestSecureAttention is the client side: it sends one unconnected
 * datagram to the service's Unix socket and does not wait for any reply.
 */
#include "internal/platform/sas_injector.h"

#include "internal/base/unique_fd.h"
#include "internal/platform/folders.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

class LinuxSasInjector : public SasInjector
{
public:
    base::Status available() override
    {
        return base::fail("secure attention sequence is not supported on this system");
    }
    // Never sends anything; it only repeats the "not supported" error.
    base::Status send(std::int64_t) override { return available(); }
};

} // namespace

SasInjector &SystemSasInjector()
{
    // One instance per process, created on first use.
    static LinuxSasInjector injector;
    return injector;
}

std::string sasRequestSocketPath()
{
    return systemRunDir() + "/TovrinAgent/sas";
}

base::Status requestSecureAttention(const std::string &path)
{
    const std::string target = path.empty() ? sasRequestSocketPath() : path;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as the field is refused with
    // ENAMETOOLONG.
    if (target.size() >= sizeof address.sun_path)
        return base::fail(base::Error::fileOperation("connect", target, ENAMETOOLONG));
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return base::fail(base::Error::system(errno, "socket"));
    const char request = 1;
    // MSG_NOSIGNAL stops a failed send from raising SIGPIPE. The byte's value means nothing, since
    // the receiver ignores it.
    if (::sendto(fd.get(), &request, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
            sizeof address)
        != 1)
        return base::fail(base::Error::fileOperation("send", target, errno));
    return {};
}

} // namespace platform
