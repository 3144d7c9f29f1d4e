#pragma once

// The owner-UI lease: while the owner's desktop application runs in a console session it holds
// the lock file HalcyraRemote/HalcyraRemoteOwnerUI-<session>.lock in the user's run folder, and
// the agent service then starts no launcher there. Holders lock shared, so the cores of one user
// coexist; the service's probe is a failed non-blocking exclusive lock. Folder (0700) and file
// must be the user's and no links, else the lease counts as not held.
//
// Thread-safe; a lease is released when its object is destroyed.

#include "internal/base/result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

std::string ownerUILeasePath(const std::string &runFolder, std::int64_t session);

class OwnerUILease
{
public:
    ~OwnerUILease();
    OwnerUILease(const OwnerUILease &) = delete;
    OwnerUILease &operator=(const OwnerUILease &) = delete;

    // Takes the lease for the calling user, making the folder when missing. A probe that holds
    // the file for a moment is waited out (up to 200 ms). Errors: the system's, "lease folder is
    // not private".
    static base::Result<std::unique_ptr<OwnerUILease>> Hold(
        const std::string &runFolder, std::int64_t session);

private:
    OwnerUILease() = default;
    int m_fd = -1;
};

// The lease of the session is held by uid.
bool OwnerUILeaseHeld(const std::string &runFolder, std::int64_t session, std::uint32_t uid);

} // namespace platform
