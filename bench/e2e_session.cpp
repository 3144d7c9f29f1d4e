// A whole controller session on one machine: the testbed server, a second halcyra-core as the
// portable host (its owner's overlay on a private X server) and a controller halcyra-core, each
// with its engine, driven over the cores' frames.
//
// Download: a 10 MB file from the host's home through the file protocol, chunk by chunk as a
// controller reads it (read-open, reads of 32 KiB by offset, each answered before the next is
// sent, read-close); the median of several runs, beside a plain copy of the same file over a
// loopback TCP connection in this process.
//
// Input: the time from writing a `native` mouseEvent frame to the core until the host engine's
// record of it appears in its input log (watched with inotify), median and 99th percentile,
// beside a round trip of the same frame through a plain framed echo over a pipe.
//
// Usage: e2e_session [--runs=N] [--events=N]

#include "bench/input_log_watcher.h"
#include "bench/session_host.h"
#include "internal/agent/engine.h"
#include "internal/base/json.h"
#include "internal/base/native_frame.h"
#include "internal/platform/x11_test_support.h"
#include "internal/sessionfiles/protocol.h"
#include "tests/support/core_client.h"
#include "tests/support/e2e_util.h"
#include "tests/support/file_channel.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::CoreClient;

constexpr std::size_t kFileSize = 10 * 1024 * 1024;
constexpr std::size_t kChunk = 32768;
constexpr int kWarmUpEvents = 20;
constexpr int kReferenceRunsPerRun = 5;

// Failures unwind, so that every child process is ended on the way out.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string &what)
{
    throw Failure(what);
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The server, the host and the controller, signed in and connected.
class Session
{
public:
    void start()
    {
        m_recording = std::make_unique<bench::RecordingHost>(m_folder, clientEngine());
        auto coreEnv = testsupport::PrivateEnvironment(m_folder.sub("core"));
        coreEnv["DISPLAY"] = "";
        m_core = std::make_unique<CoreClient>();
        if (!m_core->start(m_recording->server().origin(), coreEnv, {"--client", clientEngine()})
            || !m_core->ready())
            die("core: " + m_core->process().stderrText());
        const Value signedIn = call("login", {{"name", "ola"}, {"password", "ola-password-1"}});
        if (signedIn.contains("error"))
            die("sign-in: " + signedIn.dump());
    }

    ~Session()
    {
        if (m_core && m_core->process().pid() > 0)
            m_core->finish();
    }

    const std::string &hostHome() { return m_recording->host().home(); }
    const std::string &inputFolder() const { return m_recording->inputFolder(); }

    void connect()
    {
        const Value answer = call("connect",
            {{"device", m_recording->host().deviceId()},
                {"password", m_recording->host().password()}});
        if (answer.contains("error"))
            die("connect: " + answer.dump());
        m_connection = testsupport::TextOf(answer.value("result", Value::object()), "connectionId");
        if (m_connection.empty() || !nativeEvent("onHostConnected"))
            die("the engines did not reach each other");
    }

    // One file request and the host's answer. A request the host turns away for its rate limit
    // is sent again shortly after, as a controller would.
    sessionfiles::Response fileRequest(sessionfiles::Request request)
    {
        request.protocol = std::string(sessionfiles::kProtocol);
        const std::string data = sessionfiles::EncodeRequest(request);
        for (;;) {
            const Value answer = call("native",
                {{"connection", m_connection},
                    {"message", {{"type", "skillBridgeSend"}, {"data", data}}}});
            if (answer.value("result", Value()) != true)
                die("skillBridgeSend: " + answer.dump());
            auto event = nativeEvent("skillBridgeResponse");
            if (!event)
                die("no answer to file request " + std::to_string(request.id));
            auto response = sessionfiles::DecodeResponse(testsupport::TextOf(*event, "data"));
            if (response && response->id == request.id && response->error == "RATE_LIMITED") {
                ++m_rateLimited;
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (!response || response->id != request.id || !response->ok)
                die("bad answer to file request " + std::to_string(request.id) + ": "
                    + (response ? response->error : testsupport::TextOf(*event, "data")));
            return std::move(*response);
        }
    }

    // How many file requests the host turned away for its rate limit.
    std::int64_t rateLimited() const { return m_rateLimited; }

    // The pointer event as the application sends it; x carries the sequence number.
    Value mouseMove(int x) const
    {
        return Value {{"connection", m_connection},
            {"message",
                {{"type", "mouseEvent"}, {"eventType", "move"}, {"x", x}, {"y", 100}, {"button", 0},
                    {"wheelDeltaX", 0}, {"wheelDeltaY", 0}}}};
    }

    Value call(const std::string &command, const Value &arguments)
    {
        auto response = m_core->call(command, arguments, 60s);
        if (!response)
            die("no answer to " + command + ": " + m_core->process().stderrText());
        return *response;
    }

    // Events the benchmark does not read (pictures, state changes) are let go.
    void dropEvents() { (void)m_core->takeEvents(); }

private:
    static std::string clientEngine() { return std::string(HALCYRA_ENGINE_DIR) + "/brisko_client"; }

    // The next native event whose message has this type.
    std::optional<Value> nativeEvent(const std::string &type, std::chrono::milliseconds limit = 15s)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto event = m_core->waitEvent("native", 1s);
            if (event && testsupport::TextOf((*event)["message"], "type") == type)
                return (*event)["message"];
        }
        return std::nullopt;
    }

    testsupport::TempFolder m_folder {"halcyra-bench-"};
    std::unique_ptr<bench::RecordingHost> m_recording;
    std::unique_ptr<CoreClient> m_core;
    std::string m_connection;
    std::int64_t m_rateLimited = 0;
};

