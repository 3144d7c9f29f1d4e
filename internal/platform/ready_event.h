#pragma once

// A one-shot named event of one user, standing in for the session's named events: a FIFO made
// exclusively (0600) in the user's private folder (NamedLock::Folder). The creator waits for
// it; another process of the user sets it by name. The file goes with the creator's object.
//
// Threads: an event object belongs to one thread; Set may run anywhere.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <chrono>
#include <memory>
#include <string>

namespace platform {

class ReadyEvent
{
public:
    ~ReadyEvent();
    ReadyEvent(const ReadyEvent &) = delete;
    ReadyEvent &operator=(const ReadyEvent &) = delete;

    // Fails when an event of that name exists already (EEXIST).
    static base::Result<std::unique_ptr<ReadyEvent>> Create(const std::string &name);
    // True when the event was set within the limit.
    bool Wait(std::chrono::milliseconds limit);
    // Sets an existing event of this user. Fails (ENOENT, ENXIO, EACCES) when there is no such
    // event, nobody waits on it, or it is not one of ours.
    static base::Status Set(const std::string &name);

private:
    ReadyEvent(std::string path, base::UniqueFd fd)
        : m_path(std::move(path))
        , m_fd(std::move(fd))
    { }
    std::string m_path;
    base::UniqueFd m_fd;
};

} // namespace platform
