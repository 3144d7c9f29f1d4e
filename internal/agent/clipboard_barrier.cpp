#include "internal/agent/clipboard_barrier.h"

#include "internal/base/thread_reaper.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>

#include <simdjson.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProtocol = "tn-clipboard-ready-v1";
// Larger texts are never frames of this protocol.
constexpr std::size_t kMaxFrameBytes = 512;
// A text is refused before it is normalised when it is longer than this...
constexpr std::size_t kMaxTextBytes = 122880;
// ...and after, when its normalised form is.
constexpr std::size_t kMaxNormalisedBytes = 61440;
constexpr auto kWaitLimit = 1800ms;
constexpr auto kTick = 25ms;
// Accepted waits are at least this far apart.
constexpr auto kWaitSpacing = 100ms;

base::json::Document &threadDocument()
{
    thread_local base::json::Document doc;
    return doc;
}

struct Frame
{
    std::string protocol;
    std::string type;
    std::string id;
    std::string digest;
    bool ok = false;
};

std::string encode(std::string_view type, std::string_view id = {}, std::optional<bool> ok = {})
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("protocol", kProtocol);
    w.field("type", type);
    w.field("id", id, true);
    if (ok)
        w.field("ok", *ok);
    w.endObject();
    return out;
}

bool validId(std::string_view id)
{
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::optional<ClipboardDigest> decodeDigest(std::string_view hex)
{
    ClipboardDigest out {};
    if (hex.size() != out.size() * 2)
        return std::nullopt;
    const auto bytes = base::HexDecode(hex);
    if (!bytes)
        return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool holds(const ClipboardReader &reader, const ClipboardDigest &wanted)
{
    const std::optional<std::string> text = reader();
    if (!text)
        return false;
    const auto digest = clipboardDigest(*text);
    return digest && *digest == wanted;
}

} // namespace

std::optional<ClipboardDigest> clipboardDigest(std::string_view text)
{
    if (text.size() > kMaxTextBytes || text.find('\0') != std::string_view::npos
        || !simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    // Line ends as the clipboard's owner wrote them: CR LF and lone CR both become LF.
    std::string normal;
    normal.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normal += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            normal += text[i];
        }
    }
    if (normal.size() > kMaxNormalisedBytes)
        return std::nullopt;
    return base::Sha256(normal);
}

ClipboardReader ClipboardTextReader(platform::ClipboardText &clipboard)
{
    return [&clipboard]() -> std::optional<std::string> {
        auto text = clipboard.readText();
        if (!text || !*text)
            return std::nullopt;
        return std::move(**text);
    };
}

ClipboardReader SystemClipboardReader()
{
    return ClipboardTextReader(platform::SystemClipboardText());
}

QCoro::Task<bool> awaitClipboardDigest(base::CancellationToken stop, ClipboardDigest digest,
    ClipboardReader reader, std::chrono::milliseconds limit, base::Clock &clock)
{
    const auto start = clock.steadyNow();
    const auto deadline = start + limit;
    auto nextTick = start;
    for (;;) {
        if (stop.isCanceled())
            co_return false;
        if (holds(reader, digest))
            co_return true;
        const auto now = clock.steadyNow();
        // Like a ticker, ticks missed during a slow read are dropped rather than made up.
        while (nextTick <= now)
            nextTick += kTick;
        const auto wake = std::min(nextTick, deadline);
        if (wake <= now)
            co_return false;
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        const bool slept = co_await clock.sleep(pause, stop);
        // Canceled, or the limit came (before a tick due at the same time).
        if (!slept || wake == deadline)
            co_return false;
    }
}

struct ClipboardBarrier::State
{
    State(std::function<void(std::string_view)> write, base::CancellationToken stop,
        ClipboardReader reader, base::Clock &clock)
        : write(std::move(write))
        , stop(std::move(stop))
        , reader(std::move(reader))
        , clock(clock)
    { }

    // Runs on the wait's own thread until the wait has ended.
    static void runWait(std::shared_ptr<State> self, std::string id, ClipboardDigest digest);
    static QCoro::Task<> serveWait(
        std::shared_ptr<State> self, std::string id, ClipboardDigest digest, QEventLoop *loop);

    const std::function<void(std::string_view)> write;
    // The engine's closed signal, also canceled on its own when the barrier ends.
    const base::CancellationToken stop;
    const ClipboardReader reader;
    base::Clock &clock;

