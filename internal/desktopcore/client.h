#pragma once

// One controller session: this computer watching and operating a remote one.
//
// StartClient checks the request and the native client bundle, obtains a signal token, opens
// the server's signalling in the role "client" and waits for the host's decision, copies the
// client engine into a private folder, checks the copies and starts them, and tells the engine
// to connect through the session's own loopback signalling endpoint (client_signal.h). While
// the session runs, the engine's events go to the application (native, session-stage), its
// traffic counters become session_stats for the server, and the application's messages reach
// the engine through Command's admission (native_admission.h).
//
// The session ends on the first of: Close (disconnect, login, logout, the core's end), the end
// of the engine's output, the end of the server connection or of the engine's loopback
// connection, the end of the core's context. Then the engine is terminated, the connections
// and the endpoint close, session-ended is emitted, and the event reader removes the private
// folder once the engine has exited. The session is done once that clean-up has finished and
// nothing of its connections runs any more (which needs the Qt thread's event loop).
//
// Thread affinity: StartClient runs on the core's worker (the Qt thread); Command and Close may
// be called from any thread (the core's reader calls them).

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/json_canonical.h"
#include "internal/base/result.h"
#include "internal/desktopcore/client_options.h"
#include "internal/desktopcore/command_table.h"

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktopcore {

class Account;

// Counts of the engine's transport, accepted only when valid and never going back.
class nativeTrafficTracker
{
public:
    // The event's type is transportStatsUpdate, both counts are whole, finite numbers from 0 to
    // below 2^50, the route is direct, relay or unknown, and neither count went down.
    bool accept(const base::json::Value &event);
    std::int64_t received() const { return m_received; }
    std::int64_t sent() const { return m_sent; }
    const std::string &route() const { return m_route; }

private:
    std::int64_t m_received = 0;
    std::int64_t m_sent = 0;
    std::string m_route;
};

// What the event reader does with one engine event, by its type and whether the session is
// connected (before the event itself changes that).
enum class NativeEventRoute { Stage, Forward, Traffic, Drop };
NativeEventRoute routeNativeEvent(std::string_view type, bool connected);

// The core's frame for an engine event it forwards, {"message":<event>,"type":"native"} with the
// event's "connectionId" set to the session's id, written from the event's text as it stands
// when that text is in the writer's form: the same bytes as the tree would give, without
// building it. One per event reader, reused from event to event; not thread-safe.
class EventPassThrough
{
public:
    explicit EventPassThrough(std::string_view connectionId);

    // Takes one event's text (valid JSON, parsed already). False when it is no object in the
    // writer's form or its type is written with escapes: then the tree must carry it.
    bool take(std::string_view eventText);
    // The taken event's type, as the tree reads it (empty when missing or not a text).
    const std::string &type() const { return m_type; }
    // The forwarded frame of the taken event.
    std::string_view frame();

private:
    std::string m_connectionId; // as JSON text
    std::vector<base::json::RawMember> m_members;
    std::string m_type;
    std::string m_frame;
};

class Client;

using Emit = std::function<bool(const base::json::Value &)>;

QCoro::Task<base::Result<std::shared_ptr<Client>>> StartClient(base::CancellationToken context,
    Account &account, std::string clientPath, std::string device, std::string password, Emit emit,
    std::int64_t fps = 0, ClientOptions options = {});

class Client final : public ControllerSession, public std::enable_shared_from_this<Client>
{
public:
    ~Client() override;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const std::string &ID() const { return m_id; }
    const std::string &Device() const { return m_device; }

    // One application message for the engine, after admission; "SESSION_NOT_AUTHENTICATED"
    // while the engine is not connected to the host.
    base::Status Command(const base::json::Value &message);
    // Marks the session not connected and ends it; returns at once.
    void Close();
    // Closed once the session's clean-up has finished.
    base::CancellationToken done() const override { return m_done; }
    bool connected() const { return m_connected; }
    // The private folder of the engine's copy (empty before it was made).
    std::string privateFolder() const;

    base::Status command(const base::json::Value &message) override { return Command(message); }
    void end() override { Close(); }

private:
    struct Impl;
    friend QCoro::Task<base::Result<std::shared_ptr<Client>>> StartClient(base::CancellationToken,
        Account &, std::string, std::string, std::string, Emit, std::int64_t, ClientOptions);

    Client() = default;
    base::Status write(std::string_view body);
    void readNativeEvents();
    bool reportTraffic();

    std::string m_id;
    std::string m_device;
    std::string m_localID;
    std::atomic<bool> m_connected = false;
    base::CancellationToken m_done;
    std::mutex m_lock; // frames to the engine's standard input
    std::unique_ptr<Impl> m_impl;
    // Reads the engine's events until its output ends; joined by the destructor, which ends
    // the session (and so the engine) first. It holds no reference to the client.
    std::thread m_reader;
};

} // namespace desktopcore
