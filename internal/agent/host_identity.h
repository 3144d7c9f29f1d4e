#pragma once

// Proof that a server knows this device: one host authentication on the server's signalling
// WebSocket, closed again as soon as the server has answered. A server migration asks it of the
// new server before anything on disk changes. The texts are the owner's (Polish); the network
// error that caused one is kept as its cause.
//
// Thread affinity: a coroutine on a thread with a Qt event loop.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/identity/identity.h"

#include <QCoroTask>
#include <QSslConfiguration>

#include <chrono>
#include <optional>
#include <string>

namespace base {
class Clock;
}

namespace agent {

inline constexpr std::chrono::seconds kVerifyHandshakeTimeout {10};
inline constexpr std::chrono::seconds kVerifyReadTimeout {10};
inline constexpr std::chrono::seconds kVerifyCloseTimeout {1};
inline constexpr std::size_t kVerifyMaxMessageBytes = 131072;

inline constexpr const char *kVerifyInvalidIdentity = "Nieprawidłowa tożsamość urządzenia.";
inline constexpr const char *kVerifyNeedsCertificateCheck
    = "Weryfikacja certyfikatu jest wymagana.";
inline constexpr const char *kVerifyCannotConnect
    = "Nie można bezpiecznie połączyć się z nowym serwerem. Sprawdź adres i certyfikat.";
inline constexpr const char *kVerifySendFailed
    = "Nie udało się zweryfikować urządzenia na nowym serwerze.";
inline constexpr const char *kVerifyNotConfirmed
    = "Nowy serwer nie potwierdził dotychczasowego ID. Adres i tożsamość nie zostały zmienione; "
      "sprawdź, czy serwer używa tego samego rejestru urządzeń i czy agent nie działa już w "
      "innym procesie.";

// Authenticates identity as a host at server's signalling (wss, TLS 1.2 or newer with tls, which
// must verify the server's certificate) and succeeds on "auth_ok". Every wait ends at deadline
// when it comes before its own limit, and at once when context ends. Errors: ValidateServer's,
// and the texts above.
QCoro::Task<base::Status> VerifyHostIdentity(base::CancellationToken context,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string server,
    QSslConfiguration tls, identity::Identity identity, base::Clock *clock = nullptr);

} // namespace agent