    mutable std::mutex mu;
    bool hello = false; // ready was sent
    bool busy = false; // a wait is being served
    std::optional<std::chrono::steady_clock::time_point> last; // the last accepted wait
    std::thread worker; // the latest wait's thread; its task has ended once busy is clear
};

void ClipboardBarrier::State::runWait(
    std::shared_ptr<State> self, std::string id, ClipboardDigest digest)
{
    // The system clock's timers need an event dispatcher on this thread.
    QEventLoop loop;
    QCoro::Task<> task = serveWait(std::move(self), std::move(id), digest, &loop);
    loop.exec();
    // Timers of ended sleeps were left to deleteLater(); this thread is about to end.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QCoro::Task<> ClipboardBarrier::State::serveWait(
    std::shared_ptr<State> self, std::string id, ClipboardDigest digest, QEventLoop *loop)
{
    bool matched = false;
    try {
        matched = co_await awaitClipboardDigest(
            self->stop, digest, self->reader, kWaitLimit, self->clock);
    } catch (...) {
        matched = false; // a failing reader leaves the wait unconfirmed
    }
    // After a stop (the engine closed, or the barrier ends) nothing more is written.
    if (!self->stop.isCanceled()) {
        try {
            self->write(encode("result", id, matched));
        } catch (...) {
            // Write failures are ignored.
        }
    }
    {
        std::lock_guard lock(self->mu);
        self->busy = false;
    }
    // With a FakeClock this runs on the thread that advanced it, hence a queued call.
    QMetaObject::invokeMethod(
        loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
}

ClipboardBarrier::ClipboardBarrier(std::function<void(std::string_view)> write,
    base::CancellationToken stop, ClipboardReader reader, base::Clock &clock)
    : m_state(std::make_shared<State>(std::move(write), stop.child(), std::move(reader), clock))
{ }

ClipboardBarrier::~ClipboardBarrier()
{
    m_state->stop.cancel();
    std::thread worker;
    {
        std::lock_guard lock(m_state->mu);
        worker = std::move(m_state->worker);
    }
    // Destroyed from within its own result, the thread is joined once the write has returned
    // and it has ended.
    base::JoinOrHandOver(worker);
}

bool ClipboardBarrier::serving() const
{
    std::lock_guard lock(m_state->mu);
    return m_state->busy;
}

bool ClipboardBarrier::receive(std::string_view text)
{
    if (text.size() > kMaxFrameBytes)
        return false;
    base::json::Document &doc = threadDocument();
    const auto end = base::json::ParseLeadingObject(doc, text);
    if (!end)
        return false;
    std::string protocol;
    base::json::RecordReader probe;
    probe.field("protocol", protocol);
    if (!probe.read(doc.root()) || protocol != kProtocol)
        return false;

    // Claimed from here on: whatever fails below is dropped without an answer.
    Frame f;
    base::json::RecordReader reader;
    reader.strict()
        .field("protocol", f.protocol)
        .field("type", f.type)
        .field("id", f.id)
        .field("digest", f.digest)
        .field("ok", f.ok);
    if (!reader.read(doc.root()) || reader.seen("ok") || !base::json::OnlySpaceFrom(text, *end))
        return true;

    State &s = *m_state;
    if (f.type == "hello" && f.id.empty() && f.digest.empty()) {
        bool first = false;
        {
            std::lock_guard lock(s.mu);
            first = !s.hello;
            s.hello = true;
        }
        if (first)
            s.write(encode("ready"));
        return true;
    }
    if (f.type != "wait" || !validId(f.id))
        return true;
    const auto digest = decodeDigest(f.digest);
    if (!digest)
        return true;

    std::lock_guard lock(s.mu);
    const auto now = s.clock.steadyNow();
    if (s.busy || (s.last && now - *s.last < kWaitSpacing) || s.stop.isCanceled())
        return true;
    // The previous wait has cleared busy, so its thread is only leaving its event loop.
    if (s.worker.joinable())
        s.worker.join();
    try {
        s.worker = std::thread(State::runWait, m_state, std::move(f.id), *digest);
    } catch (const std::system_error &) {
        return true; // no thread: the wait is dropped and the next one may try again
    }
    s.busy = true;
    s.last = now;
    return true;
}

} // namespace agent
