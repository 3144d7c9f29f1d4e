/*
 * Runs the core as a child process and exchanges JSON frames with it. Start spawns the process and
 * two threads: the reader parses frames from its output and hands each one either to the call
 * waiting for that id or to every event handler, and the writer takes queued bodies and writes
 * them to the process's input one at a time. CallAsync registers a waiter under a new id, queues
 * the body, waits for the write and then for the reply or a time-out, and settles the result. The
 * destructor or DisposeAsync ends the process, cancels pending calls and joins both threads, all
 * of which share one Shared object.
 */
#include "desktop/shell/core_bridge.h"

#include "desktop/shell/completion.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/core_frame.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wake_event.h"
#include "internal/platform/spawned_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace desktop {

namespace {

// Frame means the reply arrived; the other states are set by the timer, by cancellation and by the
// reader ending.
struct Reply
{
    enum class State { Frame, TimedOut, Canceled, Ended };
    State state = State::Frame;
    base::json::Value frame;
};

using ReplyCompletion = Completion<Reply>;
using WriteCompletion = Completion<Outcome<void>>;

// A job with closeInput set carries no body; the writer closes the process's input instead of
// writing.
struct WriteJob
{
    std::string body; // wiped once written or dropped
    std::shared_ptr<WriteCompletion> done;
    bool closeInput = false;
};

QString notRunningText()
{
    return UiText::Get(QStringLiteral("Aplikacja nie jest uruchomiona."));
}

Failure notRunning()
{
    return Failure(FailureKind::InputOutput, notRunningText().toStdString())
        .At("CoreBridge.CallAsync");
}

Failure canceled()
{
    return Failure(FailureKind::Canceled, "core call canceled").At("CoreBridge.CallAsync");
}

// Completes the waiter as timed out only if the sleep ran to the end; a sleep stopped through the
// token does nothing, and a reply that came first wins because only the first Complete counts.
QCoro::Task<> completeAfter(base::Clock &clock, std::chrono::milliseconds wait,
    base::CancellationToken token, std::shared_ptr<ReplyCompletion> waiter)
{
    const bool elapsed = co_await clock.sleep(wait, token);
    if (elapsed) {
        Reply reply;
        reply.state = Reply::State::TimedOut;
        waiter->Complete(std::move(reply));
    }
}

// The result false means the wait ran out before the process exited.
QCoro::Task<> completeAfter(base::Clock &clock, std::chrono::milliseconds wait,
    base::CancellationToken token, std::shared_ptr<Completion<bool>> done)
{
    const bool elapsed = co_await clock.sleep(wait, token);
    if (elapsed)
        done->Complete(false);
}

// Requests can carry passwords; their text must not linger in freed memory.
void wipeStrings(base::json::Value &value)
{
    if (value.is_string()) {
        base::wipe(value.get_ref<std::string &>());
    } else if (value.is_structured()) {
        for (auto &item : value)
            wipeStrings(item);
    }
}

bool isFile(const std::string &path)
{
    QFileInfo info(QString::fromStdString(path));
    return info.exists() && info.isFile();
}

} // namespace

struct CoreBridge::Shared
{
    Options options;
    base::Clock *clock = nullptr;

    std::mutex mutex; // waiters, ended, handlers, process
    std::unordered_map<std::int32_t, std::shared_ptr<ReplyCompletion>> waiters;
    bool ended = false;
    std::vector<EventHandler> handlers;
    std::unique_ptr<platform::SpawnedProcess> process;

    // Non-zero once the destructor or DisposeAsync starts, so the reader's end is then neither
    // recorded nor followed by a kill.
    std::atomic<int> closing {0};
    base::CancellationToken stop;
    // The reader also watches this event, so joinThreads can interrupt a blocking read.
    base::WakeEvent wake;

    std::mutex writeMutex;
    std::condition_variable writeReady;
    std::deque<WriteJob> writes;
    bool writerStop = false;

    std::thread reader;
    std::thread writer;

