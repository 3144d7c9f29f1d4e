#include "internal/desktopcore/errors.h"

#include "internal/clientdiag/public_codes.h"

#include <cerrno>

namespace desktopcore {
namespace {

bool isPermissionError(const base::Error *e)
{
    return e && e->kind() == base::ErrorKind::System
        && (e->systemCode() == EACCES || e->systemCode() == EPERM);
}

// "enrollment HTTP nnn" with nnn from 100 to 599 gives nnn.
std::string enrollmentStatus(const std::string &text)
{
    static constexpr std::string_view kPrefix = "enrollment HTTP ";
    if (text.size() != kPrefix.size() + 3 || text.compare(0, kPrefix.size(), kPrefix) != 0)
        return {};
    const std::string digits = text.substr(kPrefix.size());
    if (digits[0] < '1' || digits[0] > '5')
        return {};
    for (char c : digits) {
        if (c < '0' || c > '9')
            return {};
    }
    return digits;
}

} // namespace

std::string safeError(const base::Error &error)
{
    if (clientdiag::IsPublicCode(error.text()))
        return error.text();
    return "OPERATION_FAILED";
}

std::string diagnosticKind(const base::Error &error)
{
    using base::ErrorKind;
    if (error.has(ErrorKind::Dns))
        return "DNS";
    if (error.has(ErrorKind::TlsTrust))
        return "TLS_TRUST";
    // Only the error itself, or what a file operation directly holds, is looked at: a public
    // failure around a denied file operation is not a file-access cause.
    if (isPermissionError(&error)
        || (error.kind() == ErrorKind::FileOperation && isPermissionError(error.cause())))
        return "FILE_ACCESS";
    for (const base::Error *e = &error; e; e = e->cause()) {
        if (e->kind() == ErrorKind::Network || e->kind() == ErrorKind::DeadlineExceeded) {
            if (e->timedOut())
                return "TIMEOUT";
            break;
        }
    }
    for (const base::Error *e = &error; e; e = e->cause()) {
        if (auto status = enrollmentStatus(e->text()); !status.empty())
            return "HTTP_" + status;
    }
    return "OTHER";
}

} // namespace desktopcore
