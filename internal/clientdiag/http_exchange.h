#pragma once

// One HTTP exchange whose answer is read only as far as the caller needs it: the status and
// the first bytes of the body. Receipts and enrolment answers are small; reading no further
// bounds what a misbehaving server can make us hold, while the status of a large error page is
// still seen.
//
// Thread affinity: the thread of the client. The deadline covers the whole exchange, and
// cancelling the token ends it at once; both end only this request, not the client's others.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/net/http_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDeadlineTimer>

#include <optional>
#include <string_view>

namespace clientdiag {

struct CappedResponse
{
    int status = 0;
    QByteArray body; // at most the bytes asked for
    bool truncated = false; // more followed, and was not read
};

// Transport failures come back as the client reports them; an expired deadline as
// Error::deadlineExceeded(), a cancellation as Error::canceled().
QCoro::Task<base::Result<CappedResponse>> exchangeCapped(net::HttpClient &client,
    net::HttpRequest request, qsizetype keepBytes, base::CancellationToken cancel,
    QDeadlineTimer deadline);

// The text of the first JSON value in text when that value is an object: from its opening
// brace to the brace that closes it, anything after it ignored. Nothing when text does not
// start (after blanks) with an object or the object does not end within text. Only the
// nesting is followed; parse the result to validate it.
std::optional<std::string_view> leadingJsonObject(std::string_view text);

} // namespace clientdiag
