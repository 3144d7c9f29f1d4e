// A whole controller session on one machine: the testbed server, a second halcyra-core as the
// portable host (its owner's overlay on a private X server) and a controller halcyra-core, each
// with its engine, driven over the cores' frames.
//
// Download: a 10 MB file from the host's home through the file protocol, chunk by chunk as a
// controller reads it (read-open, reads of 32 KiB by offset, each answered before the next is
// sent, read-close); the median of several runs, beside a plain copy of the same file over a
// loopback TCP connection in this process. Each 32 KiB read's round trip, median and 99th
// percentile, beside the same frames through a raw framed relay over the same hops: four relay
// processes in the places of the core, the two engines and the host's core, linked as they are
// (pipe, pipe, loopback TCP, pipe), passing frames on unparsed, the last answering each request
// with a frame the size of the host's answer; the two are taken in turns, so that both meet the
// same load on the machine.
//
// Input: the time from writing a `native` mouseEvent frame to the core until the host engine's
// record of it appears in its input log (watched with inotify), median and 99th percentile,
// beside a round trip of the same frame through a plain framed echo over a pipe, and beside the
// same frame through relays over the same hops (pipe, pipe, loopback TCP), the last appending
// it to a log watched the same way; again in turns.
//
// Usage: e2e_session [--runs=N] [--events=N] [--reads=N]

