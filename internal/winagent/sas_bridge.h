#pragma once

// The secure attention bridge: the engine's requests for the sequence reach the supervisor as
// one pending request at most; a request that arrives while one is pending is dropped. The
// bridge made here has no watcher yet, so it never signals until the service's self-update
// work brings one.
//
// Threads: offer may be called from any thread; fd and take by the supervisor's thread.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <memory>

namespace winagent {

class SasBridge
{
public:
    SasBridge();

    // Readable while a request is pending, for the supervisor's event loop.
    int fd() const { return m_fd.get(); }
    // Leaves a request unless one is already pending.
    void offer();
    // Takes the pending request; false when there was none.
    bool take();

private:
    base::UniqueFd m_fd;
};

// Errors: the system's when the channel cannot be made.
base::Result<std::unique_ptr<SasBridge>> newSASBridge();

} // namespace winagent
