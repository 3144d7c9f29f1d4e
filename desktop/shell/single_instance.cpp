/*
 * Keeps one running instance per user, session and server origin. The constructor either takes the
 * named instance lock and starts a listener thread on a local socket, or connects as a client and
 * compares its build with the running process's build. The listener reads four-byte messages
 * ("show", "swap") and raises the handler events, or hands over to a legacy build through a
 * separate relaunch thread; ReplaceRunning is the client side of a handover. Events are also kept
 * in atomic pending flags that ReceivePending replays for late subscribers. Dispose signals the
 * cancel event and joins both threads before the socket and locks are released.
 */
#include "desktop/shell/single_instance.h"

#include "internal/base/crypto.h"
#include "internal/platform/identity.h"
#include "internal/platform/local_socket.h"
#include "internal/platform/process_facts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace desktop {

using namespace handoff_codes;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectWait = 2000ms;
constexpr auto kMessageWait = 2000ms;
constexpr auto kReplaceConnectWait = 1500ms;
// ReplaceRunning waits kSwapExitWait when the running build holds the replacement lock and
// kLegacyExitWait otherwise; kCoreExitWait then applies to its core.
constexpr auto kSwapExitWait = 15000ms;
constexpr auto kLegacyExitWait = 1500ms;
constexpr auto kCoreExitWait = 8000ms;
// Every message is exactly four bytes; a shorter read is treated as no message received.
constexpr std::size_t kMessageSize = 4;

// Payload of this process's own executable and folder, compared with another executable's payload
// in differs.
Outcome<Payload> ownPayload()
{
    const std::string self = Handoff::OwnExecutable();
    return Handoff::PayloadOf(self, Handoff::FolderOf(self));
}

// Whether the build at executable differs from this one; none when it cannot be told.
std::optional<bool> differs(const std::string &executable)
{
    auto mine = ownPayload();
    auto theirs = Handoff::PayloadOf(executable, Handoff::FolderOf(executable));
    if (!mine || !theirs)
        return std::nullopt;
    return !Handoff::SamePayload(*mine, *theirs);
}

} // namespace

