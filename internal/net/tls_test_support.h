#pragma once

// TLS for this package's tests: a server named localhost, with the certificate and key in
// testdata, and a client that trusts that certificate and nothing else.

#include "internal/net/test_support.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

namespace net::testing {

// The path of a file in this package's test data.
inline QString testFile(const char *name)
{
    return QStringLiteral(HALCYRA_SOURCE_DIR "/internal/net/testdata/") + QLatin1String(name);
}

inline QByteArray testFileBytes(const char *name)
{
    QFile file(testFile(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline LoopbackTls localhostTls()
{
    const QSslCertificate certificate(testFileBytes("localhost_cert.pem"));
    LoopbackTls tls {
        QSslConfiguration::defaultConfiguration(), QSslConfiguration::defaultConfiguration()};
    tls.server.setLocalCertificate(certificate);
    tls.server.setPrivateKey(QSslKey(testFileBytes("localhost_key.pem"), QSsl::Ec));
    tls.client.setCaCertificates({certificate});
    return tls;
}

} // namespace net::testing
