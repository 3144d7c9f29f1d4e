#include "desktop/main/computer_group_store.h"

#include <QCryptographicHash>

namespace desktop {

QString ComputerGroupStore::ScopeFor(
    const QString &origin, const QString &accountId, const QString &purpose)
{
    QString server = origin;
    if (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    const QByteArray text
        = (server + QLatin1Char('\n') + accountId + QLatin1Char('\n') + purpose).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

} // namespace desktop
