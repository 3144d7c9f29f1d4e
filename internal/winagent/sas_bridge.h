#pragma once

// The secure attention bridge: a host engine's requests for the sequence reach the supervisor
// as one pending request at most; a request that arrives while one is pending is dropped.
//
// The requests come as datagrams on the service's socket (platform::sasRequestSocketPath(), root's
// with mode 0600, so only root can send; a datagram from anyone else is dropped as well). A
// watcher thread waits on it in slices of 200 ms, takes every datagram waiting at each wake and
// offers one request.
//
// Threads: offer may be called from any thread; fd and take by the supervisor's thread; close
// (also run by the destructor) by the owner, once the supervisor no longer takes.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/identity.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace winagent {

inline constexpr std::chrono::milliseconds kSasWaitSlice {200};

class SasBridge
{
public:
    // The channel alone, without a socket or watcher.
    SasBridge();
    ~SasBridge();
    SasBridge(const SasBridge &) = delete;
    SasBridge &operator=(const SasBridge &) = delete;

    // Readable while a request is pending, for the supervisor's event loop.
    int fd() const { return m_fd.get(); }
    // Leaves a request unless one is already pending.
    void offer();
    // Takes the pending request; false when there was none.
    bool take();
    // Stops the watcher, waits for it and removes the socket; later calls do nothing.
    void close();
    // False once the watcher has ended (closed, or its wait failed).
    bool watching() const { return m_watching.load(); }

private:
    friend base::Result<std::unique_ptr<SasBridge>> newSASBridge(
        const platform::Identity &, const std::string &);
    void watch();
    // Takes every datagram waiting; whether one of them came from root.
    bool drain();

    base::UniqueFd m_fd;
    base::UniqueFd m_socket;
    base::UniqueFd m_stop;
    std::string m_path;
    std::thread m_watcher;
    std::atomic<bool> m_watching {false};
    bool m_closed = false;
};

// Only a root process outside every console session (the service) may make it, else "SAS broker
// requires the SYSTEM service". Makes the socket at socketPath (its folder root's, 0755, made
// when missing; a socket left there by an earlier run is replaced) and starts the watcher.
// Errors: the system's when the channel or the socket cannot be made.
base::Result<std::unique_ptr<SasBridge>> newSASBridge(
    const platform::Identity &process, const std::string &socketPath);

} // namespace winagent
