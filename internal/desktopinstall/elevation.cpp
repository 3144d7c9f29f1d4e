/*
 * Turns the outcome of the elevated install helper into success or a Failure.
 * readInstallationResult reads result.json from the staging folder and combines it with the
 * helper's exit code, elevationFailure maps the two special elevation exit statuses to UAC
 * failures, and checkHelper refuses a helper path that winagent::protectedPath rejects.
 */
#include "internal/desktopinstall/elevation.h"

#include "internal/base/json.h"
#include "internal/desktopinstall/payload.h"
#include "internal/winagent/protected_path.h"

#include <cerrno>

namespace desktopinstall {

namespace {

// Fields of result.json: whether the script succeeded, the stage it stopped in, and its system
// error code.
struct ScriptResult
{
    bool ok = false;
    std::string stage;
    std::int64_t systemCode = 0;
};

// Fails on invalid JSON or when the record reader rejects the root, passing either error on.
base::Result<ScriptResult> decodeResult(std::string_view json)
{
    base::json::Document doc;
    if (auto st = doc.parse(json); !st)
        return base::fail(st.error());
    ScriptResult result;
    base::json::RecordReader r;
    r.field("ok", result.ok).field("stage", result.stage).field("system_code", result.systemCode);
    if (auto st = r.read(doc.root()); !st)
        return base::fail(st.error());
    return result;
}

} // namespace

tl::expected<void, Failure> readInstallationResult(
    const std::string &staging, std::int64_t exitCode)
{
    // Reads at most kMaxResultBytes; a read error ends up in the same branch as a parse error
    // below.
    auto bytes = readRegularFile(staging, "result.json", kMaxResultBytes);
    auto result
        = bytes ? decodeResult(*bytes) : base::Result<ScriptResult>(base::fail(bytes.error()));
    // Without a readable result the failure is kResultMissing at stage RESULT, with the exit code
    // kept.
    if (!result) {
        Failure missing = makeFailure(kResultMissing, "RESULT", result.error());
        missing.exitCode = exitCode;
        return tl::unexpected(std::move(missing));
    }
    // Success needs both ok in the file and exit code 0; ok with exit code 1 is still a failure.
    if (result->ok && exitCode == 0)
        return {};
    Failure failure = makeFailure(kStageFailed, result->stage);
    failure.exitCode = exitCode;
    failure.systemCode = result->systemCode;
    // Anything Valid rejects becomes stage RESULT with no system code, so the file's stage text
    // does not pass through unchecked.
    if (!Valid(failure)) {
        failure.stage = "RESULT";
        failure.systemCode = 0;
    }
    // PAYLOAD, START and REGISTER get their own codes; any other stage keeps kStageFailed.
    if (failure.stage == "PAYLOAD")
        failure.code = kPayloadInvalid;
    else if (failure.stage == "START" || failure.stage == "REGISTER")
        failure.code = kServiceFailed;
    return tl::unexpected(std::move(failure));
}

std::optional<Failure> elevationFailure(int exitStatus)
{
    if (exitStatus == kElevationDismissed) {
        Failure cancelled = makeFailure(kUacCancelled, "UAC", base::Error("elevation dismissed"));
        // Only dismissal carries a system code; unavailable elevation has none.
        cancelled.systemCode = kCancelledSystemCode;
        return cancelled;
    }
    if (exitStatus == kElevationUnavailable)
        return makeFailure(kUacFailed, "UAC", base::Error("elevation unavailable"));
    // Any other status is not an elevation failure.
    return std::nullopt;
}

tl::expected<void, Failure> checkHelper(const std::string &helperPath)
{
    // A path that protectedPath rejects counts as a UAC failure with EPERM as its system code.
    if (auto st = winagent::protectedPath(helperPath, false); !st) {
        Failure failure = makeFailure(kUacFailed, "UAC", st.error());
        failure.systemCode = EPERM;
        return tl::unexpected(std::move(failure));
    }
    return {};
}

} // namespace desktopinstall
