#include "internal/hostui/chat_address.h"

#include "internal/base/origin.h"

#include <QUrl>

namespace hostui {

bool validChatURL(std::string_view url)
{
    const QUrl parsed(
        QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http"))
        return false;
    // An empty port parses as none.
    if (parsed.host(QUrl::FullyEncoded) != QLatin1String("127.0.0.1") || parsed.port() < 0
        || !base::LoopbackHostAsWritten(url))
        return false;
    if (!parsed.userInfo().isEmpty() || parsed.path(QUrl::FullyEncoded) != QLatin1String("/"))
        return false;
    if (!parsed.query().isEmpty())
        return false;
    // Counts the decoded fragment in UTF-8 bytes.
    return parsed.fragment(QUrl::FullyDecoded).toUtf8().size()
        == static_cast<qsizetype>(kChatKeyChars);
}

} // namespace hostui
