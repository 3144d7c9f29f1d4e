/*
 * Builds the TLS configuration for the agent's connections: TLS 1.2 or newer, with the peer
 * verified against either the system roots or exactly the valid certificates of one PEM file.
 */
#include "internal/agent/client_tls.h"

#include "internal/platform/folders.h"

#include <QFile>
#include <QSslCertificate>

#include <cerrno>

namespace agent {

base::Result<QSslConfiguration> ClientTLS(const std::string &certificateFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // An empty path falls back to the testing roots file; if that is empty too, the system roots
    // are used.
    const std::string file
        = certificateFile.empty() ? platform::testTlsRootsFile() : certificateFile;
    if (file.empty()) {
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
        return tls;
    }
    QFile in(QString::fromStdString(file));
    // errno is cleared first so that a stale value is not reported; if open sets none, EACCES is
    // reported.
    errno = 0;
    if (!in.open(QIODevice::ReadOnly))
        return base::fail(base::Error::fileOperation("open", file, errno ? errno : EACCES));
    const QByteArray pem = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return base::fail(base::Error::fileOperation("read", file, EIO));
    QList<QSslCertificate> roots;
    // Certificates that fail to parse come back null and are skipped; a file with none left is
    // refused, so an empty trust list is never installed.
    for (const QSslCertificate &certificate : QSslCertificate::fromData(pem, QSsl::Pem)) {
        if (!certificate.isNull())
            roots.append(certificate);
    }
    if (roots.isEmpty())
        return base::fail("CA file contains no valid PEM certificates");
    tls.setCaCertificates(roots);
    return tls;
}

} // namespace agent
