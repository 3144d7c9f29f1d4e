#pragma once

// The command table: maps a request's command to the operation that serves it, with the
// table's own checks. native and disconnect run in the reader task (dispatchInline); every
// other command runs in the single worker (dispatch).

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/desktopcore/client_options.h"
#include "internal/desktopcore/owner_service.h"
#include "internal/desktopcore/portable.h"
#include "internal/desktopcore/request.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ownerpanel {
class OwnerClient;
}
namespace updater {
class Manager;
}

namespace desktopcore {

class Account;
class Emitter;

constexpr std::size_t kMaxSessions = 8;

// A controller session as the table sees it.
class ControllerSession
{
public:
    virtual ~ControllerSession() = default;
    // Passes one message from the application to the session's engine.
    virtual base::Status command(const base::json::Value &message) = 0;
    // Marks the session not connected and cancels it; the session stops its engine itself.
    virtual void end() = 0;
    // Fires once the session has signalled its end.
    virtual base::CancellationToken done() const = 0;
    bool ended() const { return done().isCanceled(); }
};

// Connection id to session, under one mutex that is never held across a network call.
class SessionTable
{
public:
    std::shared_ptr<ControllerSession> find(const std::string &id) const;
    void insert(const std::string &id, std::shared_ptr<ControllerSession> session);
    // Ends and removes one session; false when the table does not hold it.
    bool endAndRemove(const std::string &id);
    // Ends and removes every session. Returns the done() of each session ended so far, here or
    // earlier, that is not done yet, so that the caller may wait until none of them runs.
    std::vector<base::CancellationToken> endAll();
    void removeEnded();
    std::size_t size() const;

private:
    void keepUntilDone(const std::shared_ptr<ControllerSession> &session);
    void pruneDone();

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ControllerSession>> m_sessions;
    // The done() of sessions removed before they were done.
    std::vector<base::CancellationToken> m_closing;
};

// Core state shared by the worker and by the two commands that run in the reader.
struct CoreState
{
    std::string origin;
    std::string clientPath;
    base::CancellationToken context;
    std::function<bool(const base::json::Value &)> emit;
    SessionTable sessions;
    // The account client of the origin (owned by the core); null serves no account command.
    Account *account = nullptr;
    // Time limits of controller sessions (tests shorten them).
    ClientOptions clientOptions;
    // Stops the running directory-events reader; empty while none runs.
    std::function<void()> stopDirectoryEvents;
    // The portable host once started; it stays after quit until the core ends.
    std::shared_ptr<PortableHost> portable;
    // The attached owner panel; a later successful attach-owner replaces it.
    std::shared_ptr<ownerpanel::OwnerClient> owner;
    // What a portable host is started with: the overlay, the chat watcher and the test seams.
    PortableOptions portableOptions;
    // The installed service's back end: its pipe, its manager and the overlay for its sessions.
    ServiceControlOptions serviceControl;
    // Once the owner-UI lease is held: its release, and the monitor that runs from then on until
    // the context ends (ownerMonitorDone fires when it has).
    std::function<void()> releaseOwnerLease;
    std::optional<QCoro::Task<>> ownerMonitor;
    base::CancellationToken ownerMonitorDone;

    void setHeldDeviceId(std::string id);
    std::string heldDeviceId() const;

private:
    mutable std::mutex m_heldMutex;
    std::string m_heldDeviceId;
};

class CommandHandler
{
public:
    virtual ~CommandHandler() = default;
    // Worker commands, one at a time, in order of arrival.
    virtual QCoro::Task<base::Result<base::json::Value>> dispatch(const Request &request) = 0;
    // native and disconnect, in the reader; must not wait on the network.
    virtual base::Result<base::json::Value> dispatchInline(const Request &request) = 0;
    // After a worker command failed: the result its answer still carries beside the error
    // (some commands answer true together with their error). Worker thread only.
    virtual std::optional<base::json::Value> takeResultOnError() { return std::nullopt; }
};

class CommandTable : public CommandHandler
{
public:
    explicit CommandTable(CoreState &state);
    ~CommandTable() override;

    QCoro::Task<base::Result<base::json::Value>> dispatch(const Request &request) override;
    base::Result<base::json::Value> dispatchInline(const Request &request) override;

    static bool isInline(const std::string &command)
    {
        return command == "native" || command == "disconnect";
    }
    // Commands served by the management handler.
    static bool isManagementCommand(const std::string &command);

private:
    using Outcome = base::Result<base::json::Value>;
    QCoro::Task<Outcome> connect(const Request &request);
    QCoro::Task<Outcome> presence(const Request &request);
    QCoro::Task<Outcome> contactSave(const Request &request);
    QCoro::Task<Outcome> contactDelete(const Request &request);
    QCoro::Task<Outcome> accountCommand(const Request &request);
    QCoro::Task<Outcome> management(const Request &request);
    QCoro::Task<Outcome> hostStatus();
    QCoro::Task<Outcome> hostAction(const Request &request);
    QCoro::Task<Outcome> installService();
    QCoro::Task<Outcome> serviceStatus();
    QCoro::Task<base::Status> takeOwnerLease();
    QCoro::Task<Outcome> serviceAction(const std::string &name, const std::string &value);
    QCoro::Task<Outcome> attachOwner(const Request &request);
    QCoro::Task<Outcome> updates(const Request &request);
    QCoro::Task<Outcome> diagnosticsSeal(const Request &request);
    QCoro::Task<Outcome> diagnosticsUpload(const Request &request);
    void startDirectoryEvents();
    void stopDirectoryEvents();

public:
    std::optional<base::json::Value> takeResultOnError() override
    {
        return std::exchange(m_resultOnError, std::nullopt);
    }

private:
    std::optional<base::json::Value> m_resultOnError;

    CoreState &m_state;
    // One update manager per core; its staged release lives as long as the core.
    std::unique_ptr<updater::Manager> m_updates;
};

} // namespace desktopcore
