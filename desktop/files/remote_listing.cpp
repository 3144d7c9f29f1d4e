#include "desktop/files/remote_listing.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

std::optional<QString> HelloInfo::IdOf(const QString &) const
{
    return std::nullopt;
}
std::optional<QString> HelloInfo::NameOf(const QString &) const
{
    return std::nullopt;
}
HelloInfo ParseHello(const Value &)
{
    return {};
}
Outcome<ListPage> ParseListPage(const Value &)
{
    return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<std::vector<Entry>>> ListRemoteAsync(FileChannel &, std::function<QString()>)
{
    co_return Fail(IoFailure("not built yet"));
}

} // namespace desktop::files
