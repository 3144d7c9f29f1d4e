#pragma once

// The toolbox with which one build of HalcyraRemote replaces another that runs for the same
// user, session and server. Processes are known beyond their id (image path, start time, owner,
// session and a digest of the image), so a process id reused by another program is never
// waited for or stopped. It also holds the launch gate that serialises starts, the
// wait-then-stop step, the discovery of a running build's core, and the hand-over helper: a
// short-lived copy of the running build, started with --handoff-relaunch, that waits for the
// running build to end and then starts the other one.
//
// Every failure carries one of the codes below as its message (an input/output failure); none
// is shown to the user. All operations block the calling thread for at most their stated limits.

#include "desktop/shell/failure.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/named_lock.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class ProcessHandle;
}

namespace desktop {

namespace handoff_codes {
inline constexpr const char *kInvalidPeer = "INVALID_REPLACEMENT_PEER";
inline constexpr const char *kInvalidPlan = "INVALID_REPLACEMENT_PLAN";
inline constexpr const char *kInvalidParent = "INVALID_REPLACEMENT_PARENT";
inline constexpr const char *kOwnerRequired = "OWNER_USER_REQUIRED";
inline constexpr const char *kBusy = "REPLACEMENT_BUSY";
inline constexpr const char *kPeerChanged = "REPLACEMENT_PEER_CHANGED";
inline constexpr const char *kPeerExited = "REPLACEMENT_PEER_EXITED";
inline constexpr const char *kStillRunning = "REPLACEMENT_PEER_STILL_RUNNING";
inline constexpr const char *kPayloadChanged = "REPLACEMENT_PAYLOAD_CHANGED";
inline constexpr const char *kIntentUnavailable = "REPLACEMENT_INTENT_UNAVAILABLE";
inline constexpr const char *kHelperUnavailable = "REPLACEMENT_HELPER_UNAVAILABLE";
inline constexpr const char *kHelperNotReady = "REPLACEMENT_HELPER_NOT_READY";
inline constexpr const char *kStartFailed = "REPLACEMENT_START_FAILED";
inline constexpr const char *kRestoreFailed = "REPLACEMENT_RESTORE_FAILED";
inline constexpr const char *kTimedOut = "REPLACEMENT_TIMED_OUT";
inline constexpr const char *kPeerUnavailable = "REPLACEMENT_PEER_UNAVAILABLE";
} // namespace handoff_codes

// A coded failure of this family.
Failure HandoffFailure(const char *code);
// Whether a failure carries that code.
bool HasCode(const Failure &failure, const char *code);

// A process of this application as it was seen at one moment.
struct Peer
{
    std::int32_t Id = 0;
    // Start time in UTC as 100-ns intervals since 0001-01-01.
    std::int64_t Started = 0;
    std::string Executable;
    std::string Digest; // SHA-256 of the image, 64 upper-case hexadecimal digits
    bool Background = false;

    // No process with Id, it has ended, or Id now belongs to a process started at another time.
    bool Exited() const;
    // The process held open: REPLACEMENT_PEER_EXITED when it is gone, REPLACEMENT_PEER_CHANGED
    // when its start time, session, image path, image digest or owner differ.
    Outcome<std::unique_ptr<platform::ProcessHandle>> Verify() const;
};

// Files of a build: key (lower case) to upper-case SHA-256.
using Payload = std::map<std::string, std::string>;

class Handoff
{
public:
    // This program's own image path and folder.
    static std::string OwnExecutable();
    static std::string FolderOf(const std::string &path);

    static Outcome<std::string> Hash(const std::string &path);
    // "UID:<n>": the owner as the host loop names it, upper case.
    static Outcome<std::string> CurrentOwner();
    // The server origin without any trailing "/".
    static std::string TrimOrigin(const std::string &server);

    // "application", "core", "dll:<name>" for every *.so directly in the folder, "controller".
    static Outcome<Payload> PayloadOf(const std::string &executable, const std::string &folder);
    static bool SamePayload(const Payload &mine, const Payload &other);

    static Outcome<Peer> Capture(pid_t pid);
    static std::optional<Peer> CaptureCore(const Peer &peer);
    // The peer's image is still the captured build with its core beside it; returns the image
    // opened, so a start can use the very file that was hashed.
    static Outcome<base::UniqueFd> VerifyImage(const Peer &peer);
    static Outcome<void> WaitOrStop(const Peer &peer, std::chrono::milliseconds limit);
    // Whether the process was started as a background start, from its command line.
    static Outcome<bool> BackgroundCommand(pid_t pid);
    // The same decision over the arguments (the program first).
    static bool BackgroundArguments(const std::vector<std::string> &args);

    // Serialises starts for one owner, session and server.
    class LaunchGate
    {
    public:
        static Outcome<LaunchGate> Acquire(
            const std::string &server, std::chrono::milliseconds limit = std::chrono::seconds(40));
        static Outcome<std::string> Name(const std::string &server);

    private:
        explicit LaunchGate(std::unique_ptr<platform::NamedLock> lock)
            : m_lock(std::move(lock))
        { }
        std::unique_ptr<platform::NamedLock> m_lock;
    };

    static Outcome<void> StartLegacyRelaunch(const Peer &peer, const std::string &server);
    // The helper's argument list after the program name.
    static std::vector<std::string> HelperArguments(const Peer &parent, const Peer &peer,
        const std::string &server, const std::string &eventName);
    // The helper's last steps: starts the peer's build from the very file it verifies, or, when
    // that build changed or cannot start, the parent's build again.
    static Outcome<void> StartAfterHandover(
        const Peer &peer, const Peer &parent, const std::string &server);
    // False at once unless the first argument is "--handoff-relaunch"; true after helper mode.
    static Outcome<bool> RunHelper(const std::vector<std::string> &args);
};

} // namespace desktop
