/*
 * Builds the JSON body for a batch of diagnostic events, POSTs it through the given HTTP client,
 * and turns the answer into a status. The answer is capped at kMaxReceiptBytes. Both uploads share
 * writeEvents and post. The session upload adds Origin and CSRF headers. The host upload puts
 * device credentials in the body and wipes each copy it makes of them. isReceipt decides delivery
 * from the first capped bytes of the answer.
 */
#include "internal/clientdiag/upload.h"

#include "internal/base/json.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/http_exchange.h"

#include <QUrl>

#include <openssl/crypto.h>

#include <algorithm>

namespace clientdiag {
namespace {

constexpr char kPending[] = "diagnostic delivery pending";
constexpr char kInvalidReceipt[] = "invalid diagnostic receipt";
// Room for one encoded event; valid events are plain ASCII and fit their files.
constexpr std::size_t kEventRoom = 2048 + 64;

// Writes the "events" key and array into an object the caller has already begun, so it must come
// between beginObject and endObject; an empty vector gives "events":[].
void writeEvents(base::json::Writer &w, const std::vector<Event> &events)
{
    w.key("events");
    w.beginArray();
    for (const Event &event : events)
        writeEvent(w, event);
    w.endArray();
}

// Sets only the body and Content-Type; each caller adds its own headers afterward, since the host
// upload sends no Origin or CSRF token.
net::HttpRequest post(const std::string &url, QByteArray body)
{
    net::HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(url));
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    request.body = std::move(body);
    return request;
}

} // namespace

bool isReceipt(const QByteArray &head)
{
    // Only the first kMaxReceiptBytes bytes are searched, so an object that closes after byte 1024
    // is not found and the answer does not count.
    const std::string_view text(
        head.constData(), static_cast<std::size_t>(std::min(head.size(), kMaxReceiptBytes)));
    const auto object = leadingJsonObject(text);
    if (!object)
        return false;
    base::json::Document doc;
    if (!doc.parse(*object))
        return false;
    // ok defaults to false, so {} or a failed read gives no receipt; only a read that succeeds
    // with "ok" true counts.
    bool ok = false;
    base::json::RecordReader reader;
    reader.field("ok", ok);
    return reader.read(doc.root()) && ok;
}

QCoro::Task<base::Status> UploadSession(base::CancellationToken cancel, QDeadlineTimer deadline,
    net::HttpClient &client, std::string origin, std::string path, std::string csrfToken,
    std::vector<Event> events)
{
    std::string body;
    base::json::Writer w(body);
    w.beginObject();
    writeEvents(w, events);
    w.endObject();

    net::HttpRequest request = post(origin + path, QByteArray::fromStdString(body));
    request.headers.append(qMakePair(QByteArray("Origin"), QByteArray::fromStdString(origin)));
    request.headers.append(
        qMakePair(QByteArray("X-CSRF-Token"), QByteArray::fromStdString(csrfToken)));
    // The token is wiped from the parameter once it is in the header; the header's copy goes with
    // the request.
    base::wipe(csrfToken);

    auto answer
        = co_await exchangeCapped(client, std::move(request), kMaxReceiptBytes, cancel, deadline);
    if (!answer)
        co_return base::fail(answer.error());
    // Any status but 200, including 201, means not delivered even with a receipt in the body, so
    // the events stay queued.
    if (answer->status != 200 || !isReceipt(answer->body))
        co_return base::fail(kPending);
    co_return base::Status();
}

QCoro::Task<base::Status> UploadHost(base::CancellationToken cancel, QDeadlineTimer deadline,
    net::HttpClient &client, std::string origin, std::string deviceId, std::string deviceSecret,
    std::vector<Event> events)
{
    std::string body;
    // Reserved up front so the text holding the secret is never moved and left behind.
    body.reserve(events.size() * kEventRoom + deviceId.size() * 6 + deviceSecret.size() * 6 + 64);
    base::json::Writer w(body);
    w.beginObject();
    writeEvents(w, events);
    w.field("device_id", deviceId);
    w.field("device_secret", deviceSecret);
    w.endObject();
    // From here the secret's only copy is in body.
    base::wipe(deviceSecret);

    // Copied out so body can be wiped before the request waits on the network.
    QByteArray encoded(body.data(), static_cast<qsizetype>(body.size()));
    base::wipe(body);
    auto answer = co_await exchangeCapped(client, post(origin + "/api/host/client-errors", encoded),
        kMaxReceiptBytes, cancel, deadline);
    // The client may still share this buffer until its reply is gone; the request is over, so
    // the bytes are zeroed in place rather than in a detached copy.
    OPENSSL_cleanse(
        const_cast<char *>(encoded.constData()), static_cast<std::size_t>(encoded.size()));
    encoded.clear();
    if (!answer)
        co_return base::fail(answer.error());
    if (answer->status != 200)
        co_return base::fail(kPending);
    if (!isReceipt(answer->body))
        co_return base::fail(kInvalidReceipt);
    co_return base::Status();
}

} // namespace clientdiag
