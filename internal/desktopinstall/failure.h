#pragma once

// The installer's failure record: the only thing about a failed installation that leaves the
// installer (as the frame {"failure": record}) and the only failure the desktop core passes on
// (after Valid()). Internal texts never travel in it; they stay in `cause` for logs and tests.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktopinstall {

// The installer's codes.
inline constexpr std::string_view kStageFailed = "INSTALL_STAGE_FAILED";
inline constexpr std::string_view kPayloadInvalid = "INSTALL_PAYLOAD_INVALID";
inline constexpr std::string_view kServiceFailed = "INSTALL_SERVICE_FAILED";
inline constexpr std::string_view kResultMissing = "INSTALL_RESULT_MISSING";
inline constexpr std::string_view kOwnerMismatch = "INSTALL_OWNER_MISMATCH";
inline constexpr std::string_view kUacFailed = "INSTALL_UAC_FAILED";
inline constexpr std::string_view kUacCancelled = "INSTALL_UAC_CANCELLED";

struct Failure
{
    std::string code; // a public code
    std::string stage; // empty or one of the stage names
    std::int64_t exitCode = 0; // left out when 0
    std::int64_t systemCode = 0; // left out when 0
    base::Error cause; // why, for logs; never written

    // The record's error text is its code.
    const std::string &text() const { return code; }
};

// A failure of the given code and stage, keeping the internal error as its cause.
Failure makeFailure(std::string_view code, std::string_view stage, base::Error cause = {});
// {"INSTALL_STAGE_FAILED", stage}: what any error that is not a record becomes.
Failure stageFailure(std::string_view stage, base::Error cause);

// Well formed: an installer event built from it passes the event rules (stage on the list,
// exit and system codes from -2147483648 to 4294967295) and its code is public.
bool Valid(const Failure &failure);

// {"code","stage","exit_code","system_code"}, the two numbers left out when 0.
void writeFailure(base::json::Writer &writer, const Failure &failure);
std::string encodeFailure(const Failure &failure);
// The frame body {"failure": record}.
std::string encodeFailureFrame(const Failure &failure);
// Reads a record leniently (keys without regard to case, unknown keys ignored); a value of the
// wrong type is an error. The result still has to pass Valid().
base::Result<Failure> decodeFailure(std::string_view json);

// What the desktop core takes from the installer's captured standard output: the first native
// frame, when it reads, whose "failure" is an object that decodes into a valid record. Anything
// else: nullopt (the core then reports that the installation did not complete).
std::optional<Failure> failureOfInstallerOutput(std::string_view output);

// As a plain error: the code as public text, the cause kept.
base::Error toError(const Failure &failure);

} // namespace desktopinstall
