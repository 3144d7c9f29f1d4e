#pragma once

// For process tests and benchmarks that move a file through a session's file channel:
// reproducible file content, a file request through a controller core, and the controller's side
// of a download from hello to the last chunk. Header only.

#include "internal/sessionfiles/protocol.h"
#include "tests/support/core_client.h"
#include "tests/support/e2e_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// size bytes of xorshift noise, the same for every call.
inline std::string PseudoRandomBytes(std::size_t size)
{
    std::string content(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return content;
}

// The next native event of a controller core whose message has this type (and belongs to the
// connection when one is given); native events before it are dropped.
inline std::optional<base::json::Value> NextNativeEvent(CoreClient &core, const std::string &type,
    const std::string &connection = {}, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = core.waitEvent("native", std::chrono::seconds(1));
        if (event && TextOf((*event)["message"], "type") == type
            && (connection.empty() || TextOf((*event)["message"], "connectionId") == connection))
            return (*event)["message"];
    }
    return std::nullopt;
}

// Signs a started controller core in (login: its "login" arguments) and connects it to the device
// with the device's password; the connection id once the host reports it connected, or empty
// (the running test failed).
inline std::string ConnectController(CoreClient &core, const base::json::Value &login,
    const std::string &device, const std::string &password)
{
    using namespace std::chrono_literals;
    const auto signedIn = core.call("login", login, 60s);
    if (!signedIn || signedIn->contains("error")) {
        ADD_FAILURE() << "login: " << (signedIn ? signedIn->dump() : "no answer");
        return {};
    }
    const auto connected = core.call("connect", {{"device", device}, {"password", password}}, 60s);
    if (!connected || connected->contains("error")) {
        ADD_FAILURE() << "connect: " << (connected ? connected->dump() : "no answer");
        return {};
    }
    const std::string connection
        = TextOf(connected->value("result", base::json::Value::object()), "connectionId");
    if (!NextNativeEvent(core, "onHostConnected", connection, 30s)) {
        ADD_FAILURE() << "the host never reported the connection: " << core.process().stderrText();
        return {};
    }
    return connection;
}

// One file request through a controller core's engine, and the host's answer; nullopt when the
// core refused to send it or no matching answer came.
inline std::optional<sessionfiles::Response> FileRequestThroughCore(
    CoreClient &core, const std::string &connection, sessionfiles::Request request)
{
    request.protocol = std::string(sessionfiles::kProtocol);
    const base::json::Value message
        = {{"type", "skillBridgeSend"}, {"data", sessionfiles::EncodeRequest(request)}};
    auto sent = core.call(
        "native", {{"connection", connection}, {"message", message}}, std::chrono::seconds(60));
    if (!sent || sent->value("result", base::json::Value()) != true)
        return std::nullopt;
    auto answer = NextNativeEvent(core, "skillBridgeResponse");
    if (!answer)
        return std::nullopt;
    auto response = sessionfiles::DecodeResponse(TextOf(*answer, "data"));
    if (!response || response->id != request.id)
        return std::nullopt;
    return *response;
}

// One file request sent to the host and its answer; nullopt when none came.
using FileExchange
    = std::function<std::optional<sessionfiles::Response>(const sessionfiles::Request &request)>;

// hello, read-open of path, then reads until size bytes arrived. On failure, error says where.
inline std::string DownloadThroughFileChannel(
    const FileExchange &exchange, const std::string &path, std::size_t size, std::string &error)
{
    std::int64_t id = 0;
    auto ask = [&](const std::string &op, std::int64_t offset) {
        sessionfiles::Request request;
        request.id = ++id;
        request.op = op;
        if (op == "read-open")
            request.path = path;
        if (op == "read")
            request.offset = offset;
        auto response = exchange(request);
        if (!response)
            error = op + ": no answer";
        else if (!response->ok)
            error = op + ": " + response->error;
        return response && response->ok ? response : std::nullopt;
    };
    std::string received;
    if (!ask("hello", 0) || !ask("read-open", 0))
        return received;
    while (received.size() < size) {
        auto chunk = ask("read", std::int64_t(received.size()));
        if (!chunk)
            return received;
        if (chunk->data.empty()) {
            error = "read: empty chunk at " + std::to_string(received.size());
            return received;
        }
        received += chunk->data;
    }
    return received;
}

} // namespace testsupport
