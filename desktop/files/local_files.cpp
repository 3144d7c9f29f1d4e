#include "desktop/files/local_files.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

Outcome<std::vector<Entry>> ListLocal(const QString &)
{
    return Fail(IoFailure("not built yet"));
}
std::vector<Entry> FilterEntries(const std::vector<Entry> &, const QString &, bool)
{
    return {};
}
std::optional<struct stat> LocalStat(const QString &)
{
    return std::nullopt;
}
Outcome<base::UniqueFd> CreateExclusive(const QString &)
{
    return Fail(IoFailure("not built yet"));
}
QString TemporaryName(const QString &prefix)
{
    return prefix;
}
mode_t FinalMode(const std::optional<struct stat> &)
{
    return 0644;
}
mode_t CurrentUmask()
{
    return 022;
}
Outcome<void> MoveLocal(const QString &, const QString &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<void> PlaceFile(const QString &, const QString &, bool)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<void> MakeLocalFolder(const QString &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<void> RemoveLocal(const QString &)
{
    return Fail(IoFailure("not built yet"));
}

} // namespace desktop::files
