/*
 * Implements the X11 PointerSource with xcb and XInput 2.2. start() connects, checks the extension
 * and its version, and selects events on the root window. Hierarchy changes are selected for all
 * devices; raw motion and button events for master devices. It then hands the connection to a
 * reader thread. The reader lists devices whose names contain XTEST and relists them on each
 * hierarchy event. It reports each raw event as Injected when its source device is listed. stop()
 * signals a wake event the reader polls, then joins the thread, which owns and closes the
 * connection.
 */
#include "internal/platform/pointer_source.h"

#include "internal/base/unique_fd.h"
#include "internal/base/wake_event.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace platform {
namespace {

// Lets Connection disconnect on every early return from start() and when the reader's lambda is
// destroyed.
struct XcbDisconnect
{
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// xcb replies are allocated with malloc and must be released with free.
template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The server names the devices that carry injected input after the extension that makes them
// ("Virtual core XTEST pointer", "Virtual core XTEST keyboard").
bool injectedDeviceName(std::string_view name)
{
    // A substring match, so the pointer and keyboard XTEST devices both qualify.
    return name.find("XTEST") != std::string_view::npos;
}

std::set<xcb_input_device_id_t> injectedDevices(xcb_connection_t *c)
{
    std::set<xcb_input_device_id_t> ids;
    // A failed query gives a null reply and an empty set, so events count as Physical until a
    // hierarchy event relists.
    Reply<xcb_input_xi_query_device_reply_t> reply(
        xcb_input_xi_query_device_reply(
            c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr),
        &std::free);
    if (!reply)
        return ids;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
        const std::string_view name(
            xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
        if (injectedDeviceName(name))
            ids.insert(it.data->deviceid);
    }
    return ids;
}

class X11PointerSource : public PointerSource
{
public:
    explicit X11PointerSource(std::string display)
        : m_display(std::move(display))
    { }
    ~X11PointerSource() override { stop(); }

    base::Status start(PointerSourceCallback callback) override
    {
        // A joinable thread marks a successful start; a failed start leaves none.
        if (m_thread.joinable())
            return base::fail("pointer source already started");
        const char *name = m_display.empty() ? nullptr : m_display.c_str();
        // Without a name xcb_connect would read DISPLAY, so its absence is reported without
        // trying.
        if (!name && !std::getenv("DISPLAY"))
            return base::fail("no display");
        Connection c(xcb_connect(name, nullptr));
        // xcb_connect returns an object even on failure, so the error state is tested instead of
        // null.
        if (xcb_connection_has_error(c.get()))
            return base::fail("no display");

        // The extension data is owned by the connection and is not freed.
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c.get(), &xcb_input_id);
        if (!ext || !ext->present)
            return base::fail("XInput 2.2 unavailable");
        Reply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(
                c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr),
            &std::free);
        // Example: a server answering 2.1 is refused, while 2.2 or 3.0 passes.
        if (!version || version->major_version < 2
            || (version->major_version == 2 && version->minor_version < 2))
            return base::fail("XInput 2.2 unavailable");

        // Raw events of the master devices name the physical (slave) device in sourceid; device
        // changes come only to a selection for all devices.
        struct
        {
            // Each entry is a mask header followed by its single 32-bit mask word (mask_len 1).
            // select_events reads both entries back to back from the first header.
            xcb_input_event_mask_t head;
            std::uint32_t bits;
        } masks[2] = {
            {{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY},
            {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS
                    | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE},
        };
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
        // The checked request waits for the server, so a refusal surfaces here instead of in the
        // event queue. The returned error must be freed.
        xcb_generic_error_t *error = xcb_request_check(
            c.get(), xcb_input_xi_select_events_checked(c.get(), root, 2, &masks[0].head));
        if (error) {
            const int code = error->error_code;
            std::free(error);
            return base::fail("select raw pointer events: X error " + std::to_string(code));
        }

        // The wake event opens only after every X step succeeded, so earlier failures have nothing
        // to close.
        if (auto opened = m_wake.open(); !opened) {
            return base::fail(std::string("pointer source wake-up: ")
                + std::strerror(opened.error().systemCode()));
        }
        // The thread takes the connection, the extension's major opcode for matching generic
        // events, and the callback; the connection closes when the lambda ends.
        m_thread = std::thread(
            [this, c = std::move(c), ext = ext->major_opcode,
                callback = std::move(callback)]() mutable { read(c.get(), ext, callback); });
        return {};
    }

    void stop() override
    {
        if (!m_thread.joinable())
            return;
        // The wake fd is closed only after join, since the reader polls it until it returns.
        m_wake.signal();
        m_thread.join();
        m_wake.close();
    }

private:
    void read(xcb_connection_t *c, std::uint8_t extension, const PointerSourceCallback &callback)
    {
        std::set<xcb_input_device_id_t> injected = injectedDevices(c);
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        for (;;) {
            // Events xcb has already queued would not wake poll, so the queue is drained before
            // each wait.
            while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
                // Masking with 0x7f drops the bit that marks events delivered by SendEvent.
                if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
                    continue;
                const auto *generic = reinterpret_cast<xcb_ge_generic_event_t *>(event);
                if (generic->extension != extension)
                    continue;
                switch (generic->event_type) {
                case XCB_INPUT_HIERARCHY:
                    injected = injectedDevices(c);
                    break;
                case XCB_INPUT_RAW_MOTION:
                case XCB_INPUT_RAW_BUTTON_PRESS:
                case XCB_INPUT_RAW_BUTTON_RELEASE: {
                    // In xcb the three raw event kinds share one layout, so sourceid is read the
                    // same way for each.
                    const auto *raw = reinterpret_cast<xcb_input_raw_button_press_event_t *>(event);
                    callback(injected.contains(raw->sourceid) ? PointerOrigin::Injected
                                                              : PointerOrigin::Physical);
                    break;
                }
                default:
                    break;
                }
            }
            // A broken connection, for example a server that went away, ends the reader, and the
            // callback is not called again.
            if (xcb_connection_has_error(c))
                return;
            fds[0].revents = fds[1].revents = 0;
            // EINTR only repeats the loop; any other poll failure ends the reader.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            // Any event on the wake fd, readable or error, ends the reader.
            if (fds[1].revents)
                return;
        }
    }

    const std::string m_display;
    base::WakeEvent m_wake;
    std::thread m_thread;
};

} // namespace

// Nothing connects until start(); an empty display defers to DISPLAY.
std::unique_ptr<PointerSource> NewX11PointerSource(std::string display)
{
    return std::make_unique<X11PointerSource>(std::move(display));
}

} // namespace platform
