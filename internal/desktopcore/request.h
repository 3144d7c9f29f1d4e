#pragma once

// The request record of the application-to-core protocol.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace desktopcore {

// Requests whose text, encoded again, is longer than this end the core.
constexpr std::size_t kMaxRequestText = 716800;

struct Request
{
    std::int64_t id = 0;
    std::string command;
    std::string name;
    std::string password;
    std::string device;
    std::string connection;
    std::string value;
    bool registerAccount = false; // key "register"
    bool remember = false;
    std::int64_t fps = 0;
    std::optional<base::json::Value> message; // a JSON object when present

    // Drops the fields that may hold secrets, overwriting them first.
    void dropSecrets();
};

// Turns a decoded frame into a request: encodes it again under the writing conventions, checks
// the size of that text, binds it (keys without regard to case, last repeated key wins) and
// requires id >= 1. The encoded text is overwritten with zeros before returning. Any failure is
// "invalid desktop request".
base::Result<Request> DecodeRequest(const base::json::Value &frame);

// host-action frames that carry an access password (password, password-mode, password-random,
// password-remove): their decoded copy is wiped as soon as the request is taken from it.
bool carriesHostPassword(const Request &request);

} // namespace desktopcore
