#pragma once

// One HalcyraRemote per user name, session and server origin. The first process of such a
// triple (the primary instance) holds the instance lock and listens on the instance socket. A
// later start connects: the same build asks the running one to show its window ("show") and
// ends; a different build announces itself ("prep") and then, through ReplaceRunning, asks the
// running one to hand over ("swap") and waits until it has gone. The primary instance also
// hands over to different builds that do not speak this protocol (legacy builds).
//
// Threads: construction, ReplaceRunning, ReceivePending and Dispose on one thread (the main
// thread, later the user-interface thread). The events run on the listener's thread (or on the
// thread of ReceivePending); subscribers post their work to the user-interface thread.

#include "desktop/shell/failure.h"
#include "desktop/shell/handoff.h"
#include "internal/base/unique_fd.h"
#include "internal/base/wake_event.h"
#include "internal/platform/named_lock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace desktop {

class SingleInstance
{
public:
    using Notify = std::function<void()>;

    // server: the origin (required); activate: show a running instance of the same build;
    // notify: called when this primary instance is about to be replaced.
    SingleInstance(std::string server, bool activate, Notify notify);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // "HalcyraRemote-" and 24 upper-case hexadecimal digits of SHA-256 over
    // "<user>\n<session>\n<server without trailing '/'>".
    static std::string InstanceName(
        const std::string &user, std::int64_t session, const std::string &server);

    bool IsPrimary() const { return m_primary; }
    bool DifferentBuild() const { return m_differentBuild; }
    const std::optional<Peer> &RunningPeer() const { return m_runningPeer; }
    const std::string &Name() const { return m_name; }

    // Non-primary start of a different build: returns once the running instance and its core
    // have ended.
    Outcome<void> ReplaceRunning();
    // Delivers what arrived before anybody listened: a pending "swap" wins over a "show".
    void ReceivePending();
    // Stops the listener and releases the locks.
    void Dispose();

    void OnActivated(std::function<void()> handler);
    void OnReplacementRequested(std::function<void()> handler);
    void OnReplacementFailed(std::function<void(const Failure &)> handler);

private:
    void connectAsClient(bool activate);
    void listen();
    void serve(base::UniqueFd client);
    void replaceForLegacy(const Peer &peer);
    void raiseActivated();
    void raiseReplacementRequested();
    void raiseReplacementFailed(const Failure &failure);
    std::string socketPath() const;

    std::string m_server;
    std::string m_name;
    Notify m_notify;
    bool m_primary = false;
    bool m_differentBuild = false;
    std::optional<Peer> m_runningPeer;
    std::unique_ptr<platform::NamedLock> m_instanceLock;
    std::unique_ptr<platform::NamedLock> m_replacementLock;
    base::UniqueFd m_listener;
    base::WakeEvent m_cancel; // signalled = stop
    std::thread m_listenerThread;
    std::thread m_legacyThread;
    std::mutex m_mutex; // guards the handlers and m_legacyThread
    std::function<void()> m_activated;
    std::function<void()> m_replacementRequested;
    std::function<void(const Failure &)> m_replacementFailed;
    std::atomic<int> m_pendingActivation {0};
    std::atomic<int> m_pendingReplacement {0};
    std::atomic<int> m_legacyRelaunchStarted {0};
};

} // namespace desktop
