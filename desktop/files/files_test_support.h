#pragma once

// The file window core's tests: a file peer that answers through the real host file session
// (or a script, where the host cannot answer on cue), holds the host's rate window on the
// injected clock, and a driver that runs a flow to its end while moving that clock.

#include "desktop/files/file_requests.h"
#include "desktop/files/transfers.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/sessionfiles/test_support.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace desktop::files::testing {

using namespace std::chrono_literals;

// A user text as the text table gives it in the language the tests run in.
inline std::string text(const char *polish)
{
    return UiText::Get(QString::fromUtf8(polish)).toStdString();
}

inline QString q(const std::filesystem::path &path)
{
    return QString::fromStdString(path.string());
}

// A file with its folders.
inline void put(const std::filesystem::path &path, std::string_view content)
{
    std::filesystem::create_directories(path.parent_path());
    sessionfiles::testing::writeFile(path, content);
}

// A private temporary folder, removed after the test.
class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    std::filesystem::path m_root;
};

// Runs task to its end: answers resume through the event loop, waits through the clock.
template<class T>
T Drive(QCoro::Task<T> task, base::FakeClock &clock, std::chrono::milliseconds step = 1ms)
{
    std::optional<T> out;
    auto run = [](QCoro::Task<T> t, std::optional<T> &o) -> QCoro::Task<void> {
        o = co_await std::move(t);
    };
    auto running = run(std::move(task), out);
    for (long i = 0; !out && i < 50'000'000; ++i) {
        QCoreApplication::processEvents();
        if (!out && clock.sleeperCount() > 0)
            clock.advance(step);
    }
    EXPECT_TRUE(out.has_value()) << "the flow never ended";
    return std::move(*out);
}

class FilePeer
{
public:
    // A scripted answer for a request, or none to let the host answer.
    using Script = std::function<std::optional<Value>(const Value &request)>;

    FilePeer(sessionfiles::Session &host, base::FakeClock &clock)
        : m_host(host)
        , m_clock(clock)
    { }

    void Attach(FileChannel &channel) { m_channel = &channel; }
    FileChannel::Send Sender()
    {
        return [this](PeerFrame frame) -> QCoro::Task<bool> {
            Value request = Value::object();
            for (auto &[key, value] : frame)
                request[key] = std::move(value);
            Answer(request);
            co_return true;
        };
    }

    Script script;
    // The host's window: requests beyond Limit per Window are refused unread.
    int limit = 500;
    std::chrono::milliseconds window = 1000ms;
    // Answers are kept back (a peer that stalls).
    bool silent = false;
    std::vector<Value> requests;
    int rateLimited = 0;

    std::vector<std::string> Ops() const
    {
        std::vector<std::string> ops;
        for (const Value &r : requests)
            ops.push_back(r.value("op", ""));
        return ops;
    }
    static Value Reply(const Value &request, Value members = Value::object())
    {
        members["id"] = request["id"];
        members["protocol"] = kFilesProtocol;
        if (!members.contains("ok"))
            members["ok"] = true;
        return members;
    }
    static Value Error(const Value &request, const char *code)
    {
        Value v = Value::object();
        v["ok"] = false;
        v["error"] = code;
        return Reply(request, v);
    }

private:
    void Answer(const Value &request)
    {
        requests.push_back(request);
        const auto now = m_clock.steadyNow();
        if (!m_windowStart || now - *m_windowStart >= window) {
            m_windowStart = now;
            m_count = 0;
        }
        std::optional<Value> answer;
        if (++m_count > limit) {
            ++rateLimited;
            answer = Error(request, "RATE_LIMITED");
        } else if (script) {
            answer = script(request);
        }
        if (!answer) {
            auto decoded = sessionfiles::Decode(base::json::Encode(request));
            EXPECT_TRUE(decoded) << base::json::Encode(request);
            if (!decoded)
                return;
            auto parsed = base::json::Parse(sessionfiles::EncodeResponse(m_host.Handle(*decoded)));
            EXPECT_TRUE(parsed);
            answer = *parsed;
        }
        if (!silent && m_channel)
            m_channel->Receive(*answer);
    }

    sessionfiles::Session &m_host;
    base::FakeClock &m_clock;
    FileChannel *m_channel = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_windowStart;
    int m_count = 0;
};

// The window's side of the transfers, as plain state.
class PlainHost : public TransferHost
{
public:
    explicit PlainHost(FileChannel &channel)
        : m_channel(channel)
        , Overwrite([this](QString name) -> QCoro::Task<OverwriteChoice> {
            Asked.push_back(name);
            if (Answers.empty())
                co_return OverwriteChoice::Cancel;
            const OverwriteChoice choice = Answers.front();
            Answers.erase(Answers.begin());
            co_return choice;
        })
    { }

    FileChannel &Channel() override { return m_channel; }
    QString LocalFolder() const override { return Local; }
    void SetLocalFolder(const QString &folder) override { Local = folder; }
    QString RemoteFolder() const override { return Remote; }
    void SetRemoteFolder(const QString &folder) override { Remote = folder; }
    const std::vector<Entry> &RemoteEntries() const override { return Entries; }
    void SetRemoteEntries(std::vector<Entry> entries) override { Entries = std::move(entries); }
    void SetProgress(int percent) override { Progress.push_back(percent); }
    QCoro::Task<Outcome<bool>> OverwriteAsync(QString name) override
    {
        co_return co_await Overwrite.OverwriteAsync(std::move(name));
    }

    FileChannel &m_channel;
    QString Local;
    QString Remote = QStringLiteral(".");
    std::vector<Entry> Entries;
    std::vector<int> Progress;
    std::vector<QString> Asked;
    std::vector<OverwriteChoice> Answers;
    OverwritePolicy Overwrite;
};

// A file channel to the real host file session of SessionTest (its home is the remote root),
// after hello.
class FilePeerTest : public sessionfiles::testing::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        m_peer = std::make_unique<FilePeer>(session(), m_clock);
        m_channel = std::make_unique<FileChannel>(
            std::make_shared<FileSession>(m_clock), m_peer->Sender());
        m_peer->Attach(*m_channel);
        ASSERT_TRUE(Drive(m_channel->Rpc("hello"), m_clock));
        m_peer->requests.clear();
    }

    base::FakeClock m_clock;
    std::unique_ptr<FilePeer> m_peer;
    std::unique_ptr<FileChannel> m_channel;
};

} // namespace desktop::files::testing
