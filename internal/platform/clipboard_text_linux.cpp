// The X11 clipboard, for text: the owner of CLIPBOARD is asked for UTF8_STRING on a connection of
// its own, with a window that only receives the answer. Owners that offer text in older forms
// only (STRING, TEXT, COMPOUND_TEXT: Latin-1 or locale encodings) count as holding no text.

#include "internal/platform/clipboard_text.h"

#include "internal/platform/x11_selection_linux.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <iterator>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Callers poll the clipboard for a short while; an owner that does not answer within this time
// counts as busy for this read rather than holding the caller up.
constexpr auto kAnswerTime = 250ms;

static_assert(kMaxClipboardTextBytes % 4 == 0, "properties are fetched in 32-bit units");

class X11ClipboardText final : public ClipboardText
{
public:
    base::Result<std::optional<std::string>> readText() override
    {
        int screenNumber = 0;
        x11::Connection c(xcb_connect(nullptr, &screenNumber));
        if (!c || xcb_connection_has_error(c.get()))
            return base::fail("clipboard unavailable");
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            return base::fail("clipboard unavailable");

        const char *const names[] = {"CLIPBOARD", "UTF8_STRING", "INCR", "HALCYRA_TRANSFER"};
        xcb_atom_t atoms[std::size(names)] = {};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i] = xcb_intern_atom(
                c.get(), 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        for (std::size_t i = 0; i < std::size(names); ++i) {
            auto reply = x11::own(xcb_intern_atom_reply(c.get(), cookies[i], nullptr));
            if (!reply)
                return base::fail("clipboard unavailable");
            atoms[i] = reply->atom;
        }
        const xcb_atom_t utf8 = atoms[1];

        const xcb_window_t window = xcb_generate_id(c.get());
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);

        x11::Conversion request;
        request.window = window;
        request.selection = atoms[0];
        request.target = utf8;
        request.property = atoms[3];
        request.incr = atoms[2];
        request.maxBytes = static_cast<std::uint32_t>(kMaxClipboardTextBytes);
        request.answerTime = kAnswerTime;
        auto data = x11::convertSelection(c.get(), request);
        if (!data)
            return base::fail(data.error());
        // An owner that answers with another type or unit size gave no UTF-8 text.
        if (!*data || (*data)->type != utf8 || (*data)->format != 8)
            return std::optional<std::string>();
        return std::optional<std::string>(std::move((*data)->bytes));
    }
};

} // namespace

ClipboardText &SystemClipboardText()
{
    // Holds no state: every read connects on its own.
    static X11ClipboardText clipboard;
    return clipboard;
}

} // namespace platform
