#pragma once

// The service's configuration "service.json" and the two maintenance modes built on it: the
// installation check and the copy of the owner's identity into machine protection.
//
// Everything the service trusts lies on disk, so every path the configuration names is checked
// with protectedPath before it is used. Nothing is repaired here: a wrong owner or access list
// is reported, never changed. No state; thread-safe.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstddef>
#include <string>

namespace winagent {

inline constexpr std::size_t kMaxConfigBytes = 16384;
inline constexpr const char *kConfigFileName = "service.json";

struct Config
{
    std::string server; // "server": the HTTPS origin
    std::string engine; // "engine": absolute path of brisko_host
    std::string stateDir; // "state_dir": absolute path of the private state folder
    std::string caFile; // "ca_file": absolute PEM file of the only trusted roots, or empty
    std::string ownerSid; // "owner_sid": "uid:<n>" of the installing owner, n > 0
};

// The record's fields from a JSON object (unknown keys ignored), and written in declared order.
base::Status ReadConfigRecord(simdjson::dom::element element, Config &config);
void WriteConfigRecord(base::json::Writer &writer, const Config &config);

// Reads and checks the configuration at path. config receives what was read even when an error
// is returned. Errors: those of protectedPath, "configuration too large", the decoding error,
// ValidateServer's, "service paths must be absolute", "engine and private state required",
// "installing owner's user SID required", VerifyEngine's.
base::Status LoadConfig(const std::string &path, Config &config);

// The installed service, checked without connecting: the configuration, the identity's file
// and its server ("identity/server mismatch"), its unattended password and the TLS roots.
base::Status CheckConfig(const std::string &path);

// Copies the owner's identity in fromState into a new machine-protected identity in outState.
// Errors: LoadIdentity's, "set an owner password before installing unattended service",
// preparePrivateDir's, "destination identity already exists or is inaccessible", the save's.
base::Status PrepareIdentity(const std::string &fromState, const std::string &outState);

} // namespace winagent
