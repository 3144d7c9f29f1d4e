// The X11 clipboard, for lists of files: "text/uri-list" with file: URIs (and GNOME's
// "x-special/gnome-copied-files" for the file managers that ask for it).
//
// Reading asks the selection's owner for the list on a connection of its own. Writing makes a
// small window the owner of CLIPBOARD; X11 keeps no copy, so a thread of ours answers the other
// programs' requests until one of them takes the selection over. The change counter moves when
// the owner or the owner's acquisition time changes.

#include "internal/platform/file_clipboard.h"

#include "internal/base/crypto.h"

#include "internal/platform/x11_selection_linux.h"

#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long another program may take to answer; the clipboard counts as busy after that.
constexpr auto kAnswerTime = 1000ms;
// A file list larger than this is refused rather than read in increments.
constexpr std::uint32_t kMaxListBytes = 256 * 1024;

// Read on every call rather than cached, so writeFiles() notices a changed DISPLAY and reconnects.
// An unset variable reads as the empty string.
std::string display()
{
    const char *d = std::getenv("DISPLAY");
    return d ? d : "";
}

using x11::Connection;
using x11::own;

struct Atoms
{
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t timestamp = XCB_NONE;
    xcb_atom_t uriList = XCB_NONE;
    xcb_atom_t gnomeFiles = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t transfer = XCB_NONE; // where answers are delivered to us
    xcb_atom_t clock = XCB_NONE; // touched to learn the server's time
};

// Sends all eight intern requests before awaiting any reply, so interning costs one round trip.
// only_if_exists is 0, so missing atoms are created. Every reply is still collected after a
// failure, which leaves no cookie pending.
bool internAtoms(xcb_connection_t *c, Atoms &atoms)
{
    const struct
    {
        const char *name;
        xcb_atom_t *atom;
    } names[] = {
        {"CLIPBOARD", &atoms.clipboard},
        {"TARGETS", &atoms.targets},
        {"TIMESTAMP", &atoms.timestamp},
        {"text/uri-list", &atoms.uriList},
        {"x-special/gnome-copied-files", &atoms.gnomeFiles},
        {"INCR", &atoms.incr},
        {"HALCYRA_TRANSFER", &atoms.transfer},
        {"HALCYRA_CLOCK", &atoms.clock},
    };
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        cookies[i] = xcb_intern_atom(
            c, 0, static_cast<std::uint16_t>(std::strlen(names[i].name)), names[i].name);
    bool ok = true;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        auto reply = own(xcb_intern_atom_reply(c, cookies[i], nullptr));
        if (!reply)
            ok = false;
        else
            *names[i].atom = reply->atom;
    }
    return ok;
}

// A connection with an invisible window to receive answers on.
struct Client
{
    Connection connection;
    xcb_window_t window = XCB_NONE;
    Atoms atoms;
};

// xcb_connect with a null name reads DISPLAY and reports its default screen, whose root becomes
// the window's parent. A failed connection, a missing screen or a failed intern yields nullptr.
std::unique_ptr<Client> connectClient()
{
    int screenNumber = 0;
    Connection c(xcb_connect(nullptr, &screenNumber));
    if (!c || xcb_connection_has_error(c.get()))
        return nullptr;
    auto client = std::make_unique<Client>();
    const xcb_setup_t *setup = xcb_get_setup(c.get());
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem || !internAtoms(c.get(), client->atoms))
        return nullptr;
    client->window = xcb_generate_id(c.get());
    // Selecting property changes lets the clock touch in writeFiles() come back to serve() as a
    // PropertyNotify.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, client->window, it.data->root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c.get());
    client->connection = std::move(c);
    return client;
}

// Asks the owner of CLIPBOARD for one target; the bytes, or nullopt when the owner has no such
// target. Errors: "clipboard busy", "clipboard too large".
base::Result<std::optional<std::string>> convert(Client &client, xcb_atom_t target)
{
    x11::Conversion request;
    request.window = client.window;
    request.selection = client.atoms.clipboard;
    request.target = target;
    request.property = client.atoms.transfer;
    request.incr = client.atoms.incr;
    request.maxBytes = kMaxListBytes;
    request.answerTime = kAnswerTime;
    auto data = x11::convertSelection(client.connection.get(), request);
    // A failed Result carries the error text from x11::convertSelection. An empty inner value is a
    // refusal and is passed on as nullopt.
    if (!data)
        return base::fail(data.error());
    if (!*data)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move((*data)->bytes));
}

