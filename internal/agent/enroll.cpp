/*
 * Asks a server for a new device identity: EnrollTLS validates the origin, builds its own HTTP
 * client (optionally with roots from a PEM file), POSTs an empty JSON object to the devices path
 * and awaits an exchange capped in size and bounded by the time-out and cancellation token. A 201
 * answer's leading JSON object becomes the identity only when both shape predicates accept it. The
 * body is wiped on every path once read.
 */
#include "internal/agent/enroll.h"

#include "internal/base/crypto.h"

#include "internal/base/device_id.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/http_exchange.h"
#include "internal/net/http_client.h"

#include <QDeadlineTimer>
#include <QUrl>

namespace agent {
namespace {

constexpr char kInvalidAnswer[] = "invalid enrollment response";

} // namespace

bool isEnrolledDeviceId(std::string_view text)
{
    return base::IsDeviceId(text);
}

bool isEnrolledSecret(std::string_view text)
{
    // 43 characters is the unpadded URL-safe Base64 length of 32 bytes, so a trailing '=' or the
    // standard '+' and '/' fail the loop below.
    if (text.size() != 43)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

QCoro::Task<base::Result<identity::Identity>> EnrollTLS(
    base::CancellationToken cancel, std::string origin, EnrollSettings settings)
{
    if (auto st = base::ValidateServer(origin); !st)
        co_return base::fail(st.error());

    // A client of our own: its connections end with this call, and the caller's TLS roots
    // apply to this request only.
    net::HttpClient client;
    if (!settings.rootCertificatesFile.isEmpty()) {
        if (auto st = client.setRootCertificatesFile(settings.rootCertificatesFile); !st)
            co_return base::fail(st.error());
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(origin + "/api/devices"));
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    request.body = "{}";

    auto answer = co_await clientdiag::exchangeCapped(
        client, std::move(request), kMaxEnrollmentAnswer, cancel, QDeadlineTimer(settings.timeout));
    if (!answer)
        co_return base::fail(answer.error());
    if (answer->status != 201) {
        const int status = answer->status;
        base::wipe(answer->body);
        co_return base::fail(
            base::Error::httpStatus(status, "enrollment HTTP " + std::to_string(status)));
    }

    // Starting as the generic failure makes a truncated body, or one with no leading object, end
    // in the same error as a malformed identity.
    base::Result<identity::Identity> identity = base::fail(kInvalidAnswer);
    // A body cut at kMaxEnrollmentAnswer is rejected even when its prefix would parse.
    if (!answer->truncated) {
        const std::string_view body(
            answer->body.constData(), static_cast<std::size_t>(answer->body.size()));
        if (auto object = clientdiag::leadingJsonObject(body))
            identity = identity::parseIdentityJson(*object);
    }
    base::wipe(answer->body);
    if (!identity || !isEnrolledDeviceId(identity->deviceId) || !isEnrolledSecret(identity->secret))
        co_return base::fail(kInvalidAnswer);
    // Replaces any server the answer named, so the identity always points at the origin that was
    // asked.
    identity->server = origin;
    co_return std::move(*identity);
}

} // namespace agent