// One download of the whole file through the session; its duration. The host serves a limited
// number of file requests per window; a download starts in a fresh window, as a single download
// by a user would, so a file that fits the window is not slowed by the download before it.
Clock::duration downloadOnce(Session &session, const std::string &content, std::int64_t &nextId)
{
    std::this_thread::sleep_for(agent::kFileWindow + 100ms);
    std::string received;
    received.reserve(content.size());
    const auto start = Clock::now();
    sessionfiles::Request open;
    open.id = nextId++;
    open.op = "read-open";
    open.path = "big.bin";
    (void)session.fileRequest(open);
    while (received.size() < content.size()) {
        sessionfiles::Request read;
        read.id = nextId++;
        read.op = "read";
        read.offset = std::int64_t(received.size());
        auto chunk = session.fileRequest(read);
        if (chunk.data.empty())
            die("empty chunk at " + std::to_string(received.size()));
        received += chunk.data;
    }
    sessionfiles::Request close;
    close.id = nextId++;
    close.op = "read-close";
    (void)session.fileRequest(close);
    const auto elapsed = Clock::now() - start;
    if (received != content)
        die("the downloaded file differs");
    session.dropEvents();
    return elapsed;
}

// The same file from disk to a buffer over a TCP connection on 127.0.0.1, in 32 KiB writes.
Clock::duration loopbackCopyOnce(const std::string &path, std::size_t size)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        die("loopback listener");

    const auto start = Clock::now();
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0 || ::connect(out, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        die("loopback connect");
    const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0)
        die("loopback accept");
    ::close(listener);
    std::thread sender([&] {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> chunk(kChunk);
        for (ssize_t n; file >= 0 && (n = ::read(file, chunk.data(), chunk.size())) > 0;) {
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::write(out, chunk.data() + sent, std::size_t(n - sent));
                if (w <= 0)
                    break;
                sent += w;
            }
        }
        if (file >= 0)
            ::close(file);
        ::close(out); // the reader sees the end early if anything failed
    });
    std::string received(size, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < size && (n = ::read(in, received.data() + got, size - got)) > 0;)
        got += std::size_t(n);
    const auto elapsed = Clock::now() - start;
    sender.join();
    ::close(in);
    if (got != size)
        die("loopback copy ended early");
    return elapsed;
}

// From writing the core's frame to the host engine's record of the event.
// The pointer record whose x is this one.
bench::InputLogWatcher::Match pointerAt(int x)
{
    return [x](const Value &record) {
        const auto at = record.find("x");
        return testsupport::TextOf(record, "type") == "mouseEvent" && at != record.end()
            && at->is_number() && int(at->get<double>()) == x;
    };
}

