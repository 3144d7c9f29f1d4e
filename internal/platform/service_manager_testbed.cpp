/*
 * Implements ServiceManager by sending each operation as one JSON request to a manager listening
 * on a Unix SOCK_SEQPACKET socket, then reading one JSON reply. Each public method builds an
 * object with an "op" field and its arguments and passes it to call. It then either reads fields
 * out of the reply or, through done, keeps only success or the error. call opens a fresh
 * connection for every request, so the socket path is the only state shared between calls. A reply
 * whose "error" field is non-empty becomes a failure before any method looks at it.
 */
#include "internal/base/json.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/service_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;

// The testbed manager's protocol: one JSON request and one JSON reply per connection.
class TestbedManager final : public ServiceManager
{
public:
    explicit TestbedManager(std::string socketPath)
        : m_socket(std::move(socketPath))
    { }

    base::Result<bool> exists(const std::string &unit) override
    {
        auto reply = call({{"op", "exists"}, {"unit", unit}});
        if (!reply)
            return base::fail(reply.error());
        // A reply without an "exists" field counts as false.
        return reply->value("exists", false);
    }

    base::Result<ServiceStatus> status(const std::string &unit) override
    {
        auto reply = call({{"op", "status"}, {"unit", unit}});
        if (!reply)
            return base::fail(reply.error());
        ServiceStatus status;
        status.running = reply->value("running", false);
        status.stopping = reply->value("stopping", false);
        // The exit code arrives as a JSON number, is read as a double and is truncated to int; a
        // missing field gives 0.
        status.lastExitCode = static_cast<int>(reply->value("exit_code", 0.0));
        return status;
    }

    base::Status start(const std::string &unit) override
    {
        return done(call({{"op", "start"}, {"unit", unit}}));
    }

    base::Status stop(const std::string &unit) override
    {
        // The unit's own stop time-out bounds the wait; this only guards against a hung manager.
        return done(call({{"op", "stop"}, {"unit", unit}}, 120s));
    }

    base::Status requestStop(const std::string &unit) override
    {
        return done(call({{"op", "request-stop"}, {"unit", unit}}));
    }

    base::Result<StartType> startType(const std::string &unit) override
    {
        auto reply = call({{"op", "start-type"}, {"unit", unit}});
        if (!reply)
            return base::fail(reply.error());
        // A reply without "automatic" reads as OnDemand.
        return reply->value("automatic", false) ? StartType::Automatic : StartType::OnDemand;
    }

    base::Status setStartType(const std::string &unit, StartType type) override
    {
        return done(call({{"op", "set-start-type"}, {"unit", unit},
            {"automatic", type == StartType::Automatic}}));
    }

    base::Status grantOwner(const std::string &unit, std::uint32_t uid, unsigned rights) override
    {
        // Any bit outside kOwnerRights fails before the manager is contacted. The request carries
        // only the unit and the uid, not the rights bits.
        if ((rights & ~kOwnerRights) != 0)
            return base::fail("unsupported service rights");
        return done(call({{"op", "grant-owner"}, {"unit", unit}, {"uid", uid}}));
    }

    base::Result<std::string> runDetached(const std::vector<std::string> &argv,
        const std::map<std::string, std::string> &env) override
    {
        auto reply = call({{"op", "run-detached"}, {"argv", argv}, {"env", env}});
        if (!reply)
            return base::fail(reply.error());
        // A reply without "id" yields an empty id rather than an error.
        return reply->value("id", "");
    }

    base::Result<int> waitDetached(
        const std::string &id, std::chrono::milliseconds timeout) override
    {
        // The caller's timeout becomes the poll limit in call, so a wait that outlasts it fails
        // with DeadlineExceeded.
        auto reply = call({{"op", "wait-detached"}, {"id", id}}, timeout);
        if (!reply)
            return base::fail(reply.error());
        return static_cast<int>(reply->value("exit_code", 0.0));
    }

private:
    // Discards the reply body and keeps only success or the error.
    static base::Status done(base::Result<Json> reply)
    {
        if (!reply)
            return base::fail(reply.error());
        return {};
    }

    // The steps run in order: connect, send the whole request as one packet, wait up to timeout
    // for a reply, then receive one packet. The default of 10s is 10000 ms for poll.
    base::Result<Json> call(const Json &request, std::chrono::milliseconds timeout = 10s)
    {
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address is zero-filled, so copying size bytes leaves a terminating NUL only while
        // the path is shorter than sun_path.
        if (m_socket.size() >= sizeof address.sun_path)
            return base::fail("service manager unavailable");
        std::memcpy(address.sun_path, m_socket.data(), m_socket.size());
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return base::fail(
                base::Error::wrap("service manager unavailable", base::Error::system(errno)));
        const std::string text = base::json::Encode(request);
        // SEQPACKET keeps the request as one record. MSG_NOSIGNAL turns a closed peer into EPIPE
        // instead of SIGPIPE, and a short send counts as failure.
        if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL)
            != static_cast<ssize_t>(text.size()))
            return base::fail(
                base::Error::wrap("service manager unavailable", base::Error::system(errno)));
        pollfd p {fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0)
            return base::fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded));
        // Allocates 1 << 20 = 1048576 bytes; one recv on a SEQPACKET socket returns at most one
        // whole packet.
        std::string buffer(1 << 20, '\0');
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        // Zero means the manager closed without replying.
        if (n <= 0)
            return base::fail("service manager closed the connection");
        buffer.resize(static_cast<std::size_t>(n));
        auto reply = base::json::ParseObject(buffer);
        if (!reply)
            return base::fail(reply.error());
        // A reply with an empty or absent "error" field is a success and is returned whole.
        const std::string error = reply->value("error", "");
        if (!error.empty())
            return base::fail(error);
        return reply;
    }

    std::string m_socket;
};

} // namespace

std::unique_ptr<ServiceManager> TestbedServiceManager(const std::string &socketPath)
{
    // Nothing connects here; a bad path first shows up as "service manager unavailable" on the
    // first call.
    return std::make_unique<TestbedManager>(socketPath);
}

} // namespace platform