    void record(std::string_view component, std::string_view event, std::string_view code,
        const Failure *failure)
    {
        if (options.record)
            options.record(component, event, code, failure);
    }

    // The outcome of a call from its reply: the frame, or the failure it stands for.
    Outcome<base::json::Value> settle(const std::string &command, Reply reply)
    {
        switch (reply.state) {
        case Reply::State::TimedOut:
            return Fail(Failure(FailureKind::Timeout, "no reply from the core for " + command)
                            .At("CoreBridge.CallAsync"));
        case Reply::State::Canceled:
            return Fail(canceled());
        case Reply::State::Ended:
            return Fail(Failure(FailureKind::InputOutput,
                UiText::Get(QStringLiteral("Połączenie z aplikacją zostało zakończone."))
                    .toStdString())
                            .At("CoreBridge.CallAsync"));
        case Reply::State::Frame:
            break;
        }

        base::json::Value &frame = reply.frame;
        // For example, an error "DEVICE_BUSY" on "connect" with no diagnostic_cause is recorded as
        // event "connect-OTHER" with code "DEVICE_BUSY" and returned as a core failure.
        if (auto error = frame.find("error"); error != frame.end() && error->is_string()) {
            const std::string code = error->get<std::string>();
            std::string cause = "OTHER";
            if (auto c = frame.find("diagnostic_cause"); c != frame.end() && c->is_string())
                cause = c->get<std::string>();
            record("core", command + "-" + cause, code, nullptr);
            return Fail(Failure::FromCore(CoreException(code, command)).At("CoreBridge.CallAsync"));
        }
        if (IsTraced(command))
            record("core", command + "-completed", "", nullptr);
        return std::move(frame);
    }

    bool running()
    {
        std::lock_guard lock(mutex);
        // The process counts as running only if it exists, the reader has not ended and the
        // process has not exited.
        return process && !ended && !process->hasExited();
    }

    void readLoop(int fd)
    {
        base::FdReader in(fd, wake.fd());
        FrameReader frames;
        for (;;) {
            auto frame = frames.Read(in);
            if (!frame) {
                readerEnded(frame.error());
                return;
            }
            dispatch(std::move(*frame));
        }
    }

    void dispatch(base::json::Value frame)
    {
        std::optional<std::int32_t> id;
        // Only whole numbers from 1 to 2147483647 count as ids; a missing id, 0, 3.5 or a larger
        // number makes the frame an event.
        if (auto it = frame.find("id"); it != frame.end() && it->is_number()) {
            const double d = it->get<double>();
            if (d >= 1 && d <= 2147483647.0
                && d == static_cast<double>(static_cast<std::int32_t>(d)))
                id = static_cast<std::int32_t>(d);
        }
        if (id) {
            std::shared_ptr<ReplyCompletion> waiter;
            {
                std::lock_guard lock(mutex);
                if (auto w = waiters.find(*id); w != waiters.end()) {
                    waiter = std::move(w->second);
                    waiters.erase(w);
                }
            }
            // A reply with no matching waiter, such as one arriving after its call gave up, falls
            // through to the handlers.
            if (waiter) {
                Reply reply;
                reply.frame = std::move(frame);
                waiter->Complete(std::move(reply));
                return;
            }
        }
        // Handlers run on a copy, outside the lock, so a handler can take the mutex, for example
        // by registering another handler.
        std::vector<EventHandler> targets;
        {
            std::lock_guard lock(mutex);
            targets = handlers;
        }
        for (const auto &handler : targets) {
            // A failing handler must not stop the reading of replies.
            try {
                handler(frame);
            } catch (...) { }
        }
    }

