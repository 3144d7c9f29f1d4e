#include "internal/base/wait.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace base {
namespace {

// With no limit the wait sleeps in slices, which timers can hold.
constexpr std::chrono::hours kSlice {1};

// Registers the relays from the tokens to the waiter's own wake token, and removes them
// however the waiting frame ends. After removeCallback() returns no relay can post any more;
// queued posts to the anchor are dropped with it.
struct Relays
{
    QObject *anchor = new QObject;
    std::vector<std::pair<CancellationToken, CancellationToken::CallbackId>> ids;

    ~Relays()
    {
        for (auto &[token, id] : ids)
            token.removeCallback(id);
        anchor->deleteLater();
    }
};

} // namespace

QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::vector<CancellationToken> tokens)
{
    for (const auto &token : tokens) {
        if (token.isCanceled())
            co_return false;
    }
    CancellationToken wake;
    Relays relays;
    QObject *anchor = relays.anchor;
    for (const auto &token : tokens) {
        const auto id = token.onCancel([anchor, wake] {
            QMetaObject::invokeMethod(
                anchor, [wake] { wake.cancel(); }, Qt::QueuedConnection);
        });
        relays.ids.emplace_back(token, id);
    }
    if (limit)
        co_return co_await clock.sleep(*limit, wake);
    for (;;) {
        if (!co_await SystemClock().sleep(kSlice, wake))
            co_return false;
    }
}

QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    CancellationToken a, std::optional<CancellationToken> b, std::optional<CancellationToken> c)
{
    std::vector<CancellationToken> tokens;
    tokens.push_back(std::move(a));
    if (b)
        tokens.push_back(std::move(*b));
    if (c)
        tokens.push_back(std::move(*c));
    co_return co_await waitAny(clock, limit, std::move(tokens));
}

} // namespace base
