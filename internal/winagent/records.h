#pragma once

// The records of the control socket: the service status, one request and one reply. Each
// message is one compact JSON object of at most 4096 bytes. The encoders keep to that limit, so
// whatever one side writes the other side reads: the escapes of `<`, `>` and `&` take six bytes
// each, so a text that arrived can be too long to send back.

#include "internal/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace winagent {

inline constexpr std::size_t kMaxMessageBytes = 4096;

inline constexpr const char *kRequestTooLargeText = "local IPC request too large";
inline constexpr const char *kReplyTooLargeText = "local IPC reply too large";

// The status of every reply; JSON keys in the order of the fields.
struct Status
{
    std::string build; // left out when empty
    bool updateSupported = false;
    bool updateVisibilitySupported = false;
    bool updateReconnectSupported = false;
    std::string updateState; // left out when empty
    std::string version; // left out when empty
    bool autostart = false;
    std::string name; // left out when empty
    std::string randomPassword; // left out when empty; wiped with the record
    std::string passwordMode; // left out when empty
    bool hasPermanentPassword = false;
    bool passwordModesSupported = false;
    std::string id;
    std::string server;
    std::string state;
    bool online = false;
    bool connected = false;
    bool pointerSupported = false;
    bool pointerRemoteBlocked = false;
    bool paused = false;
    bool service = false;
    bool manage = false;
    std::string chatUrl; // left out when empty
    std::uint64_t chatCount = 0; // left out when 0

    Status() = default;
    Status(const Status &) = default;
    Status(Status &&) noexcept = default;
    Status &operator=(const Status &) = default;
    Status &operator=(Status &&) noexcept = default;
    ~Status();
    bool operator==(const Status &) const = default;
};

struct Request
{
    std::string command;
    std::string password; // the argument; left out when empty; wiped with the record
    std::string callerSid; // set by the server from the peer's credentials, never sent

    Request() = default;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request();
};

struct Response
{
    Status status;
    std::string error; // left out when empty
};

// Appends the status object to out.
void writeStatus(std::string &out, const Status &status);
// The status alone, as the probe prints it (no newline).
std::string encodeStatus(const Status &status);
// The request's message, or kRequestTooLargeText when it would not fit in one.
base::Result<std::string> encodeRequest(std::string_view command, std::string_view password);
// The reply's message. One that would not fit is replaced by the error reply
// kReplyTooLargeText with an empty status, so the caller learns why it got no answer.
std::string encodeResponse(const Response &response);

// The server's strict reading: a JSON object whose "command" and "password" are matched
// exactly; a key given twice among those is refused ("json: repeated field <name>"); other keys
// are ignored.
base::Status decodeRequest(std::string_view message, Request &request);
// The client's lenient reading: keys without regard to case, unknown keys ignored.
base::Result<Response> decodeResponse(std::string_view message);

} // namespace winagent
