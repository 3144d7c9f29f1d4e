#pragma once

// The two ways a batch of diagnostic events reaches the server: through a signed-in or guest
// session (the core), or with the device's own credentials (the host agent, the service, the
// installer).
//
// The server confirms a batch with a receipt: the first JSON value of its answer, within the
// first kMaxReceiptBytes bytes, is an object whose "ok" is true. Anything less leaves the
// events queued. Both run on the thread of the client they are given.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/clientdiag/event.h"
#include "internal/net/http_client.h"

#include <QCoroTask>
#include <QDeadlineTimer>

#include <string>
#include <vector>

namespace clientdiag {

inline constexpr qsizetype kMaxReceiptBytes = 1024;

// POSTs {"events":[...]} to origin + path with Origin and X-CSRF-Token, through the session's
// client (which carries its cookie). The core's paths are "/api/client-errors" (signed in) and
// "/api/guest/client-errors" (guest). A failed request comes back as it is; any answer but 200
// with a receipt is "diagnostic delivery pending".
QCoro::Task<base::Status> UploadSession(base::CancellationToken cancel, QDeadlineTimer deadline,
    net::HttpClient &client, std::string origin, std::string path, std::string csrfToken,
    std::vector<Event> events);

// POSTs {"events":[...],"device_id":...,"device_secret":...} to origin +
// "/api/host/client-errors". A failed request comes back as it is; a status other than 200 is
// "diagnostic delivery pending", a 200 without a receipt "invalid diagnostic receipt". The
// encoded body, which holds the secret, is wiped in every case.
QCoro::Task<base::Status> UploadHost(base::CancellationToken cancel, QDeadlineTimer deadline,
    net::HttpClient &client, std::string origin, std::string deviceId, std::string deviceSecret,
    std::vector<Event> events);

// Whether the first bytes of an answer hold a receipt.
bool isReceipt(const QByteArray &head);

} // namespace clientdiag
