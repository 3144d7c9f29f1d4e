#include "internal/agent/engine.h"

#include "internal/agent/engine_events.h"
#include "internal/agent/engine_pins.h"
#include "internal/base/build_info.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"
#include "internal/base/native_frame.h"
#include "internal/base/unique_fd.h"
#include "internal/base/utf8.h"
#include "internal/clientdiag/event.h"
#include "internal/platform/blocked_files.h"
#include "internal/platform/spawned_process.h"
#include "internal/sessionchat/frame.h"
#include "internal/sessionfiles/session.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace fs = std::filesystem;

namespace {

// Writes on the engine's standard input. A write to an engine that has gone fails with EPIPE
// instead of raising SIGPIPE in the whole process: the signal is blocked on this thread for
// the write, and one it caused is taken back before the mask is restored.
class EngineInput final : public base::ByteWriter
{
public:
    explicit EngineInput(int fd)
        : m_fd(fd)
    { }

    base::Status write(std::string_view bytes) override
    {
        return withoutPipeSignal([&] { return base::WriteFully(m_fd, bytes); });
    }

    // A frame's length and body in one call, so that the engine wakes once for it.
    base::Status writeGather(std::string_view head, std::string_view body) override
    {
        return withoutPipeSignal([&] { return base::WriteFullyGather(m_fd, head, body); });
    }

private:
    // write returns 0 or an errno value.
    template<class Write>
    base::Status withoutPipeSignal(Write write)
    {
        if (m_fd < 0)
            return base::fail("engine input closed");
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t old;
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
        sigset_t pending;
        sigpending(&pending);
        const bool wasPending = sigismember(&pending, SIGPIPE);
        const int error = write();
        if (error == EPIPE && !wasPending) {
            const timespec none {};
            while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) { }
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (error != 0)
            return base::fail(base::Error::system(error, "cannot write to the native engine"));
        return {};
    }

