#include "internal/clientdiag/http_exchange.h"
#include "internal/base/completion.h"

#include "internal/base/json.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <utility>

namespace clientdiag {
namespace {

using base::Completion;

struct Exchange : std::enable_shared_from_this<Exchange>
{
    // Lives on the calling thread; the deadline and cancellation reach the exchange through it.
    QObject anchor;
    QTimer deadlineTimer;
    std::unique_ptr<net::HttpStream> stream;
    qsizetype keep = 0;
    CappedResponse response;
    std::optional<base::Error> error;
    bool ended = false;
    Completion done;

    // Ends the exchange once. The waiter resumes from the event loop, never from inside the
    // client's callbacks or an event of the anchor, because it frees the exchange when it is done.
    void end(std::optional<base::Error> failure)
    {
        if (std::exchange(ended, true))
            return;
        error = std::move(failure);
        // The stream is closed when the waiter resumes: aborting a reply from inside one of its
        // own signals upsets Qt.
        QTimer::singleShot(0, [self = shared_from_this()] { self->done.finish(); });
    }
};

} // namespace

QCoro::Task<base::Result<CappedResponse>> exchangeCapped(net::HttpClient &client,
    net::HttpRequest request, qsizetype keepBytes, base::CancellationToken cancel,
    QDeadlineTimer deadline)
{
    if (cancel.isCanceled())
        co_return base::fail(base::Error::canceled());
    if (deadline.hasExpired())
        co_return base::fail(base::Error::deadlineExceeded());

    auto ex = std::make_shared<Exchange>();
    ex->keep = std::max<qsizetype>(keepBytes, 0);
    const std::weak_ptr<Exchange> weak = ex;

    if (!deadline.isForever()) {
        const auto left = std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
        // The client's own wait for the head is only a backstop: ours ends the exchange first.
        request.timeout = left + std::chrono::seconds(1);
        ex->deadlineTimer.setSingleShot(true);
        QObject::connect(&ex->deadlineTimer, &QTimer::timeout, &ex->anchor,
            [raw = ex.get()] { raw->end(base::Error::deadlineExceeded()); });
        ex->deadlineTimer.start(left);
    }

    net::HttpStreamHandlers handlers;
    handlers.onResponse = [weak](const net::HttpResponse &head) {
        if (auto e = weak.lock())
            e->response.status = head.status;
    };
    handlers.onData = [weak](QByteArrayView chunk) {
        auto e = weak.lock();
        if (!e || e->ended)
            return;
        const qsizetype room = e->keep - e->response.body.size();
        if (chunk.size() <= room) {
            e->response.body.append(chunk);
            return;
        }
        e->response.body.append(chunk.first(room));
        e->response.truncated = true;
        e->end(std::nullopt);
    };
    handlers.onEnd = [weak](base::Status end) {
        if (auto e = weak.lock())
            e->end(end ? std::nullopt : std::optional<base::Error>(end.error()));
    };
    ex->stream = client.openStream(std::move(request), std::move(handlers));

    // The token may be cancelled on any thread; the exchange is ended on its own.
    const auto callback = cancel.onCancel([anchor = &ex->anchor, weak] {
        QMetaObject::invokeMethod(
            anchor,
            [weak] {
                if (auto e = weak.lock())
                    e->end(base::Error::canceled());
            },
            Qt::QueuedConnection);
    });

    co_await ex->done.wait();
    // After this the callback is neither running nor going to run, so the anchor may go.
    cancel.removeCallback(callback);
    ex->stream.reset();
    if (ex->error)
        co_return base::fail(std::move(*ex->error));
    co_return std::move(ex->response);
}

std::optional<std::string_view> leadingJsonObject(std::string_view text)
{
    const std::size_t end = base::json::LeadingObjectEnd(text);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = text.find('{');
    return text.substr(start, end - start);
}

} // namespace clientdiag
