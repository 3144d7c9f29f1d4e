#pragma once

// halcyra-testbed-server: a stand-in for the outside server, for tests and the demo.
//
// One origin on 127.0.0.1 (HTTPS when a certificate is given). It serves the REST calls of the
// core and the host agent with their cookie and header rules, the directory event stream, the
// signalling WebSocket for hosts and controllers, diagnostics uploads, the signed update
// catalog and its downloads. State is in memory, seeded from JSON and optionally saved.
//
// With the control API switched on, paths under /testbed/ let a test read the state and
// inject faults (see control_api.cpp for the calls).
//
// Thread affinity: the creating thread, which must run a Qt event loop.

#include "internal/base/result.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace base {
class Clock;
}

namespace testbed {

struct ServerOptions
{
    quint16 port = 0;
    // HTTPS when both are set.
    QString certificateFile;
    QString keyFile;
    // Ed25519 PEM key of the update catalog; a key for this run only when empty.
    QString catalogKeyFile;
    // Initial state; the built-in demo state when empty.
    QString seedFile;
    // The state is written here after every change when set.
    QString saveFile;
    bool control = false;
    // Largest diagnostic report accepted, in decoded bytes; larger ones get 413.
    std::int64_t reportLimit = 524288;
    // Time a signalling connection has to authenticate.
    std::chrono::milliseconds signalAuthTimeout {10000};
    // Lifetime of a signal token.
    std::chrono::seconds signalTokenLifetime {60};
    // Interval of the comment lines that keep event streams open.
    std::chrono::milliseconds streamKeepAlive {15000};
    // Wall clock for sign-in expiry, catalog times and statistics; the system clock if null.
    base::Clock *clock = nullptr;
};

class Server
{
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Loads the seed and the keys, then listens.
    base::Status start();
    quint16 port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string origin() const;
    std::string catalogPublicKeyHex() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testbed
