#pragma once

// Errors as values. Every operation that can fail returns Result<T>; no exception crosses a
// library boundary, a thread hop or a process protocol.
//
// An Error carries a short text (a lower-case internal phrase, or an upper-case public code),
// a kind that classifies it for diagnostics, and optionally the error that caused it. The
// chain of causes is what the core walks to decide the failure cause of a response.

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind : unsigned char {
    Generic, // a plain error or a wrapper that adds context
    PublicFailure, // the text is a fixed public code; the cause tells why
    FileOperation, // an operation on a path failed; the cause is the system error
    System, // an errno value (systemCode)
    Dns, // name resolution failed
    TlsTrust, // unknown authority, invalid certificate or wrong host name
    Network, // a network error that knows whether it timed out (timedOut)
    DeadlineExceeded,
    Canceled,
    HttpStatus, // the server answered with an unexpected status (httpStatus)
    EndOfStream, // the stream ended cleanly at a boundary
    UnexpectedEnd, // the stream ended in the middle of a unit
};

class Error
{
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
        : m_text(std::move(text))
        , m_kind(kind)
    { }

    // A wrapper with its own text around a cause.
    static Error wrap(std::string text, Error cause, ErrorKind kind = ErrorKind::Generic)
    {
        Error e(std::move(text), kind);
        e.m_cause = std::make_shared<const Error>(std::move(cause));
        return e;
    }
    // An error whose text is a public code while the cause stays for classification.
    static Error publicFailure(std::string code, Error cause)
    {
        return wrap(std::move(code), std::move(cause), ErrorKind::PublicFailure);
    }
    // A system error (errno) as returned by a system call.
    static Error system(int errnoValue, std::string text = {});
    // An operation on a path that failed with errno; the text names the operation.
    static Error fileOperation(std::string op, std::string path, int errnoValue);
    static Error network(std::string text, bool timedOut)
    {
        Error e(std::move(text), ErrorKind::Network);
        e.m_timedOut = timedOut;
        return e;
    }
    static Error httpStatus(int status, std::string text = {});
    static Error canceled() { return Error("operation canceled", ErrorKind::Canceled); }
    static Error deadlineExceeded()
    {
        return Error("deadline exceeded", ErrorKind::DeadlineExceeded);
    }

    const std::string &text() const { return m_text; }
    ErrorKind kind() const { return m_kind; }
    const Error *cause() const { return m_cause.get(); }
    int systemCode() const { return m_code; }
    int httpStatusCode() const { return m_kind == ErrorKind::HttpStatus ? m_code : 0; }
    bool timedOut() const { return m_timedOut || m_kind == ErrorKind::DeadlineExceeded; }

    // The first error of the chain (this one included) of the given kind, or null.
    const Error *find(ErrorKind kind) const
    {
        for (const Error *e = this; e; e = e->cause()) {
            if (e->kind() == kind)
                return e;
        }
        return nullptr;
    }
    bool has(ErrorKind kind) const { return find(kind) != nullptr; }

    // "text: cause: cause ..." for logs and tests; never shown to users.
    std::string describe() const
    {
        std::string out = m_text;
        for (const Error *e = cause(); e; e = e->cause()) {
            out += ": ";
            out += e->text();
        }
        return out;
    }

    bool operator==(std::string_view text) const { return m_text == text; }

private:
    std::string m_text;
    ErrorKind m_kind = ErrorKind::Generic;
    int m_code = 0;
    bool m_timedOut = false;
    std::shared_ptr<const Error> m_cause;
};

// A class rather than an alias so that it can be [[nodiscard]]: a dropped Result is an error
// silently lost. Everything else is tl::expected's; a plain tl::expected<T, Error> (what its
// monadic operations return) converts back.
template<class T>
class [[nodiscard]] Result : public tl::expected<T, Error>
{
    using Base = tl::expected<T, Error>;

public:
    using Base::Base;
    Result() = default;
    Result(const Base &other)
        : Base(other)
    { }
    Result(Base &&other)
        : Base(std::move(other))
    { }
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e)
{
    return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> fail(std::string text)
{
    return tl::unexpected<Error>(Error(std::move(text)));
}

} // namespace base
