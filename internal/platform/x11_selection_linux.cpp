#include "internal/platform/x11_selection_linux.h"

#include <poll.h>

namespace platform::x11 {
namespace {

// The next event for which accept() is true, or null when the time is up or the connection
// broke. Other events are dropped: the connection is the caller's alone.
template<class Accept>
ReplyPtr<xcb_generic_event_t> waitFor(
    xcb_connection_t *c, std::chrono::milliseconds limit, Accept accept)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            auto event = own(e);
            if (accept(event.get()))
                return event;
        }
        if (xcb_connection_has_error(c))
            return own<xcb_generic_event_t>(nullptr);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return own<xcb_generic_event_t>(nullptr);
        pollfd p {xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

} // namespace

base::Result<std::optional<SelectionData>> convertSelection(
    xcb_connection_t *c, const Conversion &request)
{
    xcb_convert_selection(
        c, request.window, request.selection, request.target, request.property, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto event = waitFor(c, request.answerTime,
        [](xcb_generic_event_t *e) { return (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY; });
    if (!event)
        return base::fail("clipboard busy");
    const auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event.get());
    if (notify->property == XCB_NONE)
        return std::optional<SelectionData>();
    // At most maxBytes are fetched; what is left over (bytes_after) shows a larger value.
    auto reply = own(xcb_get_property_reply(c,
        xcb_get_property(c, 1, request.window, request.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
            request.maxBytes / 4),
        nullptr));
    if (!reply)
        return base::fail("clipboard busy");
    if (reply->type == request.incr || reply->bytes_after > 0)
        return base::fail("clipboard too large");
    const auto *data = static_cast<const char *>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    SelectionData out;
    out.bytes.assign(data, static_cast<std::size_t>(length));
    out.type = reply->type;
    out.format = reply->format;
    return std::optional<SelectionData>(std::move(out));
}

} // namespace platform::x11
