#pragma once

// A session view on a fake core for the window's unit tests: the core records what the view
// sends and answers as the test tells it; the fixture builds the view and takes it down again.

#include "desktop/session/in_process_host.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::testing {

// An engine message as the core delivers it for one connection.
inline base::json::Value EngineMessage(base::json::Value message, const std::string &connection)
{
    return base::json::Value {
        {"type", "native"}, {"connectionId", connection}, {"message", std::move(message)}};
}

// The core as the view sees it. Every call is recorded in order; the answer is the next one
// queued for its command, else success with an empty result. Engine messages whose type is in
// `holding` wait for their answer until the test lets them go; while `refusingPeer` is set, peer
// frames fail as from a core that is gone and are not recorded.
struct FakeSessionCore
{
    using Value = base::json::Value;
    struct Call
    {
        std::string command;
        Value arguments;
    };
    std::vector<Call> calls;
    std::map<std::string, std::deque<Outcome<Value>>> answers;
    // Sees every engine message sent, so a test can answer it.
    std::function<void(const Value &message)> native;
    std::set<std::string> holding;
    std::deque<std::shared_ptr<Completion<bool>>> held;
    bool refusingPeer = false;

    RemoteWindow::CoreCall function()
    {
        return [this](std::string command, Value arguments) -> QCoro::Task<Outcome<Value>> {
            const bool isNative = command == "native";
            const Value message = isNative ? arguments["message"] : Value();
            const std::string type = isNative ? message.value("type", "") : std::string();
            if (refusingPeer && type == "skillBridgeSend")
                co_return Fail(Failure(FailureKind::InputOutput, "core gone"));
            calls.push_back({command, arguments});
            if (isNative && native)
                native(message);
            if (isNative && holding.count(type)) {
                auto answer = std::make_shared<Completion<bool>>();
                held.push_back(answer);
                co_await *answer;
            }
            auto &queue = answers[command];
            if (!queue.empty()) {
                auto answer = std::move(queue.front());
                queue.pop_front();
                co_return answer;
            }
            co_return Value {{"result", Value::object()}};
        };
    }
    void letOneGo()
    {
        ASSERT_FALSE(held.empty());
        held.front()->Complete(true);
        held.pop_front();
    }
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const Call &c : calls)
            out.push_back(c.command);
        return out;
    }
    // The engine messages sent with "native", in order.
    std::vector<Value> messages() const
    {
        std::vector<Value> out;
        for (const Call &c : calls) {
            if (c.command == "native")
                out.push_back(c.arguments["message"]);
        }
        return out;
    }
    std::vector<Value> ofType(const char *type) const
    {
        std::vector<Value> out;
        for (const Value &m : messages()) {
            if (m.value("type", "") == type)
                out.push_back(m);
        }
        return out;
    }
    // The peer frames, as their JSON texts.
    std::vector<std::string> peerTexts() const
    {
        std::vector<std::string> out;
        for (const Value &m : ofType("skillBridgeSend"))
            out.push_back(m["data"].get<std::string>());
        return out;
    }
    // The peer frames of one protocol.
    std::vector<Value> peerFrames(const char *protocol) const
    {
        std::vector<Value> out;
        for (const std::string &text : peerTexts()) {
            auto frame = base::json::Parse(text);
            if (frame && (*frame)["protocol"] == protocol)
                out.push_back(*frame);
        }
        return out;
    }
    // The keyboard events as "+code" / "-code" and release-all as "*".
    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (const Value &m : messages()) {
            if (m["type"] == "keyboardEvent") {
                out.push_back((m["eventType"] == "press" ? "+" : "-")
                    + std::to_string(m["nativeScanCode"].get<int>()));
            } else if (m["type"] == "sendAction") {
                out.push_back("*");
            }
        }
        return out;
    }
};

// Counts the events the application delivers while it exists.
class EventTally : public QObject
{
public:
    EventTally() { qApp->installEventFilter(this); }
    ~EventTally() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *) override
    {
        ++count;
        return false;
    }

    std::size_t count = 0;
};

