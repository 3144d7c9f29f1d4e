/*
 * Talks to the loopback chat endpoint over HTTP. New accepts only a valid chat address and keeps
 * its origin and key; request sends one exchange to /messages with the key in a header, and
 * snapshot, send and clear use it for GET, POST and DELETE, each requiring its own status.
 * Cancelling destroys the request's HTTP client, which aborts the exchange.
 */
#include "internal/hostui/chat_client.h"

#include "internal/base/json.h"
#include "internal/hostui/chat_address.h"
#include "internal/net/http_client.h"
#include "internal/sessionchat/frame.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace hostui {
namespace {

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

// Decodes a chat state, refusing bodies over kMaxChatStateBytes, the same cap request puts on
// responses.
base::Result<sessionchat::State> decodeChatState(std::string_view body)
{
    return sessionchat::DecodeState(body, kMaxChatStateBytes);
}

base::Result<ChatClient> ChatClient::New(std::string_view url)
{
    if (!validChatURL(url))
        return base::fail("invalid local chat address");
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    ChatClient client;
    // The origin is rebuilt from the port alone, so the Origin header and request URL use one
    // fixed spelling.
    client.m_origin = "http://127.0.0.1:" + std::to_string(parsed.port());
    client.m_key = parsed.fragment(QUrl::FullyDecoded).toStdString();
    return client;
}

QCoro::Task<base::Result<ChatClient::Answer>> ChatClient::request(
    base::CancellationToken ctx, QByteArray method, std::string text) const
{
    // A token already canceled fails before any connection is made.
    if (ctx.isCanceled())
        co_return base::fail(base::Error::canceled());
    net::HttpRequest request;
    request.method = method;
    request.url = QUrl(QString::fromStdString(m_origin + "/messages"));
    request.timeout = kChatExchangeTimeout;
    request.maxResponseBytes = static_cast<qint64>(kMaxChatStateBytes);
    request.headers = {
        {"Origin", QByteArray::fromStdString(m_origin)},
        {"X-Session-Key", QByteArray::fromStdString(m_key)},
        {"Content-Type", "application/json"},
        {"Connection", "close"},
    };
    // Only POST carries a body, {"text": ...} with the text written as a JSON string.
    if (method == "POST") {
        std::string body = "{\"text\":";
        base::json::AppendString(body, text);
        body += '}';
        request.body = QByteArray::fromStdString(body);
    }

    // A client of its own per request: its connection is never reused, and destroying it is how
    // a cancellation aborts the exchange.
    auto holder
        = std::make_shared<std::unique_ptr<net::HttpClient>>(std::make_unique<net::HttpClient>());
    // Guards the queued call: once the application object is gone, a cancellation does nothing.
    QPointer<QCoreApplication> app(QCoreApplication::instance());
    // The reset is posted to the application object's thread; the weak pointer finds nothing once
    // the exchange has ended and the holder is gone.
    const auto callback = ctx.onCancel([weak = std::weak_ptr(holder), app] {
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [weak] {
                if (auto held = weak.lock())
                    held->reset();
            },
            Qt::QueuedConnection);
    });
    // Kept as a raw pointer so the await does not own the client; a cancellation may destroy it
    // through the holder.
    net::HttpClient *http = holder->get();
    base::Result<net::HttpResponse> response = co_await http->send(std::move(request));
    // The callback is removed before the client is dropped, so later cancellations post no reset.
    ctx.removeCallback(callback);
    holder->reset();
    if (!response)
        co_return base::fail(std::move(response.error()));
    co_return Answer {response->status, std::move(response->body)};
}

QCoro::Task<base::Result<sessionchat::State>> ChatClient::snapshot(
    base::CancellationToken ctx) const
{
    auto answer = co_await request(ctx, "GET", {});
    if (!answer)
        co_return base::fail(std::move(answer.error()));
    if (answer->status != 200)
        co_return base::fail("chat session unavailable");
    auto state = decodeChatState(view(answer->body));
    if (!state)
        co_return state;
    // A decoded state with more than kMaxChatMessages messages is refused as a whole.
    if (state->messages.size() > kMaxChatMessages)
        co_return base::fail("chat limit");
    co_return state;
}

QCoro::Task<base::Status> ChatClient::send(base::CancellationToken ctx, std::string text) const
{
    if (!sessionchat::Valid(text))
        co_return base::fail("invalid message");
    auto answer = co_await request(ctx, "POST", std::move(text));
    if (!answer)
        co_return base::fail(std::move(answer.error()));
    if (answer->status != 204)
        co_return base::fail("message unavailable");
    co_return base::Status {};
}

QCoro::Task<base::Status> ChatClient::clear(base::CancellationToken ctx) const
{
    auto answer = co_await request(ctx, "DELETE", {});
    if (!answer)
        co_return base::fail(std::move(answer.error()));
    if (answer->status != 204)
        co_return base::fail("could not clear chat");
    co_return base::Status {};
}

} // namespace hostui