    int m_fd;
};

bool ownedByUs(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool writableByOthers(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The engine folder and every folder above it must be owned by this user or root and be
// writable by nobody else (a folder above may be shared when it is sticky, as /tmp is), so
// that nobody can swap a verified file before it runs.
base::Status checkFolderChain(const fs::path &folder)
{
    for (fs::path p = folder;; p = p.parent_path()) {
        struct stat st
        {
        };
        if (::lstat(p.c_str(), &st) != 0)
            return base::fail(base::Error::fileOperation("stat", p.string(), errno));
        const bool shared = writableByOthers(st) && (p == folder || !(st.st_mode & S_ISVTX));
        if (!S_ISDIR(st.st_mode) || !ownedByUs(st) || shared)
            return base::fail("engine folder can be changed by others: " + p.string());
        if (p == p.parent_path())
            return {};
    }
}

// Verifies the bundle and returns the executable's path with its folder resolved, which is the
// path that is started.
base::Result<std::string> verifyBundle(const std::string &path)
{
    const auto bundle = PinnedHostBundle();
    const fs::path given(path);
    if (given.filename().string() != bundle[0].name)
        return base::fail("expected pinned " + std::string(bundle[0].name));
    fs::path folder = given.parent_path();
    if (folder.empty())
        folder = ".";
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
        return base::fail(base::Error::fileOperation("resolve", folder.string(), errno));
    const fs::path dir(resolved);
    if (auto s = checkFolderChain(dir); !s)
        return base::fail(s.error());

    for (const PinnedFile &file : bundle) {
        const std::string filePath = (dir / file.name).string();
        base::UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return base::fail(base::Error::fileOperation("open", filePath, errno));
        struct stat st
        {
        };
        if (::fstat(fd.get(), &st) != 0)
            return base::fail(base::Error::fileOperation("stat", filePath, errno));
        if (!S_ISREG(st.st_mode) || !ownedByUs(st) || writableByOthers(st))
            return base::fail("engine file can be changed by others: " + filePath);
        auto digest = base::Sha256HexOfFile(fd.get(), filePath);
        if (!digest)
            return base::fail(digest.error());
        if (*digest != file.sha256)
            return base::fail("native bundle checksum mismatch: " + std::string(file.name));
    }
    return (dir / bundle[0].name).string();
}

// The engine keeps its configuration there: a real folder of ours that nobody else can write.
base::Status checkSessionFolder(const std::string &folder)
{
    struct stat st
    {
    };
    if (folder.empty() || folder.front() != '/' || ::lstat(folder.c_str(), &st) != 0
        || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || writableByOthers(st)) {
        return base::fail("invalid session folder");
    }
    return {};
}

std::string helloFrame()
{
    return R"({"id":1,"type":"hello"})";
}

std::string connectFrame(const std::string &address, std::string_view apiKey,
    std::string_view accessCode, const std::string &deviceId, const base::json::Value &ice)
{
    const base::json::Value none = base::json::Value::array();
    const base::json::Value &servers = ice.is_array() ? ice : none;
    // Room for the worst escaping first: the secrets go in before the ICE list, which can be
    // long, and a text that grows would leave copies of them in the buffers it outgrew.
    std::string out;
    out.reserve(256 + 6 * (address.size() + apiKey.size() + 2 * accessCode.size() + deviceId.size())
        + base::json::EncodedSizeBound(servers));
    base::json::Writer w(out);
    w.beginObject();
    w.field("id", 2);
    w.field("type", "connect");
    w.field("signalingServerUrl", "ws://" + address);
    w.field("apiKey", apiKey);
    w.field("accessCode", accessCode);
    w.field("deviceId", deviceId);
    w.field("accessCodeValue", accessCode);
    w.field("userName", "owner");
    w.field("useElevatedHost", false);
    w.key("iceConfig");
    w.beginObject();
    w.key("iceServers");
    w.value(servers);
    w.field("lifetimeDuration", "600s");
    w.endObject();
    w.endObject();
    return out;
}

// The engine's own log files cannot be written while the guard is held; releasing it removes
// them.
base::Result<std::unique_ptr<platform::BlockedFiles>> blockNativeLog(const std::string &folder)
{
    return platform::BlockedFiles::Block(
        folder, std::vector<std::string>(std::begin(kEngineLogNames), std::end(kEngineLogNames)));
}

base::Result<base::SecureBytes> token()
{
    auto text = base::RandomToken(32);
    if (!text)
        return base::fail(text.error());
    base::SecureBytes value(*text);
    base::wipe(*text);
    return value;
}

} // namespace

// Destroys an engine on its own thread, whichever thread drops the last reference.
struct EngineDeleter
{
    void operator()(Engine *engine) const
    {
        QThread *thread = engine->m_thread;
        if (QThread::currentThread() == thread) {
            delete engine;
            return;
        }
        QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread);
        if (!loop
            || !QMetaObject::invokeMethod(
                loop, [engine] { delete engine; }, Qt::QueuedConnection)) {
            delete engine;
        }
    }
};

base::Status VerifyEngine(const std::string &path)
{
    auto verified = verifyBundle(path);
    if (!verified)
        return base::fail(verified.error());
    return {};
}

Engine::Engine(base::CancellationToken context, const EngineOptions &options)
    : m_thread(QThread::currentThread())
    , m_clock(options.clock ? *options.clock : base::SystemClock())
    , m_options(options)
    , m_context(context)
    , m_scope(context.child())
{ }

std::shared_ptr<Engine> Engine::make(base::CancellationToken context, const EngineOptions &options,
    const std::string &sessionFolder, const std::string &deviceId)
{
    std::shared_ptr<Engine> engine(new Engine(context, options), EngineDeleter {});
    engine->m_diagnostics = std::make_unique<clientdiag::Queue>(
        (fs::path(sessionFolder).parent_path() / "diagnostics-auto").string(), engine->m_clock);
    engine->m_diagnosticDevice = deviceId;
    std::weak_ptr<Engine> weak = engine;

    // The chat may outlive the engine with whoever reads it.
    engine->m_chat = sessionchat::New(
        [weak](std::string_view text) -> base::Status {
            auto e = weak.lock();
            if (!e || !e->m_connected.fired())
                return base::fail("chat unauthenticated");
            return e->writeChat("message", text);
        },
        [weak](std::string_view type) -> base::Status {
            auto e = weak.lock();
            if (!e)
                return base::fail("engine unavailable");
            return e->writeChat(type);
        },
        engine->m_clock);

    // The barrier's waits run on tasks of their own, which may end after the engine.
    engine->m_pasteBarrier = std::make_unique<ClipboardBarrier>(
        [weak](std::string_view text) {
            if (auto e = weak.lock())
                e->writePeerTextOpen(text);
        },
        engine->m_closed.token(),
        options.clipboardText ? options.clipboardText : SystemClipboardReader(), engine->m_clock);
    return engine;
}

Engine::~Engine()
{
    Close();
    if (m_endpoint)
        m_endpoint->close();
    if (m_reader.joinable())
        m_reader.join();
    if (m_copyTask.joinable())
        m_copyTask.join();
    m_pasteBarrier.reset();
    m_scope.removeCallback(m_killId);
    m_endpoint.reset();
    m_logGuards.reset();
    m_process.reset();
}

// The engine's loopback endpoint, with fresh tokens for the engine to present. Returns the API
// key, which the connect frame carries.
base::Result<base::SecureBytes> Engine::openEndpoint(
    const EngineStart &start, const EngineOptions &options)
{
    EngineEndpointConfig config;
    config.deviceId = start.deviceId;
    config.accessPassword = base::SecureBytes(start.accessPassword.view());
    config.iceServers = start.iceServers;
    config.authTimeout = options.authTimeout;
    for (base::SecureBytes *value : {&config.apiKey, &config.deviceSecret, &config.signalToken}) {
        auto made = token();
        if (!made)
            return base::fail(made.error());
        *value = std::move(*made);
    }
    base::SecureBytes apiKey(config.apiKey.view());
    EngineEndpoint::Hooks hooks;
    // The endpoint belongs to the engine, so the engine outlives every call of these.
    hooks.ready = [this] { m_ready.fire(); };
    hooks.close = [this] { Close(); };
    m_endpoint = std::make_unique<EngineEndpoint>(
        std::move(config), m_out, m_scope, m_clock, std::move(hooks));
    if (auto s = m_endpoint->listen(); !s)
        return base::fail(s.error());
    return apiKey;
}

// The engine's process in the session folder, with its logs held, and the reader of its events.
base::Status Engine::spawn(const std::string &executable, const std::string &folder)
{
    auto guards = blockNativeLog(folder);
    if (!guards)
        return base::fail(guards.error());
    m_logGuards = std::move(*guards);
    platform::SpawnOptions spawn;
    spawn.program = executable;
    // The system's null device stands for the log file the engine is told to use.
    spawn.args = {"--config-dir=" + folder, "--log-dir=" + folder, "--log-file=/dev/null",
        "--disable-logging", "--log-level=3"};
    spawn.workingDir = folder;
    auto process = platform::SpawnedProcess::Spawn(spawn);
    if (!process) {
        m_logGuards.reset();
        return base::fail(process.error());
    }
    m_process = std::move(*process);
    m_input = std::make_unique<EngineInput>(m_process->stdinFd());
    m_killId = m_scope.onCancel([this] { m_process->killGroup(); });
    m_reader = std::thread([this] { readEngineEvents(); });
    return {};
}

// Hello and connect, then the wait for the engine's readiness. The failure, if any.
QCoro::Task<std::optional<base::Error>> Engine::introduce(const EngineStart &start,
    const base::SecureBytes &apiKey, const EngineOptions &options, base::CancellationToken context)
{
    if (auto s = writeFrame(helloFrame()); !s)
        co_return s.error();
    std::string connect = connectFrame(m_endpoint->address(), apiKey.view(),
        start.accessPassword.view(), start.deviceId, start.iceServers);
    const base::Status written = writeFrame(connect);
    base::wipe(connect);
    if (!written)
        co_return written.error();
    std::vector<base::CancellationToken> tokens {m_ready.token(), m_closed.token(), m_scope};
    co_await base::waitAny(m_clock, options.readyTimeout, std::move(tokens));
    if (m_ready.fired() && !m_closed.fired())
        co_return std::nullopt;
    if (context.isCanceled())
        co_return base::Error::canceled();
    if (m_closed.fired())
        co_return base::Error(
            "native engine rejected configuration; local endpoints/events: " + joinedTrace());
    if (m_scope.isCanceled())
        co_return base::Error::canceled();
    co_return base::Error("native engine startup timeout; local endpoints: " + joinedTrace());
}

QCoro::Task<base::Result<std::shared_ptr<Engine>>> StartEngine(
    base::CancellationToken context, EngineStart start, EngineOptions options)
{
    auto executable = verifyBundle(start.enginePath);
    if (!executable)
        co_return base::fail(executable.error());
    if (auto s = checkSessionFolder(start.sessionFolder); !s)
        co_return base::fail(s.error());
    if (context.isCanceled())
        co_return base::fail(base::Error::canceled());

    std::shared_ptr<Engine> engine
        = Engine::make(context, options, start.sessionFolder, start.deviceId);
    auto apiKey = engine->openEndpoint(start, options);
    if (!apiKey) {
        engine->cancel();
        co_return base::fail(apiKey.error());
    }
    std::optional<base::Error> failure;
    if (auto s = engine->spawn(*executable, start.sessionFolder); !s)
        failure = s.error();
    else
        failure = co_await engine->introduce(start, *apiKey, options, context);
    if (!failure)
        co_return engine;

    // The caller may remove the folder at once: the process is gone and the logs released,
    // or the clean-up time has passed.
    engine->Close();
    if (engine->m_process) {
        std::vector<base::CancellationToken> finished {engine->m_finished.token()};
        co_await base::waitAny(engine->m_clock, options.cleanupTimeout, std::move(finished));
    }
    co_return base::fail(std::move(*failure));
}

base::Status Engine::Send(std::string_view payload, std::string_view clientId)
{
    const std::string_view trimmed = payload.substr(base::LeadingWhiteSpace(payload));
    if (trimmed.empty() || trimmed.front() != '<')
        return base::fail("invalid Jingle");
    return m_endpoint->sendPayload(clientId, payload);
}

void Engine::Close()
{
    if (m_closeOnce.exchange(true))
        return;
    if (m_chat)
        m_chat->Close();
    m_closed.fire();
    m_scope.cancel();
    onEngineThread([this] {
        if (m_endpoint)
            m_endpoint->close();
    });
    std::lock_guard files(m_fileMutex);
    if (m_files) {
        m_files->Close();
        m_files.reset();
    }
    flushFileFailures();
}

void Engine::cancel()
{
    m_scope.cancel();
}

void Engine::onEngineThread(std::function<void()> fn)
{
    if (QThread::currentThread() == m_thread)
        fn();
    else
        QMetaObject::invokeMethod(&m_anchor, std::move(fn), Qt::QueuedConnection);
}

void Engine::joinGroup(std::weak_ptr<sessionGroup> group)
{
    std::lock_guard lock(m_groupMutex);
    m_group = std::move(group);
}

std::shared_ptr<sessionGroup> Engine::group() const
{
    std::lock_guard lock(m_groupMutex);
    return m_group.lock();
}

std::vector<std::string> Engine::trace() const
{
    return m_endpoint ? m_endpoint->trace() : std::vector<std::string> {};
}

std::string Engine::joinedTrace() const
{
    std::string out;
    for (const std::string &entry : trace()) {
        if (!out.empty())
            out += ", ";
        out += entry;
    }
    return out;
}

base::Status Engine::writeFrame(std::string_view body)
{
    std::lock_guard lock(m_nativeMutex);
    return writeFrameLocked(body);
}

base::Status Engine::writeFrameLocked(std::string_view body)
{
    if (!m_input)
        return base::fail("engine not started");
    return base::WriteNativeText(*m_input, body);
}

namespace {

std::string peerTextFrame(std::string_view text)
{
    std::string body;
    base::json::Writer w(body);
    w.beginObject();
    w.field("type", "skillBridgeSend");
    w.field("data", text);
    w.endObject();
    return body;
}

} // namespace

base::Status Engine::writePeerText(std::string_view text)
{
    return writeFrame(peerTextFrame(text));
}

base::Status Engine::writePeerTextLocked(std::string_view text)
{
    return writeFrameLocked(peerTextFrame(text));
}

void Engine::writePeerTextOpen(std::string_view text)
{
    std::lock_guard lock(m_nativeMutex);
    if (m_closed.fired())
        return;
    (void)writePeerTextLocked(text);
}

void Engine::recordFailure(std::string_view component, std::string_view operation,
    std::string_view code, std::int64_t count)
{
    if (!m_diagnostics || count < 1)
        return;
    clientdiag::Event event = clientdiag::New(
        component, operation, code, base::VersionText(), base::BuildNumber(), m_clock);
    event.deviceId = m_diagnosticDevice;
    event.count = std::min(count, clientdiag::kMaxCount);
    m_diagnostics->Record(event);
}

void Engine::chatHistoryPage(std::uint64_t before)
{
    const auto now = m_clock.steadyNow();
    if (!m_historyRead || now - *m_historyRead >= std::chrono::seconds(1)) {
        m_historyRead = now;
        m_historyReads = 0;
    }
    if (++m_historyReads > 10)
        return;

    std::lock_guard lock(m_nativeMutex);
    auto write = [this](sessionchat::Frame frame) {
        frame.protocol = std::string(sessionchat::kProtocol);
        if (auto text = sessionchat::Encode(std::move(frame)))
            (void)writePeerTextLocked(*text);
    };
    auto page = m_chat->HistoryPage(before);
    if (!page) {
        write(sessionchat::Frame {.type = "history-unavailable"});
        return;
    }
    write(sessionchat::Frame {.type = "history-start", .before = before});
    for (const sessionchat::Message &message : *page)
        write(sessionchat::Frame {.type = "history-item",
            .text = message.text,
            .number = message.number,
            .from = message.from});
    write(sessionchat::Frame {.type = "history-end",
        .number = page->empty() ? 0 : page->front().number,
        .more = page->size() == sessionchat::kKeptMessages});
}

base::Status Engine::writeChat(std::string_view type, std::string_view text)
{
    auto frame = sessionchat::Encode(type, text);
    if (!frame)
        return base::fail(frame.error());
    return writePeerText(*frame);
}

void Engine::readEngineEvents()
{
    base::FdReader reader(m_process->stdoutFd());
    base::json::Document doc;
    for (;;) {
        auto body = base::ReadNativeBody(reader);
        if (!body)
            break;
        auto event = DecodeEngineEvent(doc, *body);
        if (!event)
            break;
        if (event->kind == EngineEvent::Kind::Failed) {
            m_endpoint->addTrace(std::move(event->text), false);
            break;
        }
        if (event->kind == EngineEvent::Kind::Connected)
            m_connected.fire();
        else if (event->kind == EngineEvent::Kind::PeerText)
            receiveChat(event->text); // to the end before the next event is read
    }
    Close();
    m_process->killGroup(); // waits for it to have exited
    m_logGuards.reset();
    m_finished.fire();
}

} // namespace agent
