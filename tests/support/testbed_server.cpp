/*
 * Runs the server as a child on port 0 with its control API, reads the first output line to learn
 * the origin, and then speaks to it through blocking HTTP requests. m_origin also marks a running
 * server: stop does nothing while it is empty, and the destructor calls stop. A non-empty seed is
 * written to seed.json and takes precedence; with persist on, state.json is both the starting seed
 * when it exists and the file the server saves to.
 */
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace testsupport {

TestbedServer::TestbedServer(std::string folder)
    : m_folder(std::move(folder))
{ }

TestbedServer::~TestbedServer()
{
    stop();
}

bool TestbedServer::start(const TestbedOptions &options, std::chrono::milliseconds timeout)
{
    std::vector<std::string> args = {"--port", "0", "--control"};
    if (options.https)
        args.push_back("--https");
    if (!options.seed.empty()) {
        const std::string seedPath = m_folder + "/seed.json";
        // The seed file is truncated, so a second start replaces any earlier seed.
        std::ofstream(seedPath, std::ios::trunc) << options.seed;
        args.insert(args.end(), {"--seed", seedPath});
    } else if (options.persist && std::filesystem::exists(statePath())) {
        args.insert(args.end(), {"--seed", statePath()});
    }
    if (options.persist)
        args.insert(args.end(), {"--save", statePath()});
    // Extra arguments go last, after all the flags built above.
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    m_child = std::make_unique<ChildProcess>();
    m_child->setEndBy(EndBy::Terminate);
    if (!m_child->start(ProgramPath("halcyra-testbed-server"), args))
        return false;

    // The first line of standard output names the origin.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reading one byte at a time means no byte past the first newline is taken from the pipe.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed each byte; zero or less, or no readable data, fails the
        // start.
        if (left.count() <= 0 || !m_child->stdoutReadable(left))
            return false;
        char c = 0;
        if (::read(m_child->stdoutFd(), &c, 1) != 1)
            return false;
        line += c;
    }
    const std::string prefix = "listening ";
    // The line must begin with the prefix; rfind at position 0 only checks the start.
    if (line.rfind(prefix, 0) != 0)
        return false;
    m_origin = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return true;
}

void TestbedServer::stop()
{
    if (m_origin.empty())
        return;
    // Clearing first makes a second stop, or the destructor after stop, return early instead of
    // terminating twice.
    m_origin.clear();
    // SIGTERM: the server leaves its event loop and exits 0 (the state file is written after
    // every change, so nothing is lost); a sanitizer report at exit fails the test.
    EXPECT_EQ(m_child->terminate(), 0) << "halcyra-testbed-server: " << m_child->stderrText();
    m_child.reset();
}

BlockingResponse TestbedServer::send(BlockingRequest request) const
{
    request.origin = m_origin;
    return SendBlocking(request);
}

BlockingResponse TestbedServer::control(
    const std::string &method, const std::string &call, const base::json::Value &body) const
{
    BlockingRequest request;
    request.method = method;
    request.path = "/testbed/" + call;
    // A null body sends neither a body nor a Content-Type header.
    if (!body.is_null()) {
        request.body = base::json::Encode(body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return send(request);
}

base::json::Value TestbedServer::state() const
{
    const BlockingResponse r = control("GET", "state");
    auto v = base::json::Parse(r.body);
    // A status other than 200, or a body that does not parse, yields a null value.
    return r.status == 200 && v ? *v : base::json::Value();
}

base::json::Value TestbedServer::requests(std::int64_t since) const
{
    const BlockingResponse r = control("GET", "requests?since=" + std::to_string(since));
    auto v = base::json::Parse(r.body);
    // Only the "requests" member of the reply is returned.
    return r.status == 200 && v ? (*v)["requests"] : base::json::Value();
}

bool TestbedServer::post(const std::string &call, const base::json::Value &body) const
{
    return control("POST", call, body).status == 200;
}

} // namespace testsupport
