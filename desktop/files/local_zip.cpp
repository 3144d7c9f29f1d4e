#include "desktop/files/local_zip.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

Outcome<void> CreateLocalZip(const QString &, const QStringList &, const QString &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<void> ExtractLocalZip(const QString &, const QString &)
{
    return Fail(IoFailure("not built yet"));
}

} // namespace desktop::files
