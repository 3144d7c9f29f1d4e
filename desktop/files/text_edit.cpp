#include "desktop/files/text_edit.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

Outcome<void> CheckEditSize(std::int64_t)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<QString> DecodeEditText(const std::string &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<std::string> EncodeEditText(const QString &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<std::string> ReadLocalEdit(const QString &)
{
    return Fail(IoFailure("not built yet"));
}
Outcome<void> SaveLocalEdit(const QString &, const std::string &, const std::string &)
{
    return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<std::string>> ReadRemoteEdit(FileChannel &, QString)
{
    co_return Fail(IoFailure("not built yet"));
}
QCoro::Task<Outcome<void>> SaveRemoteEdit(FileChannel &, QString, std::string, std::string)
{
    co_return Fail(IoFailure("not built yet"));
}

} // namespace desktop::files
