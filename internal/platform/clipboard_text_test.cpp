#include "internal/platform/clipboard_text.h"

#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

xcb_atom_t intern(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// Another program on the desktop that owns CLIPBOARD and answers requests for it in one form.
class Owner
{
public:
    enum class Mode { Utf8, Latin1Only, Silent };

    Owner(std::string bytes, Mode mode)
        : m_bytes(std::move(bytes))
        , m_mode(mode)
    {
        m_c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_clipboard = intern(m_c, "CLIPBOARD");
        m_utf8 = intern(m_c, "UTF8_STRING");
        xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        m_thread = std::thread([this] { serve(); });
    }

    ~Owner()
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

TEST(ClipboardTextTest, WithoutADisplayThereIsNoText)
{
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    auto text = SystemClipboardText().readText();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "clipboard unavailable");
}

// A private X server with a second program that owns the clipboard.
TEST(ClipboardTextTest, ReadsTheOwnersUtf8Text)
{
    if (!PrivateXServer::available())
        GTEST_SKIP() << "no Xvfb";
    const PrivateXServer xserver;
    ASSERT_TRUE(xserver.up()) << "Xvfb did not start";

    ClipboardText &clipboard = SystemClipboardText();
    {
        auto text = clipboard.readText();
        ASSERT_TRUE(text) << text.error().describe();
        EXPECT_EQ(*text, std::nullopt) << "nobody owns the clipboard yet";
    }

    const std::string largest(kMaxClipboardTextBytes, 'x');
    const struct
    {
        std::string bytes;
        Owner::Mode mode;
        std::optional<std::string> text; // when the read succeeds
        std::string error;
    } cases[] = {
        {"gr\xc3\xbc\xc3\x9f"
         "e\r\nzwei",
            Owner::Mode::Utf8,
            "gr\xc3\xbc\xc3\x9f"
            "e\r\nzwei",
            ""},
        {"", Owner::Mode::Utf8, "", ""},
        {largest, Owner::Mode::Utf8, largest, ""},
        {largest + "x", Owner::Mode::Utf8, std::nullopt, "clipboard too large"},
        // Passed on unchanged: the caller refuses what is not text.
        {std::string("a\0b\xff", 4), Owner::Mode::Utf8, std::string("a\0b\xff", 4), ""},
        {"caf\xe9", Owner::Mode::Latin1Only, std::nullopt, ""},
        {"late", Owner::Mode::Silent, std::nullopt, "clipboard busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 16));
        Owner owner(c.bytes, c.mode);
        auto text = clipboard.readText();
        if (!c.error.empty()) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().text(), c.error);
        } else {
            ASSERT_TRUE(text) << text.error().describe();
            EXPECT_EQ(*text, c.text);
        }
    }
}

} // namespace
} // namespace platform
