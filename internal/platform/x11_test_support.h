#pragma once

// A private X server for tests of the X11 backends: Xvfb on a display of the test's own, which
// the test's DISPLAY names while it runs, so that the test's connections and those of the
// programs it plays meet on one desktop and nowhere else.

#include "internal/platform/test_env.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform {

class PrivateXServer
{
public:
    static bool available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

    // Starts the server on display :(firstDisplay + pid % 500) and waits, for five seconds at
    // most, until it takes connections. Tests that run side by side pass ranges that do not meet.
    // screen: width x height x depth of its one screen.
    explicit PrivateXServer(int firstDisplay, std::string screen = "64x64x24")
        : m_display(":" + std::to_string(firstDisplay + ::getpid() % 500))
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl("/usr/bin/Xvfb", "Xvfb", m_display.c_str(), "-nolisten", "tcp", "-noreset",
                "-screen", "0", screen.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (m_pid < 0)
            return;
        m_env.set("DISPLAY", m_display);
        m_env.set("XAUTHORITY", std::nullopt);
        for (int i = 0; i < 200 && !m_up; ++i) {
            xcb_connection_t *c = xcb_connect(m_display.c_str(), nullptr);
            m_up = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            if (!m_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    ~PrivateXServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Whether the server runs and takes connections.
    bool up() const { return m_up; }
    const std::string &display() const { return m_display; }

private:
    const std::string m_display;
    pid_t m_pid = -1;
    bool m_up = false;
    ScopedEnv m_env;
};

} // namespace platform
