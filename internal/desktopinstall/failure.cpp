/*
 * Builds, checks, encodes and decodes the installer's failure record. makeFailure and stageFailure
 * fill in the code, stage and internal cause. Valid judges a record by the diagnostic event it
 * would become. writeFailure is shared by the bare encoding and the framed one.
 * failureOfInstallerOutput chains ReadNative, FindKey, decodeFailure and Valid, and returns
 * nullopt at the first step that fails.
 */
#include "internal/desktopinstall/failure.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/public_codes.h"

namespace desktopinstall {

Failure makeFailure(std::string_view code, std::string_view stage, base::Error cause)
{
    Failure failure;
    failure.code = code;
    failure.stage = stage;
    failure.cause = std::move(cause);
    return failure;
}

// Used for errors that carry no record of their own; the code is fixed as INSTALL_STAGE_FAILED.
Failure stageFailure(std::string_view stage, base::Error cause)
{
    return makeFailure(kStageFailed, stage, std::move(cause));
}

bool Valid(const Failure &failure)
{
    // The record is judged as the event it would become, with a version and build that always
    // pass, so only its own fields decide.
    clientdiag::Event event = clientdiag::New("installer", "install", failure.code, "0.0.0-dev", 0);
    event.stage = failure.stage;
    event.exitCode = failure.exitCode;
    event.systemCode = failure.systemCode;
    // Both checks must hold: the event rules cover the stage and the number ranges, while
    // IsPublicCode limits the code itself.
    return clientdiag::Valid(event) && clientdiag::IsPublicCode(failure.code);
}

void writeFailure(base::json::Writer &w, const Failure &failure)
{
    w.beginObject();
    w.field("code", failure.code);
    w.field("stage", failure.stage);
    // The trailing true makes the writer leave a number out when it is 0; cause is never written.
    w.field("exit_code", failure.exitCode, true);
    w.field("system_code", failure.systemCode, true);
    w.endObject();
}

std::string encodeFailure(const Failure &failure)
{
    std::string out;
    base::json::Writer w(out);
    writeFailure(w, failure);
    return out;
}

std::string encodeFailureFrame(const Failure &failure)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.key("failure");
    writeFailure(w, failure);
    w.endObject();
    return out;
}

base::Result<Failure> decodeFailure(std::string_view json)
{
    base::json::Document doc;
    if (auto st = doc.parse(json); !st)
        return base::fail(st.error());
    Failure failure;
    base::json::RecordReader r;
    r.field("code", failure.code)
        .field("stage", failure.stage)
        .field("exit_code", failure.exitCode)
        .field("system_code", failure.systemCode);
    if (auto st = r.read(doc.root()); !st)
        return base::fail(st.error());
    return failure;
}

std::optional<Failure> failureOfInstallerOutput(std::string_view output)
{
    base::StringReader reader {std::string(output)};
    auto frame = base::ReadNative(reader);
    if (!frame)
        return std::nullopt;
    const base::json::Value *record = base::json::FindKey(*frame, "failure");
    if (!record || !record->is_object())
        return std::nullopt;
    // The found object is re-encoded and decoded again, so a frame's record meets the same type
    // checks and key leniency as any other record.
    auto failure = decodeFailure(base::json::Encode(*record));
    if (!failure || !Valid(*failure))
        return std::nullopt;
    return std::move(*failure);
}

base::Error toError(const Failure &failure)
{
    // Only the code becomes the public text; the cause travels with it for logs.
    return base::Error::publicFailure(failure.code, failure.cause);
}

} // namespace desktopinstall