    // Reached on any read failure, including the wake signal during shutdown.
    void readerEnded(const Failure &failure)
    {
        const bool closingNow = closing.load() != 0;
        if (!closingNow && !stop.isCanceled())
            record("core", "closed", DiagnosticTrace::CodeOf(failure), &failure);
        // Nobody reads replies any more: a core left alive would make every later call wait
        // for its time-out.
        if (!closingNow) {
            std::lock_guard lock(mutex);
            if (process)
                process->killGroup();
        }
        // Waiters are moved out under the lock, so no new call can register after ended is set and
        // be missed; they are completed outside it.
        std::unordered_map<std::int32_t, std::shared_ptr<ReplyCompletion>> orphans;
        {
            std::lock_guard lock(mutex);
            ended = true;
            orphans.swap(waiters);
        }
        for (auto &[id, waiter] : orphans) {
            Reply reply;
            reply.state = Reply::State::Ended;
            waiter->Complete(std::move(reply));
        }
    }

    void writeLoop(int fd)
    {
        base::FdWriter out(fd);
        for (;;) {
            WriteJob job;
            {
                std::unique_lock lock(writeMutex);
                writeReady.wait(lock, [this] { return writerStop || !writes.empty(); });
                // Returns only when stop has been requested and the queue is empty.
                if (writes.empty())
                    return;
                job = std::move(writes.front());
                writes.pop_front();
            }
            // Closing the input lets the core see the end of its input; DisposeAsync then waits
            // for it to exit.
            if (job.closeInput) {
                std::lock_guard lock(mutex);
                if (process)
                    process->closeStdin();
                continue;
            }
            // A call that gave up while waiting for its turn is not written.
            if (job.done->IsDone()) {
                base::wipe(job.body);
                continue;
            }
            // The write's outcome, success or failure, completes the call waiting on this job.
            auto written = WriteFrameBody(out, job.body);
            base::wipe(job.body);
            job.done->Complete(std::move(written));
        }
    }

    void enqueue(WriteJob job)
    {
        {
            std::lock_guard lock(writeMutex);
            writes.push_back(std::move(job));
        }
        writeReady.notify_one();
    }

    // Stops both threads; the process must be ended or its output closed first.
    void joinThreads()
    {
        // The reader is woken and joined before the writer is told to stop.
        wake.signal();
        if (reader.joinable())
            reader.join();
        {
            std::lock_guard lock(writeMutex);
            writerStop = true;
            for (auto &job : writes)
                base::wipe(job.body);
        }
        writeReady.notify_one();
        if (writer.joinable())
            writer.join();
    }
};

CoreBridge::CoreBridge()
    : CoreBridge(Options {})
{ }

CoreBridge::CoreBridge(Options options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->options = std::move(options);
    m_shared->clock = m_shared->options.clock ? m_shared->options.clock : &base::SystemClock();
}

// Sets closing before the kill so that readerEnded neither records the end nor kills again.
// Cancelling stop completes every pending call as canceled through its callback, and the threads
// are joined before the process object is destroyed.
CoreBridge::~CoreBridge()
{
    auto &s = *m_shared;
    s.closing.store(1);
    {
        std::lock_guard lock(s.mutex);
        if (s.process && !s.process->hasExited())
            s.process->killGroup();
    }
    s.stop.cancel();
    s.joinThreads();
    std::lock_guard lock(s.mutex);
    s.process.reset();
    s.wake.close();
}

void CoreBridge::Event(EventHandler handler)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->handlers.push_back(std::move(handler));
}

std::string CoreBridge::CorePath(const std::string &baseDir)
{
    return baseDir + "/halcyra-core";
}

// Prefers the engine under baseDir, then the one in a sibling engine folder; if neither exists it
// still returns the first path.
std::string CoreBridge::EnginePath(const std::string &baseDir)
{
    const std::string own = baseDir + "/engine/brisko_client";
    if (isFile(own))
        return own;
    const QString parent = QDir::cleanPath(
        QFileInfo(QString::fromStdString(baseDir + "/../engine/brisko_client")).absoluteFilePath());
    if (isFile(parent.toStdString()))
        return parent.toStdString();
    return own;
}