#include "bench/input_log_watcher.h"
#include "bench/session_host.h"
#include "internal/agent/engine.h"
#include "internal/base/json.h"
#include "internal/base/native_frame.h"
#include "internal/platform/x11_test_support.h"
#include "internal/sessionfiles/protocol.h"
#include "tests/support/child_process.h"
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
    // A folder of the benchmark's own for the reference's files.
    std::string folder() const { return m_folder.sub("reference"); }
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

    // One file request and the host's answer, read straight off the core's output so that the
    // figure is the chain's rather than this harness's: events the benchmark does not wait for
    // are passed over unread. A request the host turns away for its rate limit is sent again
    // shortly after, as a controller would. took, when given, gets the answered attempt's time.
    sessionfiles::Response fileRequest(
        sessionfiles::Request request, Clock::duration *took = nullptr)
    {
        request.protocol = std::string(sessionfiles::kProtocol);
        const std::string data = sessionfiles::EncodeRequest(request);
        for (;;) {
            // Ids of their own, far above the core client's.
            const std::int64_t id = m_nextRawId++;
            const std::string frame = base::json::Encode(
                Value {{"id", id}, {"command", "native"}, {"connection", m_connection},
                    {"message", {{"type", "skillBridgeSend"}, {"data", data}}}});
            if (request.op == "read")
                m_readRequest = frame;
            base::FdWriter writer(m_core->process().stdinFd());
            const auto start = Clock::now();
            if (!base::WriteNativeText(writer, frame))
                die("the core stopped reading");
            auto response = awaitFileAnswer(id, request.id);
            if (took)
                *took = Clock::now() - start;
            if (response.id == request.id && response.error == "RATE_LIMITED") {
                ++m_rateLimited;
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (!response.ok)
                die("bad answer to file request " + std::to_string(request.id) + ": "
                    + response.error);
            return response;
        }
    }

    // The last read request's frame, and the largest answer frame the core wrote (a read's).
    const std::string &readRequest() const { return m_readRequest; }
    std::size_t answerBytes() const { return m_answerBytes; }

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
    // The core's answer to call `id` (true) and the host's answer to file request `request`.
    sessionfiles::Response awaitFileAnswer(std::int64_t id, std::int64_t request)
    {
        bool answered = false;
        std::optional<sessionfiles::Response> response;
        base::FdReader reader(m_core->process().stdoutFd());
        while (!answered || !response) {
            if (!m_core->process().stdoutReadable(60s))
                die("no answer to file request " + std::to_string(request));
            auto body = base::ReadNativeBody(reader);
            if (!body || !m_doc.parsePadded(body->buffer))
                die("the core's output broke off");
            const auto root = m_doc.root();
            std::int64_t frameId = 0;
            if (root["id"].get(frameId) == simdjson::SUCCESS) {
                bool result = false;
                if (frameId != id || root["result"].get(result) != simdjson::SUCCESS || !result)
                    die("skillBridgeSend: " + std::string(body->text()));
                answered = true;
                continue;
            }
            std::string_view type, text;
            const auto message = root["message"];
            if (root["type"].get(type) != simdjson::SUCCESS || type != "native"
                || message["type"].get(type) != simdjson::SUCCESS || type != "skillBridgeResponse"
                || message["data"].get(text) != simdjson::SUCCESS)
                continue;
            auto decoded = sessionfiles::DecodeResponse(text);
            if (!decoded || decoded->id != request)
                die("bad answer to file request " + std::to_string(request) + ": "
                    + std::string(text));
            m_answerBytes = std::max(m_answerBytes, body->text().size());
            response = std::move(*decoded);
        }
        return std::move(*response);
    }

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
    std::int64_t m_nextRawId = 1000000000;
    base::json::Document m_doc;
    std::string m_readRequest;
    std::size_t m_answerBytes = 0;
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

// The port a listening relay wrote into the file.
std::string relayPort(const std::string &portFile)
{
    std::string port = bench::RelayPort(portFile);
    if (port.empty())
        die("the listening relay named no port");
    return port;
}

// The file chain's reference: relays in the places of the core, the client engine, the host
// engine and the host's core (each a child of the one before it, or linked over TCP as the
// engines are), the last answering each frame with a frame of answerBytes.
class RelayChain
{
public:
    RelayChain(const std::string &folder, std::size_t answerBytes)
    {
        const std::string relay = BENCH_RELAY_PATH;
        const std::string portFile = folder + "/chain.port";
        if (!m_host.start(
                relay, {"answer", std::to_string(answerBytes), relay, "listen", portFile}))
            die("cannot start the host's relays");
        if (!m_client.start(relay, {"parent", relay, "dial", relayPort(portFile)}))
            die("cannot start the controller's relays");
    }

    ~RelayChain()
    {
        // The end of the first input ends every link in turn.
        m_client.closeStdin();
        m_client.wait();
        m_host.wait();
    }

    RelayChain(const RelayChain &) = delete;
    RelayChain &operator=(const RelayChain &) = delete;

    double roundTrip(std::string_view frame)
    {
        base::FdWriter writer(m_client.stdinFd());
        base::FdReader reader(m_client.stdoutFd());
        const auto start = Clock::now();
        if (!base::WriteNativeText(writer, frame) || !base::ReadNativeBody(reader))
            die("the relay chain stopped");
        return micros(Clock::now() - start);
    }

private:
    testsupport::ChildProcess m_host;
    testsupport::ChildProcess m_client;
};

// Each read's round trip beside the reference's, taken in turns so that both meet the same load
// on the machine. The file is read from its start in 32 KiB reads; each batch of reads starts in
// a fresh window of the host's rate limit.
struct ReadFigures
{
    bench::Latencies chain;
    bench::Latencies relay;
    std::size_t count = 0;
};

ReadFigures readLatencies(
    Session &session, std::int64_t &nextId, std::size_t fileSize, std::size_t count)
{
    RelayChain relay(session.folder(), session.answerBytes());
    const std::string request = session.readRequest();
    for (int i = 0; i < kWarmUpEvents; ++i)
        (void)relay.roundTrip(request);
    constexpr std::size_t kBatch = agent::kFileRequestsPerWindow - 10;
    std::vector<double> chain;
    std::vector<double> reference;
    sessionfiles::Request open;
    open.op = "read-open";
    open.path = "big.bin";
    for (std::size_t done = 0; done < count;) {
        std::this_thread::sleep_for(agent::kFileWindow + 100ms);
        open.id = nextId++;
        (void)session.fileRequest(open);
        for (std::size_t i = 0; i < kBatch - 2 && done < count; ++i, ++done) {
            sessionfiles::Request read;
            read.id = nextId++;
            read.op = "read";
            read.offset = std::int64_t(done * kChunk % (fileSize - kChunk));
            Clock::duration took {};
            (void)session.fileRequest(read, &took);
            chain.push_back(micros(took));
            reference.push_back(relay.roundTrip(request));
        }
        sessionfiles::Request close;
        close.id = nextId++;
        close.op = "read-close";
        (void)session.fileRequest(close);
        session.dropEvents();
    }
    return {bench::Summarise(chain), bench::Summarise(reference), chain.size()};
}

// The same request frame through a plain framed echo over a pipe.
class FramedEcho
{
public:
    FramedEcho()
    {
        if (!m_echo.start(BENCH_ECHO_PATH, {}))
            die("cannot start the framed echo");
    }
    ~FramedEcho()
    {
        m_echo.closeStdin();
        m_echo.wait();
    }
    FramedEcho(const FramedEcho &) = delete;
    FramedEcho &operator=(const FramedEcho &) = delete;

    double roundTrip(const Value &request)
    {
        base::FdWriter writer(m_echo.stdinFd());
        base::FdReader reader(m_echo.stdoutFd());
        const auto start = Clock::now();
        if (!base::WriteNative(writer, request) || !base::ReadNative(reader))
            die("framed echo failed");
        return micros(Clock::now() - start);
    }

private:
    testsupport::ChildProcess m_echo;
};

// The pointer event's reference over the same hops: relays in the places of the core, the
// client engine and the host engine (pipe, pipe, loopback TCP), the last appending each frame
// to a log as the host engine appends its input record.
class RelayRecord
{
public:
    explicit RelayRecord(const std::string &folder)
    {
        const std::string relay = BENCH_RELAY_PATH;
        const std::string portFile = folder + "/mouse.port";
        if (!m_far.start(relay, {"receive", portFile, folder + "/relay.jsonl"}))
            die("cannot start the host engine's relay");
        const std::string port = relayPort(portFile);
        m_log = std::make_unique<bench::InputLogWatcher>(folder, "relay.jsonl");
        if (!m_near.start(relay, {"parent", relay, "send", port}))
            die("cannot start the controller's relays");
    }
    ~RelayRecord()
    {
        m_near.closeStdin();
        m_near.wait();
        m_far.wait();
    }
    RelayRecord(const RelayRecord &) = delete;
    RelayRecord &operator=(const RelayRecord &) = delete;

    // The request's message is a pointer event at x.
    double oneWay(const Value &request, int x)
    {
        base::FdWriter writer(m_near.stdinFd());
        const std::size_t from = m_log->size();
        const auto start = Clock::now();
        if (!base::WriteNative(writer, request))
            die("the relays stopped");
        // The relay records the whole frame; the event is its message.
        const auto inFrame = [event = pointerAt(x)](const Value &record) {
            const auto message = record.find("message");
            return message != record.end() && event(*message);
        };
        const auto recorded = m_log->waitFor(inFrame, from, 5s);
        if (!recorded)
            die("a frame never came through the relays");
        return micros(*recorded - start);
    }

private:
    testsupport::ChildProcess m_far;
    testsupport::ChildProcess m_near;
    std::unique_ptr<bench::InputLogWatcher> m_log;
};

struct MouseFigures
{
    bench::Latencies chain;
    bench::Latencies echo;
    bench::Latencies relay;
};

// Waits until the engines' channel carries input at all, then warms the path up.
void warmUpPointer(Session &session, bench::InputLogWatcher &log, int &x)
{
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
}

// Each event through the session, the echo and the relays in turn.
MouseFigures mouseLatencies(Session &session, int events)
{
    bench::InputLogWatcher log(session.inputFolder(), "input.jsonl");
    int x = 1;
    warmUpPointer(session, log, x);
    FramedEcho echo;
    RelayRecord relay(session.folder());
    std::vector<double> chain, echoed, relayed;
    for (int i = -kWarmUpEvents; i < events; ++i) {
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
        Value framed = request;
        framed["id"] = sent;
        framed["command"] = "native";
        const double e = echo.roundTrip(framed);
        const double r = relay.oneWay(framed, sent);
        if (i >= 0) {
            chain.push_back(micros(*recorded - start));
            echoed.push_back(e);
            relayed.push_back(r);
        }
        if (i % 50 == 0)
            session.dropEvents();
    }
    return {bench::Summarise(chain), bench::Summarise(echoed), bench::Summarise(relayed)};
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

int run(int runs, int events, int readCount)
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
    session.dropEvents();
    const ReadFigures reads = readLatencies(session, nextId, kFileSize, std::size_t(readCount));
    const MouseFigures mouse = mouseLatencies(session, events);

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
    std::printf("file read round trip (%zu reads of %zu bytes, answer frame %zu bytes): median "
                "%.1f us, p99 %.1f us; raw framed relay over the same hops: median %.1f us, "
                "p99 %.1f us\n",
        reads.count, kChunk, session.answerBytes(), reads.chain.median, reads.chain.p99,
        reads.relay.median, reads.relay.p99);
    std::printf("file read median round trip vs raw relay (inverted): ratio %.4f\n",
        reads.relay.median / reads.chain.median);
    std::printf("file read p99 round trip vs raw relay (inverted): ratio %.4f\n",
        reads.relay.p99 / reads.chain.p99);
    std::printf("mouseEvent frame to host input record (%d events): median %.1f us, p99 %.1f us; "
                "framed echo: median %.1f us, p99 %.1f us\n",
        events, mouse.chain.median, mouse.chain.p99, mouse.echo.median, mouse.echo.p99);
    std::printf("mouseEvent median latency vs echo (inverted): ratio %.4f\n",
        mouse.echo.median / mouse.chain.median);
    std::printf("mouseEvent p99 latency vs echo (inverted): ratio %.4f\n",
        mouse.echo.p99 / mouse.chain.p99);
    std::printf("raw framed relay over the same hops to a log record: median %.1f us, p99 %.1f "
                "us\n",
        mouse.relay.median, mouse.relay.p99);
    std::printf("mouseEvent median latency vs relay (inverted): ratio %.4f\n",
        mouse.relay.median / mouse.chain.median);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argument(argc, argv, "runs", 5), argument(argc, argv, "events", 200),
            argument(argc, argv, "reads", 1000));
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "e2e_session: %s\n", failure.what());
        return 1;
    }
}
