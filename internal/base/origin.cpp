/*
 * Checks a server origin in order. It checks the scheme characters before "://", refuses any
 * character that would start a path, query, fragment or user information, and splits the authority
 * into a host (a bracketed IPv6 literal, or the text up to the first colon) and an optional port.
 * It then allows https for any host and http only for "localhost" or a loopback address.
 * LoopbackHostAsWritten compares text only and parses nothing.
 */
#include "internal/base/origin.h"

#include "internal/base/utf8.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace base {
namespace {

constexpr char kShapeError[] = "server must be https://host[:port], without a path";
constexpr char kSchemeError[] = "HTTPS required except localhost";

// The first character must be a letter, and the later ones may also be digits, '+', '-' or '.'.
bool isSchemeChar(char c, bool first)
{
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isLoopbackAddress(const std::string &host)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        // An IPv4 address written in its IPv6 form is judged as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            return v6.s6_addr[12] == 127;
    }
    return false;
}

} // namespace

base::Status ValidateServer(std::string_view origin)
{
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return base::fail(kShapeError);
    for (std::size_t i = 0; i < sep; ++i) {
        if (!isSchemeChar(origin[i], i == 0))
            return base::fail(kShapeError);
    }
    const std::string scheme = AsciiLower(origin.substr(0, sep));
    const std::string_view authority = origin.substr(sep + 3);
    // Anything after the authority (a path, even "/", a query or a fragment) is refused, and so
    // is user information.
    if (authority.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos)
        return base::fail(kShapeError);

    std::string host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return base::fail(kShapeError);
        // The brackets are stripped, so "[::1]" is checked below as "::1", and the literal must
        // parse as IPv6.
        host = std::string(authority.substr(1, close - 1));
        in6_addr v6 {};
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return base::fail(kShapeError);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        // With no colon the whole authority is the host and there is no port.
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (host.empty())
        return base::fail(kShapeError);
    if (!rest.empty()) {
        // The port text is a colon and 1 to 5 digits: ":8443" has size 5, while ":" and ":123456"
        // are refused.
        if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6)
            return base::fail(kShapeError);
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return base::fail(kShapeError);
        }
    }

    if (scheme == "https")
        return {};
    if (scheme == "http" && (host == "localhost" || isLoopbackAddress(host)))
        return {};
    return base::fail(kSchemeError);
}

bool LoopbackHostAsWritten(std::string_view url)
{
    const auto scheme = url.find("://");
    return scheme != std::string_view::npos && url.substr(scheme + 3).starts_with("127.0.0.1:");
}

} // namespace base
