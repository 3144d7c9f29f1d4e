#include "desktop/files/transfers.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

OverwritePolicy::OverwritePolicy(Ask ask)
    : m_ask(std::move(ask))
{ }
QCoro::Task<Outcome<bool>> OverwritePolicy::OverwriteAsync(QString)
{
    co_return Fail(IoFailure("not built yet"));
}
OverwritePolicy::Operation::Operation(OverwritePolicy &policy)
    : m_policy(policy)
{
    m_policy.Clear();
}
OverwritePolicy::Operation::~Operation()
{
    m_policy.Clear();
}
QCoro::Task<Outcome<void>> Download(TransferHost &, Entry)
{
    co_return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<void>> Upload(TransferHost &, Entry)
{
    co_return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<void>> UploadFile(TransferHost &, QString, QString, std::int64_t)
{
    co_return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<void>> CopyDirectoryAsync(TransferHost &, Entry, bool)
{
    co_return Fail(IoFailure("not built yet"));
}
Outcome<void> WalkLocal(const QString &, const QString &, int, std::vector<TransferItem> &)
{
    return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<void>> WalkRemote(
    FileChannel &, QString, QString, int, std::vector<TransferItem> &)
{
    co_return Fail(IoFailure("not built yet"));
}

} // namespace desktop::files