std::string uriFor(const std::string &path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::strchr("/-._~!$&'()*+,;=:@", c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reads use a fresh connection per call. Writes use one long-lived owner connection, whose
// requests serve() answers on its own thread. m_mutex guards everything the two threads share.
class X11FileClipboard final : public FileClipboard
{
public:
    X11FileClipboard() = default;
    X11FileClipboard(const X11FileClipboard &) = delete;
    X11FileClipboard &operator=(const X11FileClipboard &) = delete;
    ~X11FileClipboard() override { stopServing(); }

    // Opens and drops a whole connection, so this proves that the server answers, not only that
    // DISPLAY is set.
    bool available() override { return !display().empty() && connectClient() != nullptr; }

    std::uint32_t sequenceNumber() override
    {
        auto client = connectClient();
        if (!client)
            return 0;
        xcb_connection_t *c = client->connection.get();
        auto owner = own(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, client->atoms.clipboard), nullptr));
        if (!owner)
            return 0;
        // Owner key: the window id in the high 32 bits and the acquisition time in the low 32, or
        // 0 when nobody owns CLIPBOARD. Owner 0x1200005 acquired at 0x5000 gives
        // 0x0120000500005000.
        std::uint64_t key = 0;
        if (owner->owner != XCB_NONE) {
            std::uint32_t since = 0;
            {
                std::lock_guard lock(m_mutex);
                // For our own window the acquisition time is known locally, so no request has to
                // go to our own serving thread.
                if (m_owner && owner->owner == m_owner->window)
                    since = m_ownedSince;
            }
            // Another program: its acquisition time, where it tells it.
            if (since == 0) {
                auto stamp = convert(*client, client->atoms.timestamp);
                // The first four answer bytes are taken in host byte order. An owner that refuses
                // or answers short leaves since at 0, so then only its window id tells owners
                // apart.
                if (stamp && *stamp && (*stamp)->size() >= 4)
                    std::memcpy(&since, (*stamp)->data(), 4);
            }
            key = (static_cast<std::uint64_t>(owner->owner) << 32) | since;
        }
        std::lock_guard lock(m_mutex);
        // m_lastKey starts at all ones, beyond any real key because X ids leave their top bits
        // clear, so the first call counts as a change and returns 1. The counter skips 0, which
        // callers read as unknown.
        if (key != m_lastKey) {
            m_lastKey = key;
            if (++m_counter == 0)
                m_counter = 1;
        }
        return m_counter;
    }

    // No owner and a refused uri-list target both give an empty list. While our window owns the
    // selection, the stored paths are returned without any conversion.
    base::Result<std::vector<std::string>> readFiles() override
    {
        auto client = connectClient();
        if (!client)
            return base::fail("clipboard unavailable");
        xcb_connection_t *c = client->connection.get();
        auto owner = own(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, client->atoms.clipboard), nullptr));
        if (!owner)
            return base::fail("clipboard unavailable");
        if (owner->owner == XCB_NONE)
            return std::vector<std::string>();
        {
            std::lock_guard lock(m_mutex);
            if (m_owner && owner->owner == m_owner->window)
                return m_files;
        }
        auto text = convert(*client, client->atoms.uriList);
        if (!text)
            return base::fail(text.error());
        if (!*text)
            return std::vector<std::string>(); // no files, perhaps text
        return parseUriList(**text);
    }

    base::Status writeFiles(const std::vector<std::string> &paths) override
    {
        // Every path is checked before any state changes, so one empty or relative path fails the
        // write and keeps the old clipboard. Lines end in CRLF, as text/uri-list requires.
        std::string list;
        for (const auto &p : paths) {
            if (p.empty() || p.front() != '/')
                return base::fail("clipboard set failed");
            list += uriFor(p);
            list += "\r\n";
        }
        std::unique_lock lock(m_mutex);
        // Reconnects when there is no owner, when DISPLAY has changed, or when the serving thread
        // has ended. The lock is dropped around startOwner() because it takes m_mutex itself and
        // joins the old thread.
        if (!m_owner || m_ownerDisplay != display() || m_ownerBroken) {
            lock.unlock();
            if (!startOwner())
                return base::fail("clipboard unavailable");
            lock.lock();
        }
        Client &owner = *m_owner;
        xcb_connection_t *c = owner.connection.get();
        // The server's current time, learnt from a change to our own window's property: the
        // selection is taken at a real time, which TIMESTAMP then reports.
        const std::uint64_t ticket = ++m_clockRequests;
        // Appending zero bytes still counts as a change, so the server sends a PropertyNotify
        // stamped with its current time. serve() stores that time and advances m_clockSeen past
        // this ticket.
        xcb_change_property(c, XCB_PROP_MODE_APPEND, owner.window, owner.atoms.clock,
            XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        // wait_for releases m_mutex while waiting, so serve() can record the time. With no notify
        // within kAnswerTime, the selection is left untouched.
        if (!m_clockChanged.wait_for(lock, kAnswerTime, [&] { return m_clockSeen >= ticket; }))
            return base::fail("clipboard busy");
        m_files = paths;
        m_uriList = list;
        // The list and the time are stored before ownership is claimed, and m_mutex is held until
        // return, so answer() cannot serve a half-updated state.
        m_ownedSince = m_serverTime;
        xcb_set_selection_owner(c, owner.window, owner.atoms.clipboard, m_serverTime);
        auto reply = own(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, owner.atoms.clipboard), nullptr));
        // Setting the selection owner gets no reply, and the server ignores the request when its
        // time is older than the current owner's, so the owner is read back. On failure the list
        // is cleared so answer() refuses requests.
        if (!reply || reply->owner != owner.window) {
            m_files.clear();
            m_uriList.clear();
            return base::fail("clipboard set failed");
        }
        return {};
    }

    // Static, so the free ParseUriList() can call it without an instance. One bad line fails the
    // whole list.
    static base::Result<std::vector<std::string>> parseUriList(std::string_view text)
    {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty() || line.front() == '#')
                continue;
            if (!line.starts_with("file://"))
                return base::fail("invalid clipboard");
            line.remove_prefix(7);
            // Only this computer's files: no host, or "localhost".
            if (line.starts_with("localhost/"))
                line.remove_prefix(9);
            if (line.empty() || line.front() != '/')
                return base::fail("invalid clipboard");
            std::string path;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '%') {
                    // A '%' needs two hex digits after it, so a trailing "%2" or a "%zz" fails.
                    // "%C5" gives hi 12 and lo 5, which is byte 0xC5.
                    const int hi = i + 2 < line.size() ? base::HexDigitValue(line[i + 1]) : -1;
                    const int lo = i + 2 < line.size() ? base::HexDigitValue(line[i + 2]) : -1;
                    if (hi < 0 || lo < 0)
                        return base::fail("invalid clipboard");
                    path += static_cast<char>((hi << 4) | lo);
                    i += 2;
                } else {
                    path += line[i];
                }
            }
            // A decoded NUL is refused, because the path could not then be passed as a C string.
            if (path.find('\0') != std::string::npos)
                return base::fail("invalid clipboard");
            out.push_back(std::move(path));
        }
        return out;
    }