// The parts are joined with newlines, so different splits of the same characters give different
// keys. The digest is upper-cased before it is cut to 24 characters, so every process of one
// triple derives the same name.
std::string SingleInstance::InstanceName(
    const std::string &user, std::int64_t session, const std::string &server)
{
    const std::string key
        = user + "\n" + std::to_string(session) + "\n" + Handoff::TrimOrigin(server);
    std::string digest = base::Sha256Hex(key);
    std::transform(digest.begin(), digest.end(), digest.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "HalcyraRemote-" + digest.substr(0, 24);
}

SingleInstance::SingleInstance(std::string server, bool activate, Notify notify)
    : m_server(std::move(server))
    , m_name(InstanceName(platform::CurrentUserName(), platform::CurrentSession(), m_server))
    , m_notify(std::move(notify))
{
    // The holder of the named lock is primary; if TryAcquire gives nothing, this process acts as a
    // client instead.
    auto lock = platform::NamedLock::TryAcquire(m_name);
    if (lock) {
        m_primary = true;
        m_instanceLock = std::move(*lock);
        // Tells a later build that this one understands "swap".
        if (auto support = platform::NamedLock::TryAcquire(m_name + "-replacement-v1"))
            m_replacementLock = std::move(*support);
        // The listener starts only when both the socket and the cancel event are ready, because
        // accept and read wait on the cancel event to stop. Without them the primary still holds
        // the lock but receives no messages.
        const bool canCancel = bool(m_cancel.open());
        if (auto listener = platform::ListenLocal(socketPath()); listener && canCancel) {
            m_listener = std::move(*listener);
            m_listenerThread = std::thread([this] { listen(); });
        }
        return;
    }
    connectAsClient(activate);
}

SingleInstance::~SingleInstance()
{
    Dispose();
}

std::string SingleInstance::socketPath() const
{
    auto folder = platform::NamedLock::Folder();
    return folder ? *folder + "/" + m_name + ".sock" : std::string();
}

void SingleInstance::connectAsClient(bool activate)
{
    // Any trouble here means "a different build, or one that does not answer".
    m_differentBuild = true;
    auto connection = platform::ConnectLocal(socketPath(), kConnectWait);
    if (!connection)
        return;
    auto server = platform::PeerOf(connection->get());
    if (!server)
        return;
    // A peer with this process's own pid is the same build. Otherwise the peer's executable is
    // compared by payload, and an undecidable comparison leaves m_differentBuild true.
    bool same = server->pid == ::getpid();
    if (!same) {
        auto facts = platform::ReadProcess(server->pid);
        if (!facts)
            return;
        auto different = differs(facts->executable);
        if (!different)
            return;
        same = !*different;
    }
    if (same) {
        m_differentBuild = false;
        if (activate)
            static_cast<void>(platform::WriteAll(connection->get(), "show"));
        return;
    }
    // The peer is captured, and "prep" sent, only for a different build. If capture fails,
    // m_runningPeer stays empty and ReplaceRunning later fails with kPeerUnavailable.
    auto peer = Handoff::Capture(server->pid);
    if (!peer)
        return;
    m_runningPeer = *peer;
    static_cast<void>(platform::WriteAll(connection->get(), "prep"));
}

// Serves one client at a time on this thread; the loop ends when AcceptLocal gives no client,
// which Dispose causes by signalling m_cancel.
void SingleInstance::listen()
{
    for (;;) {
        auto client = platform::AcceptLocal(m_listener.get(), m_cancel.fd());
        if (!client)
            return; // stopped, or the socket broke: no more connections
        serve(std::move(*client));
    }
}

// The peer is captured before reading so that a legacy build can be replaced later; a connection
// from this same process is not captured.
void SingleInstance::serve(base::UniqueFd client)
{
    std::optional<Peer> peer;
    if (auto credentials = platform::PeerOf(client.get());
        credentials && credentials->pid != ::getpid()) {
        if (auto captured = Handoff::Capture(credentials->pid))
            peer = *captured;
    }
    // Reads at most four bytes within kMessageWait; the cancel event cuts the wait short.
    auto message = platform::ReadUpTo(client.get(), kMessageSize, kMessageWait, m_cancel.fd());
    if (!message)
        return; // silence, cancellation or a broken connection: dropped
    // For example, "swap" is four bytes and counts as received, while "sho" is three and does not.
    // From a different build, that short message is handled like "show".
    const bool received = message->size() == kMessageSize;
    if (received && *message == "swap") {
        if (m_notify)
            m_notify();
        // The pending flag is set before the event is raised, so ReceivePending can deliver it
        // again if nobody had subscribed yet.
        m_pendingReplacement.store(1);
        raiseReplacementRequested();
        return;
    }
    // When differs cannot tell, value_or(false) treats the peer as the same build, so it is only
    // shown.
    if ((!received || *message == "show") && peer && differs(peer->Executable).value_or(false)) {
        // A build that does not speak "swap" asked to be shown: it takes over, unless it was a
        // background start, which never replaces anything.
        if (peer->Background)
            static_cast<void>(Handoff::WaitOrStop(*peer, 0ms));
        else
            replaceForLegacy(*peer);
        return;
    }
    // A same-build "show" sets pending activation and raises Activated; any other message is
    // dropped.
    if (received && *message == "show") {
        m_pendingActivation.store(1);
        raiseActivated();
    }
}

// compare_exchange lets only one relaunch be in progress; a request that arrives while the flag is
// set returns at once. The flag goes back to 0 only on failure, so after a successful relaunch
// later requests are ignored.
void SingleInstance::replaceForLegacy(const Peer &peer)
{
    int expected = 0;
    if (!m_legacyRelaunchStarted.compare_exchange_strong(expected, 1))
        return;
    // The previous attempt has reset the flag, so it is finishing or done; joined outside the
    // lock, which its last step may still take.
    std::thread previous;
    {
        std::lock_guard lock(m_mutex);
        previous = std::move(m_legacyThread);
    }
    if (previous.joinable())
        previous.join();
    std::lock_guard lock(m_mutex);
    // peer is copied into the lambda because the caller's reference ends with serve. On success
    // this follows the same order as "swap": notify, then the pending flag, then the event.
    m_legacyThread = std::thread([this, peer] {
        auto relaunched = Handoff::StartLegacyRelaunch(peer, m_server);
        if (!relaunched) {
            m_legacyRelaunchStarted.store(0);
            raiseReplacementFailed(relaunched.error());
            return;
        }
        if (m_notify)
            m_notify();
        m_pendingReplacement.store(1);
        raiseReplacementRequested();
    });
}

// Sends "swap" only after checking that the socket's peer is still the captured process and that
// Verify succeeds, then waits for that process and its core to end. A failed request is ignored
// only if it was not a timeout, was a changed peer, an exited peer or an input/output error, and
// the peer has in fact exited.
Outcome<void> SingleInstance::ReplaceRunning()
{
    if (!m_runningPeer)
        return Fail(HandoffFailure(kPeerUnavailable));
    const Peer peer = *m_runningPeer;
    const std::optional<Peer> core = Handoff::CaptureCore(peer);
    // The replacement lock exists only while a build that understands "swap" runs, and its
    // presence decides how long to wait for exit.
    const bool swapSupport = platform::NamedLock::Exists(m_name + "-replacement-v1");

    auto asked = [&]() -> Outcome<void> {
        auto connection = platform::ConnectLocal(socketPath(), kReplaceConnectWait);
        if (!connection)
            return Fail(Failure::FromError(connection.error()));
        auto server = platform::PeerOf(connection->get());
        if (!server || server->pid != peer.Id)
            return Fail(HandoffFailure(kPeerChanged));
        auto verified = peer.Verify();
        if (!verified)
            return Fail(verified.error());
        if (auto written = platform::WriteAll(connection->get(), "swap"); !written)
            return Fail(Failure::FromError(written.error()));
        return {};
    }();
    if (!asked) {
        const Failure &failure = asked.error();
        const bool ignorable = failure.Kind() != FailureKind::Timeout
            && (HasCode(failure, kPeerChanged) || HasCode(failure, kPeerExited)
                || failure.Kind() == FailureKind::InputOutput)
            && peer.Exited();
        if (!ignorable)
            return Fail(failure);
    }
    // A failed wait is returned as is, and the core is then not waited for.
    if (auto waited = Handoff::WaitOrStop(peer, swapSupport ? kSwapExitWait : kLegacyExitWait);
        !waited)
        return waited;
    if (core) {
        if (auto waited = Handoff::WaitOrStop(*core, kCoreExitWait); !waited)
            return waited;
    }
    return {};
}

// exchange(0) clears each flag as it reads it, so a pending event is delivered once. While a
// replacement is pending, a pending activation stays set and is not raised.
void SingleInstance::ReceivePending()
{
    if (m_pendingReplacement.exchange(0) > 0) {
        raiseReplacementRequested();
        return;
    }
    if (m_pendingActivation.exchange(0) > 0)
        raiseActivated();
}

// The cancel event is signalled first so the listener's accept or read returns; the threads are
// joined, and only then are the socket and locks released.
void SingleInstance::Dispose()
{
    m_cancel.signal();
    if (m_listenerThread.joinable())
        m_listenerThread.join();
    std::thread legacy;
    {
        std::lock_guard lock(m_mutex);
        legacy = std::move(m_legacyThread);
    }
    if (legacy.joinable())
        legacy.join();
    m_listener.reset();
    m_replacementLock.reset();
    m_instanceLock.reset();
}

void SingleInstance::OnActivated(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_activated = std::move(handler);
}

void SingleInstance::OnReplacementRequested(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_replacementRequested = std::move(handler);
}

void SingleInstance::OnReplacementFailed(std::function<void(const Failure &)> handler)
{
    std::lock_guard lock(m_mutex);
    m_replacementFailed = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler may subscribe again
// without deadlock, and replacing it meanwhile does not affect the running call.
void SingleInstance::raiseActivated()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_activated;
    }
    if (handler)
        handler();
}

void SingleInstance::raiseReplacementRequested()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_replacementRequested;
    }
    if (handler)
        handler();
}

void SingleInstance::raiseReplacementFailed(const Failure &failure)
{
    std::function<void(const Failure &)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_replacementFailed;
    }
    if (handler)
        handler(failure);
}

} // namespace desktop
