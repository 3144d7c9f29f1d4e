/*
 * Byte-level syntax checks for HTTP header names and values, plus a lookup in a header list that
 * matches names without regard to ASCII case and returns the first match.
 */
#include "internal/net/http_headers.h"

#include <algorithm>
#include <string_view>

namespace net {

bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && qstrnicmp(a.data(), a.size(), b.data(), b.size()) == 0;
}

bool isToken(QByteArrayView name)
{
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool isHeaderValue(QByteArrayView value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Tab and every byte from 0x20 up pass except DEL, so bytes above 0x7f are accepted; an
        // empty value is valid.
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

QByteArray findHeader(const HttpHeaders &headers, QByteArrayView name)
{
    for (const auto &h : headers) {
        if (equalsIgnoreCase(h.first, name))
            return h.second;
    }
    return {};
}

} // namespace net
