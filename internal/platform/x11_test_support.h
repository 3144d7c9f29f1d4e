#pragma once

// A private X server for tests of the X11 backends: Xvfb on a display of the test's own, which
// the test's DISPLAY names while it runs, so that the test's connections and those of the
// programs it plays meet on one desktop and nowhere else.

#include "internal/platform/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class PrivateXServer
{
public:
    static bool available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

    // Starts the server on a display number it finds free (it names it on a pipe once it takes
    // connections), so tests that run side by side never meet, and waits 20 seconds at most (a
    // loaded machine starts it slowly).
    // screen: width x height x depth of its one screen.
    explicit PrivateXServer(std::string screen = "64x64x24")
    {
        // Now and then a server that starts beside many others gives up before it names its
        // display; a second one takes its place.
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt)
            start(screen);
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
    void start(const std::string &screen)
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only the write end crosses exec, as Xvfb's -displayfd.
            const int fd = ::dup(ready[1]);
            const std::string fdText = std::to_string(fd);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp",
                "-noreset", "-screen", "0", screen.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_pid > 0 && number.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p {ready[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char c = 0;
            if (::read(ready[0], &c, 1) != 1)
                break;
            number += c;
        }
        ::close(ready[0]);
        if (m_pid <= 0 || number.size() < 2 || number.find('\n') == std::string::npos)
            return;
        m_display = ":" + number.substr(0, number.find('\n'));
        m_env.set("DISPLAY", m_display);
        m_env.set("XAUTHORITY", std::nullopt);
        m_up = true;
    }

    std::string m_display;
    pid_t m_pid = -1;
    bool m_up = false;
    ScopedEnv m_env;
};

// The top-level windows of an X server as another client sees them, and the close request a
// window manager sends: how a test plays the desktop's owner. One thread at a time.
class XWindows
{
public:
    // display: the server's name; DISPLAY when null.
    explicit XWindows(const char *display = nullptr)
        : m_c(xcb_connect(display, nullptr))
    {
        if (!xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XWindows() { xcb_disconnect(m_c); }
    XWindows(const XWindows &) = delete;
    XWindows &operator=(const XWindows &) = delete;

    bool connected() const { return m_root != XCB_NONE; }
    xcb_connection_t *connection() const { return m_c; }
    xcb_window_t root() const { return m_root; }

    // Mapped top-level windows of a class (the second part of WM_CLASS).
    std::vector<xcb_window_t> mapped(const std::string &cls)
    {
        std::vector<xcb_window_t> found;
        if (!connected())
            return found;
        auto *tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr);
        if (!tree)
            return found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_c, xcb_get_window_attributes(m_c, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (viewable && windowClass(children[i]) == cls)
                found.push_back(children[i]);
        }
        std::free(tree);
        return found;
    }

    std::string windowClass(xcb_window_t window)
    {
        auto *reply = xcb_get_property_reply(m_c,
            xcb_get_property(m_c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        if (!reply)
            return {};
        std::string value(static_cast<const char *>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        const std::size_t split = value.find('\0');
        if (split == std::string::npos || value.size() < split + 2)
            return {};
        return value.substr(split + 1, value.size() - split - 2);
    }

    // What a window manager sends when the user closes a window (WM_DELETE_WINDOW).
    void askToClose(xcb_window_t window)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char *>(&event));
        xcb_flush(m_c);
    }

    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(m_c,
            xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }

private:
    xcb_connection_t *m_c;
    xcb_window_t m_root = XCB_NONE;
};

inline xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// Another program on the desktop that owns CLIPBOARD and answers requests for it in one form,
// on its own thread, until it is destroyed.
class ClipboardOwner
{
public:
    enum class Mode { Utf8, Latin1Only, Silent };

    // display: the server's name; DISPLAY when null.
    ClipboardOwner(std::string bytes, Mode mode, const char *display = nullptr)
        : m_bytes(std::move(bytes))
        , m_mode(mode)
    {
        m_c = xcb_connect(display, nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_clipboard = internAtom(m_c, "CLIPBOARD");
        m_utf8 = internAtom(m_c, "UTF8_STRING");
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        m_thread = std::thread([this] { serve(); });
    }

    ClipboardOwner(const ClipboardOwner &) = delete;
    ClipboardOwner &operator=(const ClipboardOwner &) = delete;
    ~ClipboardOwner()
    {
        m_stop = true;
        xcb_client_message_event_t wake {};
        wake.response_type = XCB_CLIENT_MESSAGE;
        wake.format = 32;
        wake.window = m_window;
        wake.type = XCB_ATOM_STRING;
        xcb_send_event(
            m_c, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&wake));
        xcb_flush(m_c);
        m_thread.join();
        xcb_disconnect(m_c);
    }

private:
    void serve()
    {
        while (xcb_generic_event_t *event = xcb_wait_for_event(m_c)) {
            if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST && m_mode != Mode::Silent)
                answer(*reinterpret_cast<xcb_selection_request_event_t *>(event));
            std::free(event);
            if (m_stop)
                return;
        }
    }

    void answer(const xcb_selection_request_event_t &request)
    {
        const xcb_atom_t type
            = m_mode == Mode::Utf8 ? m_utf8 : static_cast<xcb_atom_t>(XCB_ATOM_STRING);
        const bool served = request.target == type;
        if (served)
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                type, 8, static_cast<std::uint32_t>(m_bytes.size()), m_bytes.data());
        xcb_selection_notify_event_t notify {};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = served ? request.property : XCB_NONE;
        xcb_send_event(m_c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
            reinterpret_cast<const char *>(&notify));
        xcb_flush(m_c);
    }

    const std::string m_bytes;
    const Mode m_mode;
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE;
    xcb_atom_t m_utf8 = XCB_NONE;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

} // namespace platform
