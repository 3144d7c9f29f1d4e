/*
 * Implements ReadyEvent as a FIFO. Create makes the FIFO and keeps its read end open without
 * blocking. Wait polls that read end until one byte arrives. Set opens the write end without
 * blocking, checks who owns it, and writes one byte. The destructor removes the file, so a later
 * Create with the same name can succeed again.
 */
#include "internal/platform/ready_event.h"

#include "internal/base/fd_io.h"

#include "internal/platform/fd_wait.h"
#include "internal/platform/named_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

using base::Error;
using base::fail;
using base::UniqueFd;

base::Result<std::string> pathOf(const std::string &name)
{
    // These checks keep the path inside the folder. Example: "ready" becomes <folder>/ready.event.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return fail(Error::system(EINVAL, "event name"));
    auto folder = NamedLock::Folder();
    if (!folder)
        return fail(folder.error());
    return *folder + "/" + name + ".event";
}

} // namespace

ReadyEvent::~ReadyEvent()
{
    ::unlink(m_path.c_str());
}

base::Result<std::unique_ptr<ReadyEvent>> ReadyEvent::Create(const std::string &name)
{
    auto path = pathOf(name);
    if (!path)
        return fail(path.error());
    // mkfifo fails with EEXIST when the file exists, so only one creator can hold a name.
    if (::mkfifo(path->c_str(), 0600) != 0)
        return fail(Error::fileOperation("create event", *path, errno));
    // Read end open without waiting for a writer; no hang-up is reported before a writer came.
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        ::unlink(path->c_str());
        return fail(Error::fileOperation("open event", *path, error));
    }
    return std::unique_ptr<ReadyEvent>(new ReadyEvent(*path, std::move(fd)));
}

bool ReadyEvent::Wait(std::chrono::milliseconds limit)
{
    // The deadline is fixed once, so retrying after EAGAIN never stretches the total wait past
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ready = WaitForEvents(m_fd.get(), POLLIN, deadline);
        if (!ready || !*ready)
            return false;
        char byte = 0;
        const ssize_t n = base::ReadRetrying(m_fd.get(), &byte, 1);
        if (n == 1)
            return true;
        // EAGAIN means the fd looked readable but held no byte yet, so the code polls again.
        if (n < 0 && errno == EAGAIN)
            continue;
        return false; // a writer came and went without setting it
    }
}

base::Status ReadyEvent::Set(const std::string &name)
{
    auto path = pathOf(name);
    if (!path)
        return fail(path.error());
    // Opening a write end without blocking fails with ENXIO when no reader holds the FIFO.
    // O_NOFOLLOW refuses a symlink placed at the path.
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return fail(Error::fileOperation("open event", *path, errno));
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
        return fail(Error::fileOperation("stat event", *path, errno));
    // The check is made on the opened descriptor, so it applies to the very file that is written.
    if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
        return fail(Error::fileOperation("open event", *path, EACCES));
    const char byte = 1;
    if (::write(fd.get(), &byte, 1) != 1)
        return fail(Error::fileOperation("set event", *path, errno));
    return {};
}

} // namespace platform
