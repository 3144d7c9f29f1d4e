#pragma once

// Shared by the window benchmarks: the application they run in, and a session window connected
// through the real core (behind a CoreBridge) to the portable host of a RecordingHost, showing
// its picture. Header only; the benchmark defines BENCH_BIN_DIR (the core) and BENCH_ENGINE_DIR
// (the engines). Failures throw std::runtime_error.

#include "bench/session_host.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/desktop_preferences.h"
#include "internal/platform/test_env.h"
#include "tests/support/e2e_util.h"

#include <QApplication>
#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

using Value = base::json::Value;
using desktop::RemoteWindow;
using namespace std::chrono_literals;

[[noreturn]] inline void die(const std::string &what)
{
    throw std::runtime_error(what);
}

// The testbed server, a portable host on a private X server recording its input, the real core
// behind a CoreBridge, and a session window connected to the host and showing its picture.
class Session
{
public:
    Session()
        : m_recording(m_folder, std::string(BENCH_ENGINE_DIR) + "/brisko_client")
    {
        for (const auto &[name, value] : testsupport::PrivateEnvironment(m_folder.sub("app")))
            m_env.set(name, value);
        desktop::CoreBridge::Options bridge;
        bridge.baseDir = BENCH_BIN_DIR;
        m_bridge = std::make_unique<desktop::CoreBridge>(bridge);
        m_bridge->Event([this](const Value &frame) {
            QMetaObject::invokeMethod(
                qApp, [this, frame] { route(frame); }, Qt::QueuedConnection);
        });
        testsupport::HostCore &host = m_recording.host();
        if (!m_bridge->Start(m_recording.server().origin()))
            die("the core did not start");
        if (!QCoro::waitFor(m_bridge->CallAsync("login",
                Value {{"name", "ola"}, {"password", "ola-password-1"}, {"register", false}})))
            die("sign-in failed");
        auto answer = QCoro::waitFor(m_bridge->CallAsync(
            "connect", Value {{"device", host.deviceId()}, {"password", host.password()}}));
        if (!answer)
            die("connect failed");
        const std::string connection = testsupport::TextOf((*answer)["result"], "connectionId");
        m_window = std::make_unique<RemoteWindow>(
            *m_bridge, connection, host.deviceId(), QStringLiteral("Host"));
        m_window->OpenMode(QStringLiteral("desktop"));
        m_window->HostWindow()->resize(1280, 850);
        if (!waitUntil([&] { return !m_window->RemoteFrameSize().isEmpty(); }, 60s))
            die("the session showed no picture");
    }

    ~Session()
    {
        if (m_window) {
            m_window->Closed = nullptr;
            m_window.reset();
        }
        if (m_bridge)
            QCoro::waitFor(m_bridge->DisposeAsync());
    }

    RemoteWindow &window() { return *m_window; }
    testsupport::HostCore &host() { return m_recording.host(); }
    const std::string &inputFolder() const { return m_recording.inputFolder(); }

    // Runs the event loop until the condition holds; false when the limit passes first.
    static bool waitUntil(
        const std::function<bool()> &condition, std::chrono::steady_clock::duration limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

private:
    void route(const Value &frame)
    {
        std::string connection = testsupport::TextOf(frame, "connectionId");
        if (connection.empty() && frame.contains("message"))
            connection = testsupport::TextOf(frame["message"], "connectionId");
        if (m_window && connection == m_window->ConnectionId())
            m_window->Receive(frame);
    }

    testsupport::TempFolder m_folder {"halcyra-bench-"};
    bench::RecordingHost m_recording;
    platform::ScopedEnv m_env;
    std::unique_ptr<desktop::CoreBridge> m_bridge;
    std::unique_ptr<RemoteWindow> m_window;
};

// The application of a window benchmark, made first in main: offscreen unless a display is
// given, preferences kept in memory, and a peer that closes a pipe is no signal.
class WindowBenchApp
{
public:
    WindowBenchApp(int &argc, char **argv)
        : m_app(offscreenUnlessDisplay(argc), argv)
    {
        desktop::DesktopPreferences::UseEphemeral();
        std::signal(SIGPIPE, SIG_IGN);
    }

private:
    // Runs before QApplication reads the platform; passes argc through.
    static int &offscreenUnlessDisplay(int &argc)
    {
        if (!std::getenv("DISPLAY"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return argc;
    }

    QApplication m_app;
};

} // namespace bench
