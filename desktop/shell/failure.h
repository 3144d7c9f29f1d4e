#pragma once

// The application's failure value. Logic returns Outcome<T>; the kind says what went wrong the
// way the diagnostic log, the failure records and the windows need to tell failures apart:
// a core answer with a public code, an input/output failure with a text that may be shown,
// a time-out, a cancellation, bad data, and so on.

#include "internal/base/result.h"

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <vector>

namespace desktop {

class CoreException;

enum class FailureKind : unsigned char {
    Core, // the core answered with a public error code
    InputOutput, // pipes, files, processes, sections
    Timeout,
    Canceled,
    InvalidData, // a frame, header or file that breaks its format
    Json, // text that is not acceptable JSON
    Http,
    AccessDenied, // the system refused access to a file or resource
    Argument, // a caller passed a value outside the contract
    Other,
};

class Failure
{
public:
    Failure(FailureKind kind, std::string message, int systemCode = 0);

    static Failure FromCore(const CoreException &core);
    // Classifies an error of the background libraries (system errors keep their errno).
    static Failure FromError(const base::Error &error);

    FailureKind Kind() const { return m_kind; }
    // A text for logs, or for the user where the producer says so (the bridge's I/O texts).
    const std::string &Message() const { return m_message; }
    // The system error code (errno), 0 when there is none.
    int SystemCode() const { return m_systemCode; }
    // Present exactly when Kind() is Core.
    const CoreException *Core() const { return m_core.get(); }

    // The short name of the kind as the diagnostic log records it ("IOException", ...).
    std::string TypeName() const;
    // The qualified form for the log's error_type member.
    std::string QualifiedTypeName() const;

    // Where the failure arose, innermost first ("CoreBridge.CallAsync").
    const std::vector<std::string> &Frames() const { return m_frames; }
    Failure &At(std::string frame);

private:
    FailureKind m_kind;
    std::string m_message;
    int m_systemCode = 0;
    std::shared_ptr<const CoreException> m_core;
    std::vector<std::string> m_frames;
};

template<class T>
using Outcome = tl::expected<T, Failure>;

inline tl::unexpected<Failure> Fail(Failure failure)
{
    return tl::unexpected<Failure>(std::move(failure));
}

} // namespace desktop
