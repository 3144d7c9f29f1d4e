/*
 * Groups a twelve-character ID as 4-4-4 after removing spaces; other lengths come back exactly as
 * given.
 */
#include "desktop/shell/device_id.h"

namespace desktop {

QString FormatId(const QString &id)
{
    QString digits = id;
    digits.remove(QLatin1Char(' '));
    if (digits.size() != 12)
        return id;
    return digits.left(4) + QLatin1Char(' ') + digits.mid(4, 4) + QLatin1Char(' ') + digits.mid(8);
}

} // namespace desktop
