/*
 * Builds errors that carry a code. Without a text, a system error takes the C library's
 * description of errno and an HTTP status error becomes "HTTP <status>". A file operation wraps
 * the system error under "<op> <path>".
 */
#include "internal/base/result.h"

#include <cstring>

namespace base {

Error Error::system(int errnoValue, std::string text)
{
    // An empty text is replaced with strerror, so EACCES gets its standard message.
    Error e(
        text.empty() ? std::string(std::strerror(errnoValue)) : std::move(text), ErrorKind::System);
    e.m_code = errnoValue;
    return e;
}

Error Error::fileOperation(std::string op, std::string path, int errnoValue)
{
    return wrap(op + " " + path, system(errnoValue), ErrorKind::FileOperation);
}

Error Error::httpStatus(int status, std::string text)
{
    Error e(
        text.empty() ? "HTTP " + std::to_string(status) : std::move(text), ErrorKind::HttpStatus);
    e.m_code = status;
    return e;
}

} // namespace base
