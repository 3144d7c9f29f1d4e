#pragma once

// The service's side of the service manager: whether it was started by one, telling it when the
// service is ready and when it stops, and hearing its stop. systemd and the testbed's manager
// both give a started unit NOTIFY_SOCKET and stop it (and the system's shutdown) with SIGTERM;
// the process's exit code is the service's exit status.

#include "internal/base/result.h"

#include <functional>
#include <memory>

namespace platform {

// Ends the stop notifications when destroyed.
class StopWatch
{
public:
    virtual ~StopWatch() = default;
};

class ServiceHost
{
public:
    // Started by a service manager (NOTIFY_SOCKET is set).
    static bool underManager();
    // "READY=1" and "STOPPING=1" to the manager; nothing when not under one.
    static base::Status notifyReady();
    static base::Status notifyStopping();
    // Calls onStop on the calling thread's Qt event loop for each SIGTERM. One at a time per
    // process: error "stop already watched" otherwise.
    static base::Result<std::unique_ptr<StopWatch>> watchStop(std::function<void()> onStop);
};

} // namespace platform
