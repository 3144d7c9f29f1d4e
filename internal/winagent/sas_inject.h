#pragma once

// Sending the secure attention sequence to the console session for a controller, and the
// machine policy that must allow a service to send it.
//
// Policy: the value SoftwareSASGeneration in the [System] group of the machine settings file
// <systemConfigDir()>/TovrinAgent/policies.conf (an INI file, read afresh at every request). 1 and
// 3 let services send the sequence; absent is the default; any other number forbids it and is never
// changed.
//
// Threads: the supervisor's; the policy file is only written there.

#include "internal/base/result.h"
#include "internal/platform/identity.h"
#include "internal/platform/sas_injector.h"

#include <cstdint>
#include <functional>
#include <string>

namespace winagent {

// <systemConfigDir()>/TovrinAgent/policies.conf.
std::string sasPolicyFile();

// Undoes what softwareSASPolicy changed (nothing, when it changed nothing).
using SasPolicyRestore = std::function<void()>;

// Makes sure the policy lets services send: an absent value is set to 1, and the restore function
// removes it again, but only while it still holds 1; 1 and 3 stay as they are. Errors: "software
// SAS is denied by system policy" for any other number, "invalid SAS policy value" for a value that
// is no 32-bit number, and the settings file's when it cannot be read or written.
base::Result<SasPolicyRestore> softwareSASPolicy(const std::string &file);

struct SasContext
{
    const platform::Identity *process = nullptr;
    platform::SasInjector *injector = nullptr;
    // The active console session now.
    std::function<std::int64_t()> activeSession;
    std::string policyFile;
};

// Sends the sequence to the console session: the caller must be root outside every session and
// the session neither 0 nor 0xFFFFFFFF ("invalid SAS service context"); the injector must be
// available (its error); the policy must allow it (softwareSASPolicy's errors); the session must
// still be the active one ("SAS target is no longer the active console"). Any change to the
// policy is undone before it returns.
base::Status injectConsoleSAS(std::int64_t session, const SasContext &context);

} // namespace winagent
