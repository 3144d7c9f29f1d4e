#pragma once

// Sending the secure attention sequence (Ctrl+Alt+Del) to a console session, as the system
// service does on a controller's behalf, and the local socket through which a host engine asks
// the service for it.
//
// Request socket: a datagram socket "sas" in the service's run folder
// (<systemRunDir()>/TovrinAgent), root's with mode 0600, so only root can send; each datagram is
// one request, its bytes are ignored.

#include "internal/base/result.h"

#include <cstdint>
#include <string>

namespace platform {

class SasInjector
{
public:
    virtual ~SasInjector() = default;

    // Whether the system offers a way to send the sequence at all; the error says why not.
    virtual base::Status available() = 0;
    // Sends the sequence to the console session, as the service and not as its user, and
    // returns once the system has had time to act on it (there is no acknowledgement).
    virtual base::Status send(std::int64_t session) = 0;
};

// The system's: on Linux there is no such facility, and available() fails with
// "secure attention sequence is not supported on this system".
SasInjector &SystemSasInjector();

// <systemRunDir()>/TovrinAgent/sas.
std::string sasRequestSocketPath();

// Sends one request datagram to the socket at path (the service's when empty). Errors: the
// system's, for example when no service listens or the caller may not send.
base::Status requestSecureAttention(const std::string &path = {});

} // namespace platform
