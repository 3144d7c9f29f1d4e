/*
 * Launches the installation's desktop application for an ordinary user and waits for it to end.
 * RunUI refuses a system identity, checks that the application exists and that the program folder,
 * the desktop folder, the application, its core file and the configuration all pass protectedPath,
 * then reads and validates the configured server. runUnifiedDesktop then starts the application as
 * a session job with this process's whole environment and turns its exit code into a status.
 */
#include "internal/winagent/owner_ui.h"

#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/platform/identity.h"
#include "internal/platform/job_process.h"
#include "internal/winagent/config.h"
#include "internal/winagent/protected_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char **environ;

namespace winagent {
namespace {

base::Result<std::string> readServer(const std::string &path)
{
    // O_NOFOLLOW refuses a symbolic link as the last path part; every failure in this function
    // reports the same text.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return base::fail("invalid desktop server configuration");
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops once the text passes kMaxConfigBytes, so an oversized file is read at most one
    // buffer past the limit and then refused.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxConfigBytes)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0 || text.size() > kMaxConfigBytes)
        return base::fail("invalid desktop server configuration");
    base::json::Document doc;
    std::string server;
    base::json::RecordReader reader;
    reader.field("server", server);
    if (!doc.parse(text) || !reader.read(doc.root()))
        return base::fail("invalid desktop server configuration");
    return server;
}

} // namespace

std::string ownProgramDir()
{
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Empty when the link cannot be read.
    return ec ? std::string() : path.parent_path().string();
}

base::Status RunUI(bool background, const std::string &programDir, platform::Identity &process)
{
    if (process.isSystem())
        return base::fail("owner UI must run as an ordinary user");
    const std::string desktop = programDir + "/desktop";
    const std::string application = desktop + "/HalcyraRemote";
    struct stat st
    {
    };
    // A missing application has its own message; any other stat failure reports the errno.
    if (::stat(application.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return base::fail("unified desktop is missing; repair the application installation");
        return base::fail(base::Error::fileOperation("stat", application, errno));
    }
    const std::string config = programDir + "/" + kConfigFileName;
    // Checks run before the configuration is read, so a changeable file is refused before its
    // contents are used.
    for (const std::string &path :
        {programDir, desktop, application, desktop + "/halcyra-core", config}) {
        if (auto ok = protectedPath(path, false); !ok)
            return ok;
    }
    auto server = readServer(config);
    if (!server)
        return base::fail(server.error());
    if (auto ok = base::ValidateServer(*server); !ok)
        return ok;
    return runUnifiedDesktop(background, application, *server);
}

base::Status runUnifiedDesktop(
    bool background, const std::string &application, const std::string &server)
{
    platform::JobSpec spec;
    spec.program = application;
    spec.args = {"--server", server, background ? "--background" : "--show-after-update"};
    for (char **entry = environ; entry && *entry; ++entry)
        spec.environment.emplace_back(*entry);
    spec.workingDir = std::filesystem::path(application).parent_path().string();
    auto job = platform::JobProcess::Start(spec, platform::JobKind::Session);
    if (!job)
        return base::fail(job.error());
    pollfd p {(*job)->exitFd(), POLLIN, 0};
    // Blocks without a timeout until the exit descriptor is readable, retrying only when a signal
    // interrupts poll.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) { }
    const std::optional<int> code = (*job)->exitCode();
    if (code == 0)
        return {};
    // An exit code that is not available is reported as -1.
    return base::fail(
        "desktop application exited with status " + std::to_string(code.value_or(-1)));
}

} // namespace winagent