// Gives a null value when the reply is not an object or has no "result".
base::json::Value ResultOf(const base::json::Value &reply)
{
    if (reply.is_object()) {
        auto it = reply.find("result");
        if (it != reply.end())
            return *it;
    }
    return base::json::Value();
}

base::json::Value ObjectResultOf(const base::json::Value &reply)
{
    base::json::Value result = ResultOf(reply);
    return result.is_object() ? result : base::json::Value::object();
}

Outcome<void> CoreBridge::Start(const std::string &server)
{
    auto &s = *m_shared;
    {
        std::lock_guard lock(s.mutex);
        // A bridge starts at most once, and not after shutdown has begun.
        if (s.process || s.closing.load() != 0)
            return Fail(
                Failure(FailureKind::Argument, "core bridge already used").At("CoreBridge.Start"));
    }
    std::string base = s.options.baseDir;
    if (base.empty())
        base = QCoreApplication::applicationDirPath().toStdString();
    const std::string core = CorePath(base);
    if (!isFile(core)) {
        return Fail(Failure(FailureKind::InputOutput,
            "Nie znaleziono składników aplikacji. Uruchom pełną paczkę Halcyra Remote.")
                        .At("CoreBridge.Start"));
    }
    // A core that is gone must show up as a failed write, not end this process.
    std::signal(SIGPIPE, SIG_IGN);

    platform::SpawnOptions spawn;
    spawn.program = core;
    spawn.args = {"--server", server, "--client", EnginePath(base)};
    spawn.workingDir = base;
    auto process = platform::SpawnedProcess::Spawn(spawn);
    if (!process)
        return Fail(Failure::FromError(process.error()).At("CoreBridge.Start"));
    // A spawn that returns no process or no valid pid also counts as a failure.
    if (!*process || (*process)->pid() <= 0)
        return Fail(Failure(FailureKind::InputOutput, "Nie udało się uruchomić aplikacji.")
                        .At("CoreBridge.Start"));

    // The wake event is opened before the threads start, because the reader watches it.
    if (auto opened = s.wake.open(); !opened)
        return Fail(Failure::FromError(opened.error()).At("CoreBridge.Start"));
    const int in = (*process)->stdinFd();
    const int out = (*process)->stdoutFd();
    {
        std::lock_guard lock(s.mutex);
        s.process = std::move(*process);
    }
    // The threads get a raw pointer; the destructor and DisposeAsync join them before the last
    // owner can drop Shared.
    s.reader = std::thread([shared = m_shared.get(), out] { shared->readLoop(out); });
    s.writer = std::thread([shared = m_shared.get(), in] { shared->writeLoop(in); });
    return {};
}

pid_t CoreBridge::ProcessId() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->process ? m_shared->process->pid() : -1;
}

bool CoreBridge::IsTraced(std::string_view command)
{
    static constexpr std::string_view kTraced[] = {"login", "logout", "connect", "disconnect",
        "host-action", "update-check", "update-launch", "update-download", "diagnostics-seal"};
    for (auto traced : kTraced) {
        if (traced == command)
            return true;
    }
    return false;
}

// For example, host-action with name "install" gets 900 s, host-action with any other name gets 65
// s, and update-download gets 360 s.
std::chrono::milliseconds CoreBridge::TimeoutFor(
    const std::string &command, const base::json::Value &request)
{
    using namespace std::chrono_literals;
    if (command == "update-download")
        return 360s;
    if (command == "host-action") {
        auto name = request.find("name");
        if (name != request.end() && name->is_string() && name->get<std::string>() == "install")
            return 900s;
    }
    return 65s;
}

