#pragma once

// Header lists shared by the client and the server. Order and repeats are kept as sent.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace net {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// ASCII comparison without regard to case, as header names and tokens compare.
bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b);

// Tokens name methods and headers; a header value holds no control character but tab.
bool isToken(QByteArrayView name);
bool isHeaderValue(QByteArrayView value);

// The first value of a header, or an empty array.
QByteArray findHeader(const HttpHeaders &headers, QByteArrayView name);

} // namespace net
