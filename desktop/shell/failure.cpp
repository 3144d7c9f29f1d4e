/*
 * Builds the application's Failure values. FromCore keeps a shared copy of the core exception.
 * FromError sorts a base::Error into a kind by checking its error kinds in a fixed priority order,
 * and keeps any system errno in every case. TypeName gives the short name the diagnostic log
 * records, and QualifiedTypeName the prefixed form. At adds frames in call order and returns the
 * failure, so calls can be chained.
 */
#include "desktop/shell/failure.h"

#include "desktop/shell/core_exception.h"

#include <cerrno>

namespace desktop {

Failure::Failure(FailureKind kind, std::string message, int systemCode)
    : m_kind(kind)
    , m_message(std::move(message))
    , m_systemCode(systemCode)
{ }

Failure Failure::FromCore(const CoreException &core)
{
    Failure f(FailureKind::Core, core.Message());
    // Held as a shared pointer, so copies of this Failure share one CoreException instead of
    // copying it.
    f.m_core = std::make_shared<const CoreException>(core);
    return f;
}

// The first match wins. For example, an error that is both canceled and carries EACCES becomes
// Canceled, and a timed-out network error becomes Timeout, not Http.
Failure Failure::FromError(const base::Error &error)
{
    const base::Error *system = error.find(base::ErrorKind::System);
    const int code = system ? system->systemCode() : 0;
    std::string text = error.describe();
    if (error.has(base::ErrorKind::Canceled))
        return Failure(FailureKind::Canceled, std::move(text), code);
    if (error.timedOut() || error.has(base::ErrorKind::DeadlineExceeded))
        return Failure(FailureKind::Timeout, std::move(text), code);
    if (code == EACCES || code == EPERM)
        return Failure(FailureKind::AccessDenied, std::move(text), code);
    if (error.has(base::ErrorKind::HttpStatus) || error.has(base::ErrorKind::Network)
        || error.has(base::ErrorKind::Dns) || error.has(base::ErrorKind::TlsTrust))
        return Failure(FailureKind::Http, std::move(text), code);
    // Any remaining system error becomes InputOutput, together with file and end-of-stream errors.
    if (system || error.has(base::ErrorKind::FileOperation)
        || error.has(base::ErrorKind::EndOfStream) || error.has(base::ErrorKind::UnexpectedEnd))
        return Failure(FailureKind::InputOutput, std::move(text), code);
    return Failure(FailureKind::Other, std::move(text), code);
}

std::string Failure::TypeName() const
{
    switch (m_kind) {
    case FailureKind::Core:
        return "CoreException";
    case FailureKind::InputOutput:
        return "IOException";
    case FailureKind::Timeout:
        return "TimeoutException";
    case FailureKind::Canceled:
        return "OperationCanceledException";
    case FailureKind::InvalidData:
        return "InvalidDataException";
    case FailureKind::Json:
        return "JsonException";
    case FailureKind::Http:
        return "HttpRequestException";
    case FailureKind::AccessDenied:
        return "UnauthorizedAccessException";
    case FailureKind::Argument:
        return "ArgumentException";
    case FailureKind::Other:
        break;
    }
    // Other, and any value the switch does not list, maps to the generic "Exception".
    return "Exception";
}

std::string Failure::QualifiedTypeName() const
{
    return "desktop." + TypeName();
}

Failure &Failure::At(std::string frame)
{
    // There is no cap here; the diagnostic trace keeps only the first twelve.
    m_frames.push_back(std::move(frame));
    return *this;
}

} // namespace desktop
