#pragma once

// The client of an owner panel: a local HTTP endpoint on 127.0.0.1, outside the product, that
// reports the state of a host and takes the owner's commands. Its address carries a key in the
// fragment, http://127.0.0.1:<port>/#<43 characters>, which goes with every request together
// with the panel's own origin.
//
// Every request goes straight to the panel (no proxy), may take 4 s and follows no redirect. The
// status is looked at first; an answer is read only when a success's answer is wanted, and then
// at most 16384 bytes of it. The request and answer bytes are overwritten when the call returns.
//
// Thread affinity: the thread that attached it (the core's worker); calls run one at a time.

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {
class HttpClient;
}

namespace ownerpanel {

inline constexpr std::chrono::seconds kRequestTimeout {4};
inline constexpr qsizetype kMaxAnswerBytes = 16384;
inline constexpr std::size_t kKeyLength = 43;

class OwnerClient
{
public:
    OwnerClient(std::string origin, std::string key);
    ~OwnerClient();
    OwnerClient(const OwnerClient &) = delete;
    OwnerClient &operator=(const OwnerClient &) = delete;

    // One request. Errors: HOST_ATTACHMENT_UNAVAILABLE (no answer), OWNER_ACTION_DENIED (a
    // status outside 2xx, redirects included, whatever its body), INVALID_OWNER_RESPONSE (a
    // longer wanted answer), and the decoding's own errors. With an answer reader, the answer is
    // decoded into it.
    QCoro::Task<base::Status> call(base::CancellationToken context, QByteArray method,
        QByteArray path, std::optional<base::json::Value> body,
        base::json::RecordReader *answer = nullptr);
    // The panel's state as a host-state object (15 keys).
    QCoro::Task<base::Result<base::json::Value>> snapshot(base::CancellationToken context);
    // Passes one of the owner's commands on: true after quit, a fresh snapshot after the others.
    // Commands the panel does not take (pointer-remote, update-start, ...) fail with
    // INVALID_COMMAND and nothing is sent.
    QCoro::Task<base::Result<base::json::Value>> action(
        base::CancellationToken context, std::string name, std::string value);

    const std::string &origin() const { return m_origin; }

private:
    std::string m_origin; // http://127.0.0.1:<port>
    std::string m_key;
    std::unique_ptr<net::HttpClient> m_http;
};

// Checks the address and makes a client of it; INVALID_OWNER_ENDPOINT for anything but
// http://127.0.0.1:<1024-65535>/#<43 of A-Z a-z 0-9 - _>.
base::Result<std::unique_ptr<OwnerClient>> attachOwner(std::string_view address);

} // namespace ownerpanel
