/*
 * Builds the session's errors and reduces any error chain to the single protocol code the peer is
 * sent. An attached public code always wins; otherwise a system errno is mapped; anything else
 * becomes TRANSFER_FAILED.
 */
#include "internal/sessionfiles/errors.h"

#include <cerrno>

namespace sessionfiles {

base::Error codeError(std::string_view code, std::string text)
{
    // The code is stored as the public failure's text, and that is the text failure() returns. The
    // internal text is wrapped beneath it.
    return base::Error::publicFailure(std::string(code), base::Error(std::move(text)));
}

base::Error systemError(std::string what, int errnoValue)
{
    // The system error is kept inside the chain, so failure() and isMissing() can still find its
    // errno under the description.
    return base::Error::wrap(
        std::move(what), base::Error::system(errnoValue), base::ErrorKind::FileOperation);
}

bool isMissing(const base::Error &error)
{
    const base::Error *system = error.find(base::ErrorKind::System);
    // A chain that also carries a public code is not "missing", even if ENOENT lies beneath it,
    // because its code decides the answer. ENOTDIR does not count here, although failure() maps it
    // to NOT_FOUND.
    return system && system->systemCode() == ENOENT && !error.find(base::ErrorKind::PublicFailure);
}

std::string failure(const base::Error &error)
{
    // Checked before the errno, so a code attached by an operation overrides whatever system error
    // caused it.
    if (const base::Error *coded = error.find(base::ErrorKind::PublicFailure))
        return coded->text();
    if (const base::Error *system = error.find(base::ErrorKind::System)) {
        switch (system->systemCode()) {
        case EEXIST:
        case ENOTEMPTY:
            return std::string(kExists);
        case ENOENT:
        case ENOTDIR: // a folder on the way is a file: the path does not exist
            return std::string(kNotFound);
        case EACCES:
        case EPERM:
            return std::string(kAccessDenied);
        default:
            break;
        }
    }
    // Also reached for a system error with any other errno, and for a chain with neither a code
    // nor a system error.
    return std::string(kTransferFailed);
}

} // namespace sessionfiles
