/*
 * Table tests for safeError and diagnosticKind. safeError passes only an exact public code.
 * diagnosticKind picks a cause by checking DNS and TLS trust first, then permission errors, then
 * timeouts, and last the enrolment status text.
 */
#include "internal/desktopcore/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace desktopcore {
namespace {

using base::Error;

TEST(SafeError, OnlyExactCodesPass)
{
    struct Case
    {
        Error error;
        const char *code;
    };
    // A trailing space, lower case and codes outside the public set all become OPERATION_FAILED,
    // while a publicFailure keeps its code because that code is its text.
    const Case cases[] = {
        {Error("SESSION_LIMIT"), "SESSION_LIMIT"},
        {Error("SESSION_LIMIT "), "OPERATION_FAILED"},
        {Error("operation_failed"), "OPERATION_FAILED"},
        {Error("HTTP_404"), "OPERATION_FAILED"},
        {Error("OWNER_SERVER_MISMATCH"), "OPERATION_FAILED"},
        {Error("CONNECTION_ENDED"), "OPERATION_FAILED"},
        {Error("dial tcp: refused"), "OPERATION_FAILED"},
        {publicFailure("PORTABLE_ENROLL_FAILED", Error("x")), "PORTABLE_ENROLL_FAILED"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safeError(c.error), c.code) << c.error.text();
}

TEST(DiagnosticKind, Table)
{
    // Used twice: on its own it gives FILE_ACCESS, but wrapped in publicFailure the outer error is
    // neither a permission error nor a file operation, so its cause is not examined and the result
    // is OTHER.
    const Error denied = Error::fileOperation("open", "/state/x", EACCES);
    struct Case
    {
        const char *name;
        Error error;
        const char *cause;
    };
    // The enrolment rows trace enrollmentStatus: 403 is three digits starting 1 to 5, giving
    // HTTP_403; 600 and 099 fail the first-digit range, 4031 fails the exact length, and plain
    // HTTP_404 lacks the prefix.
    const Case cases[] = {
        {"dns in chain", Error::wrap("lookup", Error("no such host", base::ErrorKind::Dns)), "DNS"},
        {"tls", Error::wrap("post", Error("x509", base::ErrorKind::TlsTrust)), "TLS_TRUST"},
        {"denied file op", denied, "FILE_ACCESS"},
        {"denied errno itself", Error::system(EPERM), "FILE_ACCESS"},
        {"denied behind public failure", publicFailure("PORTABLE_STATE_WRITE_FAILED", denied),
            "OTHER"},
        {"missing file", Error::fileOperation("open", "/x", ENOENT), "OTHER"},
        {"network timeout", Error::wrap("get", Error::network("read", true)), "TIMEOUT"},
        {"deadline", Error::deadlineExceeded(), "TIMEOUT"},
        {"network no timeout", Error::network("refused", false), "OTHER"},
        {"first network error decides",
            Error::wrap(
                "x", Error::wrap("a", Error::network("reset", false), base::ErrorKind::Network)),
            "OTHER"},
        {"cancelled", Error::canceled(), "OTHER"},
        {"enrolment 403", publicFailure("PORTABLE_ENROLL_FAILED", Error("enrollment HTTP 403")),
            "HTTP_403"},
        {"enrolment 600", publicFailure("PORTABLE_ENROLL_FAILED", Error("enrollment HTTP 600")),
            "OTHER"},
        {"enrolment 4031", Error("enrollment HTTP 4031"), "OTHER"},
        {"enrolment 099", Error("enrollment HTTP 099"), "OTHER"},
        {"plain", Error("HTTP_404"), "OTHER"},
    };
    // Each row's name goes into the failure message, so a mismatch shows which case broke.
    for (const auto &c : cases)
        EXPECT_EQ(diagnosticKind(c.error), c.cause) << c.name;
}

} // namespace
} // namespace desktopcore
