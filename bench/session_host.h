#pragma once

// Shared by the session benchmarks: the testbed server with one account beside a portable host
// on a private X server whose engine records the input it gets, and the figures they print
// (medians and percentiles). Header only. Failures throw std::runtime_error, so that every child
// process is ended on the way out.

#include "internal/base/json.h"
#include "internal/platform/x11_test_support.h"
#include "tests/support/e2e_util.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank.
inline double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto rank = std::clamp<std::size_t>(
        std::size_t(std::ceil(p / 100 * double(values.size()))), 1, values.size());
    return values[rank - 1];
}

// The port a listening frame relay wrote into portFile; empty when none came within ten seconds.
inline std::string RelayPort(const std::string &portFile)
{
    std::string port;
    (void)testsupport::Eventually(
        [&] {
            std::ifstream in(portFile);
            return static_cast<bool>(std::getline(in, port)) && !port.empty();
        },
        std::chrono::seconds(10));
    return port;
}

struct Latencies
{
    double median = 0;
    double p99 = 0;
};

inline Latencies Summarise(const std::vector<double> &samples)
{
    return {Median(samples), Percentile(samples, 99)};
}

// The server (account "ola") and the host, online; the host's input log is input.jsonl in
// inputFolder(). Its folders go under folder, which must outlive it.
class RecordingHost
{
public:
    RecordingHost(const testsupport::TempFolder &folder, const std::string &clientEngine)
        : m_server(folder.sub("server"))
        , m_host(folder.sub("host"))
        , m_inputFolder(folder.sub("input"))
    {
        if (!platform::PrivateXServer::available() || !m_display.up())
            throw std::runtime_error("the host's private X server (Xvfb) did not start");
        testsupport::TestbedOptions options;
        options.persist = false;
        if (!m_server.start(options))
            throw std::runtime_error("testbed server: " + m_server.process().stderrText());
        if (!m_server.post(
                "users", base::json::Value {{"username", "ola"}, {"password", "ola-password-1"}}))
            throw std::runtime_error("cannot create the account");
        m_host.env()["BRISKO_HOST_INPUT_LOG"] = m_inputFolder + "/input.jsonl";
        m_host.env()["DISPLAY"] = m_display.display();
        if (!m_host.start(m_server.origin(), clientEngine))
            throw std::runtime_error("host: " + m_host.error());
    }

    ~RecordingHost() { m_host.stop(); }

    RecordingHost(const RecordingHost &) = delete;
    RecordingHost &operator=(const RecordingHost &) = delete;

    testsupport::TestbedServer &server() { return m_server; }
    testsupport::HostCore &host() { return m_host; }
    const std::string &inputFolder() const { return m_inputFolder; }

private:
    platform::PrivateXServer m_display {"1024x768x24"};
    testsupport::TestbedServer m_server;
    testsupport::HostCore m_host;
    std::string m_inputFolder;
};

} // namespace bench
