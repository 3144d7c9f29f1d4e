#pragma once

// A blocking HTTP/1.1 client for process tests: one request per connection on 127.0.0.1, plain
// or TLS (trusting one CA file), with a time-out on every read and write. It needs no event
// loop, so a test can drive child processes and the testbed server from its own thread.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct BlockingRequest
{
    std::string origin; // "http://127.0.0.1:<port>" or "https://..."
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string caFile; // for https; the test CA of the build when empty
    std::chrono::milliseconds timeout {10000};
};

struct BlockingResponse
{
    int status = 0; // 0: no answer (the error says why)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;

    // The first value of a header, compared without regard to case; empty when absent.
    std::string header(const std::string &name) const;
};

BlockingResponse SendBlocking(const BlockingRequest &request);

} // namespace testsupport