QCoro::Task<Outcome<base::json::Value>> CoreBridge::CallAsync(
    std::string command, std::optional<base::json::Value> arguments)
{
    // The calls keep the shared state alive even if they outlast a careless owner.
    std::shared_ptr<Shared> shared = m_shared;
    if (!shared->running())
        co_return Fail(notRunning());
    if (IsTraced(command))
        shared->record("core", command + "-requested", "", nullptr);

    // Ids start at 1 on the first call, the lowest value dispatch accepts as an id.
    const std::int32_t id = ++m_nextId;
    base::json::Value request = base::json::Value::object();
    // Non-object arguments are ignored, and the id and command overwrite any keys of the same
    // name.
    if (arguments && arguments->is_object())
        request = std::move(*arguments);
    request["id"] = id;
    request["command"] = command;
    const auto timeout = TimeoutFor(command, request);
    auto body = EncodeFrameBody(request);
    // The request is encoded first, then its strings are wiped; only the encoded body still holds
    // them.
    wipeStrings(request);

    auto waiter = std::make_shared<ReplyCompletion>();
    {
        std::lock_guard lock(shared->mutex);
        // Checked again under the lock because the reader may have ended since running() returned.
        if (shared->ended || !shared->process) {
            if (body)
                base::wipe(*body);
            co_return Fail(notRunning());
        }
        shared->waiters.emplace(id, waiter);
    }
    // Whoever removes the entry first wins: a call that gives up removes it, so that a late
    // reply becomes an event.
    struct Cleanup
    {
        Shared &shared;
        std::int32_t id;
        base::CancellationToken::CallbackId cancelId = 0;
        base::CancellationToken timer;
        ~Cleanup()
        {
            timer.cancel();
            shared.stop.removeCallback(cancelId);
            std::lock_guard lock(shared.mutex);
            shared.waiters.erase(id);
        }
    } cleanup {*shared, id};

    // If encoding failed, the waiter already registered is removed by Cleanup.
    if (!body)
        co_return Fail(body.error());

    auto written = std::make_shared<WriteCompletion>();
    // Cancelling stop completes both the write and the reply as canceled, so a call blocked at
    // either await resumes.
    cleanup.cancelId = shared->stop.onCancel([written, waiter] {
        written->Complete(Fail(canceled()));
        Reply reply;
        reply.state = Reply::State::Canceled;
        waiter->Complete(std::move(reply));
    });
    WriteJob job;
    job.body = std::move(*body);
    job.done = written;
    shared->enqueue(std::move(job));

    // If the call is canceled before the writer reaches its job, the writer sees the completion is
    // already done and skips the write.
    Outcome<void> sent = co_await *written;
    if (!sent)
        co_return Fail(sent.error());

    // The time-out counts from the end of the write.
    completeAfter(*shared->clock, timeout, cleanup.timer, waiter);
    // Resumes on the first of reply, time-out, cancellation or reader end.
    Reply reply = co_await *waiter;

    co_return shared->settle(command, std::move(reply));
}

// Closes the core's input and waits for it to exit until exitWait runs out, killing its process
// group if it has not. Only then are pending calls canceled and the threads joined.
QCoro::Task<void> CoreBridge::DisposeAsync()
{
    std::shared_ptr<Shared> shared = m_shared;
    shared->closing.store(1);
    platform::SpawnedProcess *process = nullptr;
    {
        std::lock_guard lock(shared->mutex);
        process = shared->process.get();
    }
    // A bridge that never started has nothing to close.
    if (!process)
        co_return;

    WriteJob close;
    close.closeInput = true;
    shared->enqueue(std::move(close));

    auto exited = std::make_shared<Completion<bool>>();
    QSocketNotifier notifier(process->exitFd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [exited] { exited->Complete(true); });
    base::CancellationToken timer;
    completeAfter(*shared->clock, shared->options.exitWait, timer, exited);
    // Checked after the notifier is set up, so an exit that happened before it existed is not
    // missed.
    if (process->hasExited())
        exited->Complete(true);
    const bool ended = co_await *exited;
    timer.cancel();
    notifier.setEnabled(false);
    // false means the timer won, so the process is killed.
    if (!ended)
        process->killGroup();

    // Cancelling completes any calls still pending as canceled before the threads are joined.
    shared->stop.cancel();
    shared->joinThreads();
    std::lock_guard lock(shared->mutex);
    shared->process.reset();
}

} // namespace desktop