bench::Latencies mouseLatencies(Session &session, int events)
{
    bench::InputLogWatcher log(session.inputFolder(), "input.jsonl");
    int x = 1;
    // The first events also wait for the engines' channel to carry input at all.
    bool carried = false;
    for (int tries = 0; tries < 100 && !carried; ++tries) {
        const int sent = x++;
        const std::size_t from = log.size();
        (void)session.call("native", session.mouseMove(sent));
        carried = log.waitFor(pointerAt(sent), from, 200ms).has_value();
    }
    if (!carried)
        die("no pointer event reached the host's input log");
    for (int i = 0; i < kWarmUpEvents; ++i) {
        const int sent = x++;
        const std::size_t from = log.size();
        (void)session.call("native", session.mouseMove(sent));
        if (!log.waitFor(pointerAt(sent), from, 5s))
            die("a warm-up pointer event was lost");
    }

    std::vector<double> samples;
    for (int i = 0; i < events; ++i) {
        const int sent = x++;
        const Value request = session.mouseMove(sent);
        const std::size_t from = log.size();
        const auto start = Clock::now();
        const Value answer = session.call("native", request);
        if (answer.value("result", Value()) != true)
            die("mouseEvent refused: " + answer.dump());
        const auto recorded = log.waitFor(pointerAt(sent), from, 5s);
        if (!recorded)
            die("pointer event " + std::to_string(sent) + " never reached the host");
        samples.push_back(micros(*recorded - start));
        if (i % 50 == 0)
            session.dropEvents();
    }
    return bench::Summarise(samples);
}

// The same request frame through a plain framed echo over a pipe.
bench::Latencies echoLatencies(const Value &arguments, int events)
{
    testsupport::ChildProcess echo;
    if (!echo.start(BENCH_ECHO_PATH, {}))
        die("cannot start the framed echo");
    base::FdWriter writer(echo.stdinFd());
    base::FdReader reader(echo.stdoutFd());
    std::vector<double> samples;
    for (int i = -kWarmUpEvents; i < events; ++i) {
        Value request = arguments;
        request["message"]["x"] = i;
        request["id"] = i + kWarmUpEvents + 1;
        request["command"] = "native";
        const auto start = Clock::now();
        if (!base::WriteNative(writer, request) || !base::ReadNative(reader))
            die("framed echo failed");
        if (i >= 0)
            samples.push_back(micros(Clock::now() - start));
    }
    echo.closeStdin();
    echo.wait();
    return bench::Summarise(samples);
}

int argument(int argc, char **argv, const std::string &name, int fallback)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) {
            const int value = std::atoi(arg.c_str() + prefix.size());
            if (value <= 0)
                die("bad " + arg);
            return value;
        }
    }
    return fallback;
}

int run(int runs, int events)
{
    Session session;
    session.start();
    const std::string content = testsupport::PseudoRandomBytes(kFileSize);
    const std::string filePath = session.hostHome() + "/big.bin";
    std::ofstream(filePath, std::ios::binary) << content;
    session.connect();

    sessionfiles::Request hello;
    hello.id = 1;
    hello.op = "hello";
    (void)session.fileRequest(hello);
    std::int64_t nextId = 2;

    std::vector<double> download;
    std::vector<double> loopback;
    (void)downloadOnce(session, content, nextId); // warm-up
    (void)loopbackCopyOnce(filePath, content.size());
    for (int i = 0; i < runs; ++i) {
        download.push_back(double(kFileSize) / seconds(downloadOnce(session, content, nextId)));
        // The reference takes milliseconds; more runs steady its median.
        for (int j = 0; j < kReferenceRunsPerRun; ++j)
            loopback.push_back(double(kFileSize) / seconds(loopbackCopyOnce(filePath, kFileSize)));
    }

    const bench::Latencies mouse = mouseLatencies(session, events);
    const bench::Latencies echo = echoLatencies(session.mouseMove(0), events);

    const double d = bench::Median(download);
    const double l = bench::Median(loopback);
    std::printf(
        "download %zu bytes (median of %d runs): %.1f MB/s; plain loopback copy: %.1f MB/s; "
        "ratio %.4f\n",
        kFileSize, runs, d / 1e6, l / 1e6, d / l);
    std::printf("download: %lld requests turned away by the host's limit of %lld a second "
                "(%.1f MB/s in %zu-byte chunks)\n",
        static_cast<long long>(session.rateLimited()),
        static_cast<long long>(agent::kFileRequestsPerWindow),
        double(agent::kFileRequestsPerWindow * std::int64_t(kChunk)) / seconds(agent::kFileWindow)
            / 1e6,
        kChunk);
    std::printf("mouseEvent frame to host input record (%d events): median %.1f us, p99 %.1f us; "
                "framed echo: median %.1f us, p99 %.1f us\n",
        events, mouse.median, mouse.p99, echo.median, echo.p99);
    std::printf(
        "mouseEvent median latency vs echo (inverted): ratio %.4f\n", echo.median / mouse.median);
    std::printf("mouseEvent p99 latency vs echo (inverted): ratio %.4f\n", echo.p99 / mouse.p99);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argument(argc, argv, "runs", 5), argument(argc, argv, "events", 200));
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "e2e_session: %s\n", failure.what());
        return 1;
    }
}
