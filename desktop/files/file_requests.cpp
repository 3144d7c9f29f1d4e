#include "desktop/files/file_requests.h"

#include "desktop/files/guard_text.h"

namespace desktop::files {

RequestPacer::RequestPacer(base::Clock &clock, int limit, std::chrono::milliseconds window)
    : m_clock(clock)
    , m_limit(limit)
    , m_window(window)
{ }
QCoro::Task<bool> RequestPacer::TurnAsync(base::CancellationToken)
{
    co_return true;
}
void RequestPacer::Limited() { }
FileSession::FileSession(base::Clock &clock)
    : m_pacer(clock)
{ }
struct FileChannel::State
{
};
FileChannel::FileChannel(FileSession &session, Send send)
    : m_session(session)
    , m_send(std::move(send))
    , m_state(std::make_shared<State>())
{ }
FileChannel::~FileChannel() = default;
QCoro::Task<Outcome<Value>> FileChannel::Rpc(std::string, PeerFrame)
{
    co_return Fail(IoFailure("not built yet"));
}
void FileChannel::Receive(const Value &) { }
void FileChannel::Close()
{
    m_closing.cancel();
}
std::size_t FileChannel::Pending() const
{
    return 0;
}
std::optional<std::int64_t> IntegerOf(const Value &, const char *)
{
    return std::nullopt;
}
std::optional<QString> StringOf(const Value &, const char *)
{
    return std::nullopt;
}
std::optional<bool> BoolOf(const Value &, const char *)
{
    return std::nullopt;
}

} // namespace desktop::files
