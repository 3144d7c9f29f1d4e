/*
 * Implements the hand-over toolbox, identifying each process by id together with start time, image
 * path, session, owner and a SHA-256 of its image, so a reused id is treated as exited.
 * StartLegacyRelaunch creates a ready event, starts a detached copy of this program with
 * HelperArguments, waits for that copy to set the event, and then stops the peer. The copy enters
 * RunHelper, which checks its arguments, takes the launch gate, re-captures the parent and checks
 * the peer, and sets the event. It then waits out the parent, its core and the peer in that order
 * and starts a build through StartAfterHandover.
 */
#include "desktop/shell/handoff.h"

#include "internal/base/crypto.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/identity.h"
#include "internal/platform/process_facts.h"
#include "internal/platform/ready_event.h"

#include <QUrl>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace desktop {

using namespace handoff_codes;
using namespace std::chrono_literals;

namespace {

constexpr const char *kHelperSwitch = "--handoff-relaunch";
constexpr const char *kEventPrefix = "HalcyraRemote-Handoff-";
constexpr const char *kCoreName = "halcyra-core";
// How long WaitOrStop waits for a killed peer to end before failing with kStillRunning.
constexpr auto kStopWait = 6000ms;
constexpr auto kHelperReadyWait = 8000ms;
// RunHelper's limits, in order: the parent gets the longest time to quit on its own, the core
// less, and the peer only a moment before it is killed.
constexpr auto kParentWait = 15000ms;
constexpr auto kCoreWait = 8000ms;
constexpr auto kPeerWait = 300ms;

// The part after the last '/', or the whole text when there is none: "/opt/a/app" gives "app".
// Used to compare image names regardless of their folders.
std::string fileName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses stat, so symbolic links are followed; any stat failure or a non-regular file gives false.
bool isFile(const std::string &path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Changes case byte by byte; the cast to unsigned char keeps bytes above 127 from reaching toupper
// as negative values, which is undefined.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns the open descriptor together with the upper-case digest, so a caller can later use the
// very file that was hashed even if the path is replaced in the meantime.
Outcome<std::pair<base::UniqueFd, std::string>> openAndHash(const std::string &path)
{
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Fail(Failure::FromError(base::Error::fileOperation("open", path, errno)));
    auto digest = base::Sha256HexOfFile(fd.get(), path);
    if (!digest)
        return Fail(Failure::FromError(digest.error()));
    return std::make_pair(std::move(fd), upper(*digest));
}

// A decimal integer with surrounding white space and a leading sign allowed.
template<class T>
std::optional<T> parseInteger(std::string_view text)
{
    // Trims white space, drops one leading '+' and rejects a second one: " +1 " gives 1, "++1"
    // gives nothing.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    T value {};
    // The rest must be consumed entirely and fit T: "2x" stops early and "4294967296" overflows a
    // 32-bit T, so both give nothing.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool isWebOrigin(const std::string &text)
{
    // An origin needs a scheme and a non-empty host, so "example.test" is relative and rejected;
    // only the http and https schemes pass.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A failure that the steps of a hand-over treat as "the build could not be started".
bool isInputOutputOrSystem(const Failure &failure)
{
    // HandoffFailure builds InputOutput failures, so every coded failure of this file counts here,
    // alongside system errors and denied access.
    return failure.Kind() == FailureKind::InputOutput || failure.SystemCode() != 0
        || failure.Kind() == FailureKind::AccessDenied;
}

// Starts the build detached with the server and --show-after-update, in the executable's folder.
// imageFd is the descriptor VerifyImage returned, or -1 when the parent's build is started by
// path.
Outcome<pid_t> startBuild(const std::string &executable, int imageFd, const std::string &server)
{
    platform::DetachedStart start;
    start.program = executable;
    start.imageFd = imageFd;
    start.args = {"--server", server, "--show-after-update"};
    start.workingDir = Handoff::FolderOf(executable);
    auto pid = platform::StartDetached(start);
    if (!pid)
        return Fail(Failure::FromError(pid.error()));
    return *pid;
}

} // namespace

// The code becomes the message, which HasCode compares as text, not as a pointer.
Failure HandoffFailure(const char *code)
{
    return Failure(FailureKind::InputOutput, code);
}

bool HasCode(const Failure &failure, const char *code)
{
    return failure.Message() == code;
}

// Opening with the recorded start time makes a reused id look exited; a failure to open for any
// reason also counts as exited.
bool Peer::Exited() const
{
    auto handle = platform::ProcessHandle::Open(Id, Started);
    return !handle || (*handle)->Exited();
}

// Opens by id alone, unlike Exited, so a process that runs but started at another time gives
// kPeerChanged, not kPeerExited. The image is re-hashed by path, and a failed hash is also
// kPeerChanged.
Outcome<std::unique_ptr<platform::ProcessHandle>> Peer::Verify() const
{
    auto handle = platform::ProcessHandle::Open(Id);
    if (!handle || (*handle)->Exited())
        return Fail(HandoffFailure(kPeerExited));
    // Read after opening: what the handle holds cannot change any more.
    auto facts = platform::ReadProcess(Id);
    if (!facts)
        return Fail(HandoffFailure(kPeerExited));
    if (facts->started != Started || facts->session != platform::CurrentSession()
        || facts->executable != Executable || facts->uid != platform::CurrentUid())
        return Fail(HandoffFailure(kPeerChanged));
    auto digest = Handoff::Hash(Executable);
    if (!digest || *digest != Digest)
        return Fail(HandoffFailure(kPeerChanged));
    return std::move(*handle);
}

std::string Handoff::OwnExecutable()
{
    auto self = platform::ReadProcess(::getpid());
    return self ? self->executable : std::string();
}

std::string Handoff::FolderOf(const std::string &path)
{
    // "/opt/a/app" gives "/opt/a", "/app" gives "/", and a bare "app" gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Outcome<std::string> Handoff::Hash(const std::string &path)
{
    auto opened = openAndHash(path);
    if (!opened)
        return Fail(opened.error());
    return opened->second;
}

Outcome<std::string> Handoff::CurrentOwner()
{
    return upper("uid:" + std::to_string(platform::CurrentUid()));
}

std::string Handoff::TrimOrigin(const std::string &server)
{
    std::string trimmed = server;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed;
}

Outcome<Payload> Handoff::PayloadOf(const std::string &executable, const std::string &folder)
{
    Payload payload;
    // Keys are lower-cased and digests upper-case; the first failed hash fails the whole payload.
    auto add = [&payload](const std::string &key, const std::string &path) -> Outcome<void> {
        auto digest = Hash(path);
        if (!digest)
            return Fail(digest.error());
        payload[lower(key)] = *digest;
        return {};
    };
    if (auto added = add("application", executable); !added)
        return Fail(added.error());
    const std::string core = folder + "/" + kCoreName;
    if (isFile(core)) {
        if (auto added = add("core", core); !added)
            return Fail(added.error());
    }
    // A folder that cannot be opened adds no libraries and is not a failure. Names are gathered
    // and the directory closed before hashing, and because Payload is a std::map, readdir's order
    // does not change the result.
    if (DIR *dir = ::opendir(folder.c_str())) {
        std::vector<std::string> libraries;
        while (dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0
                && isFile(folder + "/" + name))
                libraries.push_back(name);
        }
        ::closedir(dir);
        for (const std::string &name : libraries) {
            if (auto added = add("dll:" + name, folder + "/" + name); !added)
                return Fail(added.error());
        }
    }
    const std::string inside = folder + "/engine/brisko_client";
    const std::string beside = folder + "/../engine/brisko_client";
    // The engine folder inside the build wins, and the sibling one is looked at only when the
    // inner file is missing; with neither file present there is no controller key.
    if (isFile(inside)) {
        if (auto added = add("controller", inside); !added)
            return Fail(added.error());
    } else if (isFile(beside)) {
        if (auto added = add("controller", beside); !added)
            return Fail(added.error());
    }
    return payload;
}

bool Handoff::SamePayload(const Payload &mine, const Payload &other)
{
    // Equal sizes, plus every key of mine found with the same digest, means both maps hold exactly
    // the same entries.
    if (mine.size() != other.size())
        return false;
    for (const auto &[key, digest] : mine) {
        auto found = other.find(key);
        if (found == other.end() || found->second != digest)
            return false;
    }
    return true;
}

Outcome<Peer> Handoff::Capture(pid_t pid)
{
    if (pid == ::getpid())
        return Fail(HandoffFailure(kInvalidPeer));
    auto facts = platform::ReadProcess(pid);
    if (!facts)
        return Fail(Failure::FromError(facts.error()));
    // Only the image's file name must match, not its folder; session and uid must be this
    // process's own.
    if (fileName(facts->executable) != fileName(OwnExecutable())
        || facts->session != platform::CurrentSession() || facts->uid != platform::CurrentUid())
        return Fail(HandoffFailure(kInvalidPeer));
    Peer peer;
    peer.Id = pid;
    peer.Started = facts->started;
    peer.Executable = facts->executable;
    auto digest = Hash(peer.Executable);
    if (!digest)
        return Fail(digest.error());
    peer.Digest = *digest;
    auto background = BackgroundCommand(pid);
    if (!background)
        return Fail(background.error());
    peer.Background = *background;
    return peer;
}

std::optional<Peer> Handoff::CaptureCore(const Peer &peer)
{
    // The core must have exactly this path, be a child of the peer, share session and uid, and not
    // have started before the peer. When several match, the last one listed is kept; a candidate
    // whose hash fails is skipped.
    const std::string expected = FolderOf(peer.Executable) + "/" + kCoreName;
    std::optional<Peer> found;
    for (pid_t pid : platform::ProcessesNamed(kCoreName)) {
        auto facts = platform::ReadProcess(pid);
        if (!facts || facts->session != platform::CurrentSession() || facts->executable != expected
            || facts->uid != platform::CurrentUid() || facts->parent != peer.Id
            || facts->started < peer.Started)
            continue;
        auto digest = Hash(expected);
        if (!digest)
            continue;
        found = Peer {pid, facts->started, expected, *digest, false};
    }
    return found;
}

Outcome<base::UniqueFd> Handoff::VerifyImage(const Peer &peer)
{
    // Every failure here, including a missing core or a digest that no longer matches the captured
    // one, becomes kPayloadChanged.
    if (fileName(peer.Executable) != fileName(OwnExecutable()))
        return Fail(HandoffFailure(kPayloadChanged));
    auto opened = openAndHash(peer.Executable);
    if (!opened || opened->second != peer.Digest
        || !isFile(FolderOf(peer.Executable) + "/" + kCoreName))
        return Fail(HandoffFailure(kPayloadChanged));
    return std::move(opened->first);
}

Outcome<void> Handoff::WaitOrStop(const Peer &peer, std::chrono::milliseconds limit)
{
    // An ended or reused peer is success at once. A peer found exited during verification is also
    // success, while a changed one is a failure.
    if (peer.Exited())
        return {};
    {
        // The inner block closes the first handle before the peer is checked again.
        auto handle = peer.Verify();
        if (!handle)
            return HasCode(handle.error(), kPeerExited) ? Outcome<void>() : Fail(handle.error());
        if ((*handle)->WaitForExit(limit))
            return {};
    }
    if (peer.Exited())
        return {};
    // The peer is verified again right before the kill, so the kill never reaches a process that
    // took the id meanwhile. A failed kill matters only while the process still runs.
    auto handle = peer.Verify();
    if (!handle)
        return HasCode(handle.error(), kPeerExited) ? Outcome<void>() : Fail(handle.error());
    if (auto killed = (*handle)->Kill(); !killed && !(*handle)->Exited())
        return Fail(Failure::FromError(killed.error()));
    if (!(*handle)->WaitForExit(kStopWait))
        return Fail(HandoffFailure(kStillRunning));
    return {};
}

Outcome<bool> Handoff::BackgroundCommand(pid_t pid)
{
    auto args = platform::ReadCommandLine(pid);
    if (!args)
        return Fail(HandoffFailure(kIntentUnavailable));
    const bool background = BackgroundArguments(*args);
    // Each argument's bytes are wiped with explicit_bzero, which the compiler may not drop as a
    // dead store, before the vector is freed.
    for (std::string &arg : *args)
        ::explicit_bzero(arg.data(), arg.size());
    return background;
}

bool Handoff::BackgroundArguments(const std::vector<std::string> &args)
{
    // Starts at index 1, so the program name is never looked at. Either update switch anywhere
    // gives false at once, even after --background; matching is exact, so "--Background" does not
    // count.
    bool background = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--show-after-update" || args[i] == "--apply-update")
            return false;
        if (args[i] == "--background")
            background = true;
    }
    return background;
}

Outcome<std::string> Handoff::LaunchGate::Name(const std::string &server)
{
    auto owner = CurrentOwner();
    if (!owner)
        return Fail(owner.error());
    const std::string key
        = *owner + "\n" + std::to_string(platform::CurrentSession()) + "\n" + TrimOrigin(server);
    return "HalcyraRemote-Launch-" + upper(base::Sha256Hex(key)).substr(0, 24);
}

Outcome<Handoff::LaunchGate> Handoff::LaunchGate::Acquire(
    const std::string &server, std::chrono::milliseconds limit)
{
    auto name = Name(server);
    if (!name)
        return Fail(name.error());
    auto lock = platform::NamedLock::Acquire(*name, limit);
    // A timeout means another start holds the gate and becomes kBusy; any other lock error passes
    // through.
    if (!lock) {
        if (lock.error().timedOut())
            return Fail(HandoffFailure(kBusy));
        return Fail(Failure::FromError(lock.error()));
    }
    return LaunchGate(std::move(*lock));
}

std::vector<std::string> Handoff::HelperArguments(
    const Peer &parent, const Peer &peer, const std::string &server, const std::string &eventName)
{
    // Nine values with the switch first; their order must match the indices RunHelper reads.
    return {kHelperSwitch, std::to_string(parent.Id), std::to_string(parent.Started),
        std::to_string(peer.Id), std::to_string(peer.Started), peer.Executable, peer.Digest, server,
        eventName};
}

Outcome<void> Handoff::StartLegacyRelaunch(const Peer &peer, const std::string &server)
{
    // A fresh random 128-bit id makes each event name unique. The event is created before the
    // helper starts, so the helper's Set has an event to find.
    const std::string eventName
        = std::string(kEventPrefix) + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    auto event = platform::ReadyEvent::Create(eventName);
    if (!event)
        return Fail(Failure::FromError(event.error()));
    auto self = platform::ReadProcess(::getpid());
    if (!self)
        return Fail(Failure::FromError(self.error()));
    Peer parent;
    parent.Id = ::getpid();
    parent.Started = self->started;
    platform::DetachedStart start;
    start.program = self->executable;
    start.args = HelperArguments(parent, peer, server, eventName);
    start.workingDir = FolderOf(self->executable);
    // The helper runs this program's own image in its folder; the peer is left alone if the helper
    // fails to start or does not signal within kHelperReadyWait.
    if (!platform::StartDetached(start))
        return Fail(HandoffFailure(kHelperUnavailable));
    if (!(*event)->Wait(kHelperReadyWait))
        return Fail(HandoffFailure(kHelperNotReady));
    // The build that asked to be shown goes; the helper starts it again once this one quit.
    return WaitOrStop(peer, 0ms);
}

Outcome<void> Handoff::StartAfterHandover(
    const Peer &peer, const Peer &parent, const std::string &server)
{
    // The descriptor from VerifyImage stays open in this lambda until startBuild returns, so the
    // image started is the file that was hashed.
    Outcome<pid_t> started = [&]() -> Outcome<pid_t> {
        auto image = VerifyImage(peer);
        if (!image)
            return Fail(image.error());
        auto pid = startBuild(peer.Executable, image->get(), server);
        if (!pid)
            return Fail(HandoffFailure(kStartFailed));
        return pid;
    }();
    if (started)
        return {};
    // Failures of the kinds isInputOutputOrSystem names fall back to the parent's build, started
    // by path; kRestoreFailed is returned only when that start fails too.
    if (!isInputOutputOrSystem(started.error()))
        return Fail(started.error());
    if (!startBuild(parent.Executable, -1, server))
        return Fail(HandoffFailure(kRestoreFailed));
    return {};
}

Outcome<bool> Handoff::RunHelper(const std::vector<std::string> &args)
{
    // args excludes the program name, so the switch is args[0]; anything else means a normal start
    // and gives false, not a failure.
    if (args.empty() || args[0] != kHelperSwitch)
        return false;
    // All nine values are checked before any gate, event or process is touched: ids must fit 32
    // bits, start times 64 bits, and the server must be an http or https origin. Path and digest
    // are checked later by Verify and VerifyImage.
    if (args.size() != 9 || args[8].rfind(kEventPrefix, 0) != 0
        || !parseInteger<std::int32_t>(args[1]) || !parseInteger<std::int64_t>(args[2])
        || !parseInteger<std::int32_t>(args[3]) || !parseInteger<std::int64_t>(args[4])
        || !isWebOrigin(args[7]))
        return Fail(HandoffFailure(kInvalidPlan));
    const std::string &server = args[7];

    // The gate is a local held for the rest of the helper's run, so another start for this owner,
    // session and server waits or gets kBusy.
    auto gate = LaunchGate::Acquire(server);
    if (!gate)
        return Fail(gate.error());

    auto parent = Capture(*parseInteger<std::int32_t>(args[1]));
    // The parent must be live, started at the recorded time and running this program's exact image
    // path, which is stricter than Capture's file-name check.
    if (!parent || parent->Started != *parseInteger<std::int64_t>(args[2])
        || parent->Executable != OwnExecutable())
        return Fail(HandoffFailure(kInvalidParent));

    Peer peer {*parseInteger<std::int32_t>(args[3]), *parseInteger<std::int64_t>(args[4]), args[5],
        args[6], false};
    // A peer that already ended needs no verification, but its image is still checked below.
    if (!peer.Exited()) {
        if (auto verified = peer.Verify(); !verified)
            return Fail(verified.error());
    }
    if (auto image = VerifyImage(peer); !image)
        return Fail(image.error());

    // Captured before the event is set, while the parent still runs, because CaptureCore requires
    // the core's parent id to be the parent's.
    const std::optional<Peer> core = CaptureCore(*parent);
    if (auto set = platform::ReadyEvent::Set(args[8]); !set)
        return Fail(Failure::FromError(set.error()));

    // The parent has been asked to quit from here on; whatever fails, one build must run.
    auto waited = WaitOrStop(*parent, kParentWait);
    // Each wait runs only after the previous one succeeded; the core is skipped when none was
    // found.
    if (waited && core)
        waited = WaitOrStop(*core, kCoreWait);
    if (waited)
        waited = WaitOrStop(peer, kPeerWait);
    if (!waited)
        return Fail(waited.error());

    if (auto started = StartAfterHandover(peer, *parent, server); !started)
        return Fail(started.error());
    return true;
}

} // namespace desktop