// Polish preferences in a private home, a fake clock and core, diagnostics recorded in the home,
// and the view made on them; the view is deleted at the end if the test left it.
class SessionViewTest : public ::testing::Test
{
protected:
    using Value = base::json::Value;

    void SetUp() override { UsePolishTestPreferences(); }
    void TearDown() override
    {
        if (m_view) {
            m_view->Closed = nullptr;
            delete m_view.data();
        }
        WaitUntil([] { return false; }, std::chrono::milliseconds(20));
        // The view leaves its window to a later deletion, which processing events outside an
        // event loop never carries out: left shown, that window would take the pointer from the
        // next test's window at the same place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DesktopPreferences::ResetForTesting();
    }
    // The view's services: the fake core and clock, and the recording diagnostics.
    RemoteWindow::Services services()
    {
        RemoteWindow::Services out;
        out.call = m_core.function();
        out.clock = &m_clock;
        out.diagnostics = &m_trace;
        return out;
    }
    // The diagnostic records so far, of one component and event when they are given.
    std::vector<Value> records(std::string_view component = {}, std::string_view event = {}) const
    {
        std::vector<Value> out;
        for (Value &r : OpenLog(m_trace.DirectoryPath() + "/tester.zrlog")) {
            if (component.empty()
                || (r.value("component", "") == component && r.value("event", "") == event))
                out.push_back(std::move(r));
        }
        return out;
    }
    RemoteWindow *newView(RemoteWindow::Services services, const QString &name)
    {
        return new RemoteWindow(std::move(services), m_connection, "111122223333", name);
    }
    Value engine(Value message) const { return EngineMessage(std::move(message), m_connection); }
    // The host accepts; what the view sent until then is forgotten.
    void connect()
    {
        m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
        settle();
        m_core.calls.clear();
    }
    void showView()
    {
        m_view->OpenMode(QStringLiteral("desktop"));
        m_view->HostWindow()->resize(1000, 700);
        QApplication::processEvents();
    }
    // Lets queued continuations run, and what they queue in turn: at least 30 ms, and then until
    // a pass of the event loop delivers nothing. Time alone is not enough: on a loaded machine
    // 30 ms can be a single pass, too few for a toolbar that follows its column a turn later or
    // for key events sent one after another.
    static void settle()
    {
        EventTally tally;
        QElapsedTimer since;
        since.start();
        WaitUntil([&] {
            const std::size_t before = tally.count;
            QCoreApplication::processEvents();
            return since.elapsed() >= 30 && tally.count == before;
        });
    }
    template<class T = QWidget>
    T *find(const char *name)
    {
        return m_view->findChild<T *>(QString::fromUtf8(name));
    }

    std::string m_connection = "client_111122223333";
    PrivateHome m_home;
    base::FakeClock m_clock;
    DiagnosticTrace m_trace {{m_home.path() + "/diagnostics", &m_clock, {}}};
    FakeSessionCore m_core;
    QPointer<RemoteWindow> m_view;
};

// A session view whose peer is the host's real file session run in this process over a private
// tree: the local folder is `m_local`, the host's is "remote" beside it.
class HostedSessionViewTest : public SessionViewTest
{
protected:
    HostedSessionViewTest() { m_connection = "client_1"; }
    // The folders, the host and the view; nothing is connected yet.
    void openHostedView()
    {
        m_root = std::filesystem::path(m_home.path());
        m_local = m_root / "local";
        std::filesystem::create_directories(m_local);
        DesktopPreferences::Current().LocalDirectory = m_local.string();
        m_host = std::make_unique<InProcessHost>(m_root / "remote");
        m_core.native = [this](const Value &message) { m_host->Sent(m_view, message); };
        m_view = newView(services(), QStringLiteral("Biuro"));
    }

    std::filesystem::path m_root;
    std::filesystem::path m_local;
    std::unique_ptr<InProcessHost> m_host;
};

} // namespace desktop::testing
