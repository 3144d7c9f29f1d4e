#pragma once

// The local discovery endpoint: while a host runs, a page of its own server opened in a browser
// on this computer may ask GET http://127.0.0.1:47321/v1/device which device this is. Only that
// origin, naming the endpoint by its loopback address, gets an answer; the endpoint also answers
// the browser's private-network preflight for that GET.
//
// Thread affinity: StartDiscovery must be called on a thread with a Qt event loop; the endpoint
// serves on it. The online flag may be set from any thread. The endpoint closes when the
// context given at start ends (or with the last LocalDiscovery handle).

#include "internal/base/cancel.h"
#include "internal/base/result.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace agent {

inline constexpr quint16 kDiscoveryPort = 47321;
inline constexpr qsizetype kDiscoveryHeaderBytes = 8192;
inline constexpr std::chrono::seconds kDiscoveryHeadTimeout {2};
inline constexpr std::chrono::seconds kDiscoveryRequestTimeout {3};
inline constexpr std::chrono::seconds kDiscoveryWriteTimeout {3};
inline constexpr std::chrono::seconds kDiscoveryIdleTimeout {3};

// The port the endpoint listens on: 47321. Testing builds take HALCYRA_TEST_DISCOVERY_PORT when
// it is set (0: a free port), so that tests running side by side do not compete for it.
quint16 DiscoveryPort();

class LocalDiscovery
{
public:
    struct Endpoint;
    explicit LocalDiscovery(std::shared_ptr<Endpoint> endpoint);
    ~LocalDiscovery();
    LocalDiscovery(const LocalDiscovery &) = delete;
    LocalDiscovery &operator=(const LocalDiscovery &) = delete;

    // False at start; the host sets it on "ONLINE" and clears it when its connection ends.
    void setOnline(bool online);
    bool online() const;
    // The port listened on (the chosen one when 0 was asked for).
    quint16 port() const;

private:
    std::shared_ptr<Endpoint> m_endpoint;
};

// Validates the origin (base::ValidateServer's error; nothing listens then) and listens on
// 127.0.0.1:port; a taken port is an error ("cannot listen: ..."), and the caller goes on
// without discovery.
base::Result<std::shared_ptr<LocalDiscovery>> StartDiscovery(base::CancellationToken context,
    std::string origin, std::string deviceId, quint16 port = DiscoveryPort());

} // namespace agent
