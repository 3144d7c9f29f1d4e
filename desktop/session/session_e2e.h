#pragma once

// The fixture of the window tests on a whole session: the real core behind a CoreBridge, the
// testbed server with the account "ola", and a portable host with an X server of its own. The
// application runs on AppDisplay, a private X server main() starts before any test. A test
// may add to the host's environment (m_host.env()) before SessionE2eTest::SetUp runs.
// Header only; the user-interface thread.

#include "desktop/look/appearance.h"
#include "desktop/look/look_test_support.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/platform/x11_test_support.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace desktop::testing {

class SessionE2eTest : public ::testing::Test
{
public:
    using Value = base::json::Value;

    // The application's X server, set by main().
    static inline platform::PrivateXServer *AppDisplay = nullptr;

protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        ASSERT_TRUE(AppDisplay && AppDisplay->up());
        testing::UsePolishTestPreferences();
        m_hostDisplay = std::make_unique<platform::PrivateXServer>("1024x768x24");
        ASSERT_TRUE(m_hostDisplay->up());
        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(m_server.start(options));
        ASSERT_TRUE(
            m_server.post("users", Value {{"username", "ola"}, {"password", "ola-password-1"}}));
        m_host.env()["DISPLAY"] = m_hostDisplay->display();
        ASSERT_TRUE(m_host.start(m_server.origin(), engine())) << m_host.error();
        for (const auto &[name, value] : testsupport::PrivateEnvironment(m_folder.sub("env")))
            m_env.set(name, value);
        m_env.set("DISPLAY", AppDisplay->display());
        ASSERT_TRUE(LinkCoreAndEngines(m_base.path().toStdString()));
        CoreBridge::Options bridge;
        bridge.baseDir = m_base.path().toStdString();
        m_bridge = std::make_unique<CoreBridge>(bridge);
        m_bridge->Event([this](const Value &frame) {
            QMetaObject::invokeMethod(
                qApp, [this, frame] { route(frame); }, Qt::QueuedConnection);
        });
        ASSERT_TRUE(m_bridge->Start(m_server.origin()));
        auto login = Await(m_bridge->CallAsync(
            "login", Value {{"name", "ola"}, {"password", "ola-password-1"}, {"register", false}}));
        ASSERT_TRUE(login.has_value());
    }
    void TearDown() override
    {
        if (m_window) {
            m_window->Closed = nullptr;
            delete m_window.data();
        }
        if (m_bridge)
            AwaitVoid(m_bridge->DisposeAsync());
        m_host.stop();
        DesktopPreferences::ResetForTesting();
        if (m_look)
            Appearance::ResetForTesting();
    }
    // The application's own look, light, as its user sees it (the pictures are taken in it).
    void useApplicationLook()
    {
        UseLightLook();
        m_look = true;
    }
    static std::string engine() { return BinDir() + "/../engine/brisko_client"; }
    static std::string textOf(const Value &object, const char *key)
    {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    // The core's events of the window's connection go to the window.
    void route(const Value &frame)
    {
        std::string connection = textOf(frame, "connectionId");
        if (connection.empty() && frame.contains("message"))
            connection = textOf(frame["message"], "connectionId");
        if (m_window && connection == m_window->ConnectionId())
            m_window->Receive(frame);
    }
    QCoro::Task<Outcome<std::string>> connectAsync()
    {
        auto call = m_bridge->CallAsync(
            "connect", Value {{"device", m_host.deviceId()}, {"password", m_host.password()}});
        auto reply = co_await std::move(call);
        if (!reply)
            co_return Fail(reply.error());
        co_return textOf((*reply)["result"], "connectionId");
    }
    // A session window on a new connection, connected to the host.
    void connectWindow()
    {
        auto connection = Await(connectAsync());
        ASSERT_TRUE(connection.has_value());
        m_window
            = new RemoteWindow(*m_bridge, *connection, m_host.deviceId(), QStringLiteral("Host"));
        m_window->ReconnectFunction = [this] { return connectAsync(); };
        m_window->ConnectionChanged = [](const std::string &) {};
        m_window->OpenMode(QStringLiteral("desktop"));
        ASSERT_TRUE(WaitUntil([&] { return m_window->Connected(); }, std::chrono::seconds(30)));
    }

    // The core's standard error goes nowhere: its reports go to files.
    testsupport::ChildSanitizerReports m_reports;
    testsupport::TempFolder m_folder;
    std::unique_ptr<platform::PrivateXServer> m_hostDisplay;
    testsupport::TestbedServer m_server {m_folder.sub("server")};
    testsupport::HostCore m_host {m_folder.sub("host")};
    QTemporaryDir m_base;
    platform::ScopedEnv m_env;
    std::unique_ptr<CoreBridge> m_bridge;
    QPointer<RemoteWindow> m_window;
    bool m_look = false;
};

// The host's input log (BRISKO_HOST_INPUT_LOG), one JSON object a line.
inline std::vector<base::json::Value> HostInputLog(const std::string &path)
{
    std::vector<base::json::Value> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto v = base::json::Parse(line))
            out.push_back(*v);
    }
    return out;
}

// Runs the tests on a private X server of the application's own (with the xcb platform, so
// keys come with X keycodes and the clipboard is an X clipboard); prepare runs with the
// application made. 1 when there is no Xvfb.
template<class Prepare>
int RunOnPrivateDisplay(int argc, char **argv, Prepare prepare)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!platform::PrivateXServer::available()) {
        std::fprintf(stderr, "Xvfb is missing\n");
        return 1;
    }
    SessionE2eTest::AppDisplay = new platform::PrivateXServer("1280x900x24");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int code = 0;
    {
        QApplication app(argc, argv);
        prepare(app);
        code = RUN_ALL_TESTS();
    }
    delete SessionE2eTest::AppDisplay;
    SessionE2eTest::AppDisplay = nullptr;
    return code;
}

} // namespace desktop::testing