private:
    // Connects first, so a failed connection leaves any existing owner untouched. stopServing()
    // runs before m_mutex is taken because it joins a thread that needs that mutex.
    bool startOwner()
    {
        auto client = connectClient();
        if (!client)
            return false;
        stopServing(); // an earlier owner's connection, broken or on another display
        std::lock_guard lock(m_mutex);
        // The serving thread keeps its own copy of this pointer, so its Client stays alive after
        // m_owner is replaced, until the thread exits.
        m_owner = std::shared_ptr<Client>(std::move(client));
        m_ownerDisplay = display();
        m_ownerBroken = false;
        // The thread serves the connection until it breaks or is shut down by stopServing().
        m_server = std::thread([this, owner = m_owner] { serve(owner); });
        return true;
    }

    // Ends the serving thread, if any: its connection is shut down under it, which ends its
    // wait for events.
    void stopServing()
    {
        // The thread is moved out under the lock but joined after the lock is released, because
        // serve() takes m_mutex as it exits. A broken owner's socket is left alone.
        std::thread server;
        {
            std::lock_guard lock(m_mutex);
            server = std::move(m_server);
            if (server.joinable() && m_owner && !m_ownerBroken)
                ::shutdown(xcb_get_file_descriptor(m_owner->connection.get()), SHUT_RDWR);
        }
        if (server.joinable())
            server.join();
    }

    void serve(std::shared_ptr<Client> owner)
    {
        xcb_connection_t *c = owner->connection.get();
        while (xcb_generic_event_t *raw = xcb_wait_for_event(c)) {
            auto event = own(raw);
            // The high bit marks events that another client sent through SendEvent. Masking it
            // treats those events like server events.
            switch (event->response_type & 0x7F) {
            case XCB_PROPERTY_NOTIFY: {
                const auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event.get());
                if (e->window == owner->window && e->atom == owner->atoms.clock) {
                    std::lock_guard lock(m_mutex);
                    m_serverTime = e->time;
                    // Acknowledges every ticket issued so far, which wakes each waiter in
                    // writeFiles().
                    m_clockSeen = m_clockRequests;
                    m_clockChanged.notify_all();
                }
                break;
            }
            case XCB_SELECTION_REQUEST:
                answer(*owner, *reinterpret_cast<xcb_selection_request_event_t *>(event.get()));
                break;
            // Another client took CLIPBOARD. The list is dropped, so answer() refuses requests and
            // sequenceNumber() stops using our acquisition time.
            case XCB_SELECTION_CLEAR: {
                std::lock_guard lock(m_mutex);
                m_files.clear();
                m_uriList.clear();
                m_ownedSince = 0;
                break;
            }
            default:
                break;
            }
        }
        // Only a thread still serving the current owner marks it broken. writeFiles() then starts
        // a new owner.
        std::lock_guard lock(m_mutex);
        if (m_owner == owner)
            m_ownerBroken = true;
    }

    // Every request gets a SelectionNotify, a refused one too. A property of XCB_NONE tells the
    // requestor that the conversion failed.
    void answer(Client &owner, const xcb_selection_request_event_t &request)
    {
        xcb_connection_t *c = owner.connection.get();
        // Old clients name no property; the target then serves as one.
        const xcb_atom_t property
            = request.property == XCB_NONE ? request.target : request.property;
        bool served = true;
        {
            std::lock_guard lock(m_mutex);
            // Nothing is served while m_uriList is empty, as after a SelectionClear or a failed
            // write, and nothing is served for selections other than CLIPBOARD.
            if (m_uriList.empty() || request.selection != owner.atoms.clipboard) {
                served = false;
            } else if (request.target == owner.atoms.targets) {
                const xcb_atom_t targets[] = {owner.atoms.targets, owner.atoms.timestamp,
                    owner.atoms.uriList, owner.atoms.gnomeFiles};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                    XCB_ATOM_ATOM, 32, std::size(targets), targets);
            } else if (request.target == owner.atoms.timestamp) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                    XCB_ATOM_INTEGER, 32, 1, &m_ownedSince);
            } else if (request.target == owner.atoms.uriList) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                    owner.atoms.uriList, 8, static_cast<std::uint32_t>(m_uriList.size()),
                    m_uriList.data());
            } else if (request.target == owner.atoms.gnomeFiles) {
                // The word "copy", then one URI per line with no trailing newline, built on demand
                // from m_files.
                std::string text = "copy";
                for (const auto &p : m_files)
                    text += "\n" + uriFor(p);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                    owner.atoms.gnomeFiles, 8, static_cast<std::uint32_t>(text.size()),
                    text.data());
            } else {
                served = false;
            }
        }
        xcb_selection_notify_event_t notify {};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = served ? property : XCB_NONE;
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
            reinterpret_cast<const char *>(&notify));
        xcb_flush(c);
    }

    std::mutex m_mutex;
    std::condition_variable m_clockChanged;
    std::shared_ptr<Client> m_owner;
    std::thread m_server; // serves m_owner's connection
    std::string m_ownerDisplay;
    bool m_ownerBroken = false;
    // The served list, as the paths given and as their encoded text. An empty m_uriList means
    // there is nothing to serve.
    std::vector<std::string> m_files;
    std::string m_uriList;
    // The server time at which we took the selection, or 0 when we do not hold it.
    std::uint32_t m_ownedSince = 0;
    std::uint32_t m_serverTime = 0;
    // writeFiles() waits until m_clockSeen, which serve() sets on each clock notify, reaches the
    // ticket that writeFiles() took from m_clockRequests.
    std::uint64_t m_clockRequests = 0;
    std::uint64_t m_clockSeen = 0;
    std::uint64_t m_lastKey = ~0ull;
    std::uint32_t m_counter = 0;
};

} // namespace

FileClipboard &SystemFileClipboard()
{
    // Never destroyed: its serving thread may outlive every other static object.
    static auto *clipboard = new X11FileClipboard;
    return *clipboard;
}

FileClipboard *NewX11FileClipboardForTesting()
{
    // Each lives as long as the process, as the system's does: once it has owned the selection
    // it serves it from a thread of its own.
    static std::mutex mutex;
    static auto *kept = new std::vector<std::unique_ptr<X11FileClipboard>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::make_unique<X11FileClipboard>());
    return kept->back().get();
}

base::Result<std::vector<std::string>> ParseUriList(std::string_view text)
{
    return X11FileClipboard::parseUriList(text);
}

} // namespace platform
