/*
 * Gives the owner an on-screen overlay on X11: an indicator bar while a session runs, and local
 * chat windows for that session. The public functions may be called from any thread. They reach
 * the Qt GUI thread through onGui, which blocks until the result is known, or through postToGui,
 * which only queues, and only there do they touch the shared registry of bars and chat windows.
 * Chat windows are keyed by their validated address, so a second open of the same address raises
 * the window already there. Window settings Qt does not offer go straight to the X server over
 * Qt's own xcb connection.
 */
#include "internal/hostui/chat_address.h"
#include "internal/hostui/hostui.h"
#include "internal/hostui/widgets.h"
#include "internal/platform/identity.h"
#include "internal/platform/pointer_source.h"
#include "internal/sessionchat/local_endpoint.h"

#include <QApplication>
#include <QGuiApplication>
#include <QThread>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <future>

namespace hostui {
namespace {

// Storage behind hooks() and SetOverlayHooks; as a function-local static it is built on first use,
// and other code reads it only through the const accessor.
OverlayHooks &mutableHooks()
{
    static OverlayHooks value;
    return value;
}

// Compares with the application's thread, so it is false on every thread when no application
// exists.
bool onGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs f on the GUI thread and returns its result; at once when called there.
template<typename F>
auto onGui(F f) -> decltype(f())
{
    using R = decltype(f());
    if (onGuiThread())
        return f();
    // Off the GUI thread the call is queued to the application object and the caller blocks on the
    // future, so promise and f, captured by reference, stay in this frame until the GUI thread has
    // set the value. The public callers check that an application exists first, since the queued
    // call needs one to reach.
    std::promise<R> promise;
    auto future = promise.get_future();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&promise, &f] { promise.set_value(f()); },
        Qt::QueuedConnection);
    return future.get();
}

// Fire and forget: f runs later on the GUI thread, after the caller returns; with no application
// it is dropped and never runs.
void postToGui(std::function<void()> f)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

// Null when there is no GUI application or it does not run on the X11 platform; the X helpers
// below return early or fail on null.
xcb_connection_t *x11Connection()
{
    auto *app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

// The pointer origin waiting to be applied: -1 nothing pending, 0 physical, 1 injected.
std::atomic<int> g_pendingOrigin = -1;

// Every registered bar and chat window gets the same setting; entries are tested before use, so
// ones whose widget is gone are skipped.
void applyPointerOrigin(bool injected)
{
    for (const auto &bar : registry().bars)
        if (bar)
            bar->setPassThrough(injected);
    for (const auto &[url, chat] : registry().chats)
        if (chat)
            chat->setPassThrough(injected);
}

// Runs on the GUI thread only. The client is built before the registry is searched, so an address
// whose client cannot be made fails even when its window is open. The identity from the hooks wins
// when set, which lets tests play the system account.
base::Status openChat(const std::string &url)
{
    if (!validChatURL(url))
        return base::fail("invalid local chat address");
    platform::Identity &identity
        = hooks().identity ? *hooks().identity : platform::SystemIdentity();
    if (identity.isSystem())
        return base::fail("chat UI must not run as SYSTEM");
    auto client = ChatClient::New(url);
    if (!client)
        return base::fail(client.error());
    auto &chats = registry().chats;
    // An entry whose window was deleted tests false and falls through, so the new window replaces
    // it under the same address.
    if (auto it = chats.find(url); it != chats.end() && it->second) {
        it->second->showAndRaise();
        return {};
    }
    if (!HasDisplay())
        return base::fail("chat window: no display");
    auto *window = new ChatWindow(url, std::move(*client));
    // A window that fails to create is deleted and never registered, so the registry holds only
    // created windows.
    if (auto status = window->create(); !status) {
        delete window;
        return status;
    }
    chats[url] = window;
    return {};
}

// The entry goes before the window closes, so the registry no longer lists it while closeForGood
// runs; the guarded copy skips a deleted window, and an unknown address does nothing.
void closeChatWindow(const std::string &url)
{
    auto &chats = registry().chats;
    if (auto it = chats.find(url); it != chats.end()) {
        QPointer<ChatWindow> window = it->second;
        chats.erase(it);
        if (window)
            window->closeForGood();
    }
}

} // namespace

Registry &registry()
{
    static Registry value;
    return value;
}

const OverlayHooks &hooks()
{
    return mutableHooks();
}

// Replaces every hook at once; an empty value resets them all to a default-constructed set.
void SetOverlayHooks(OverlayHooks value)
{
    mutableHooks() = std::move(value);
}

// Only a call that finds -1 posts a task; later calls before it runs just overwrite the pending
// value. Injected, physical, injected in quick succession post one task, which reads 1 and makes
// everything pass-through. The task swaps in -1 before applying, so a note arriving while it runs
// posts a fresh task.
void notePointerOrigin(bool injected)
{
    if (g_pendingOrigin.exchange(injected ? 1 : 0) == -1)
        postToGui([] {
            const int origin = g_pendingOrigin.exchange(-1);
            if (origin >= 0)
                applyPointerOrigin(origin == 1);
        });
}

// A widget application is made only when DISPLAY names an X server that accepts a connection, and
// the probe connection is closed at once; otherwise a console application runs headless and
// HasDisplay reports false.
std::unique_ptr<QCoreApplication> MakeApplication(int &argc, char **argv)
{
    bool display = false;
    if (const char *name = std::getenv("DISPLAY"); name && *name) {
        xcb_connection_t *c = xcb_connect(name, nullptr);
        display = !xcb_connection_has_error(c);
        xcb_disconnect(c);
    }
    if (!display)
        return std::make_unique<QCoreApplication>(argc, argv);
    // Forcing xcb makes x11Connection find the X11 native interface;
    // setQuitOnLastWindowClosed(false) below keeps the process running when the bar or the last
    // chat window closes.
    qputenv("QT_QPA_PLATFORM", "xcb");
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return app;
}

bool HasDisplay()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) && x11Connection();
}

// After writing, the property is read back (up to 64 four-byte units) and compared byte for byte,
// so a value the server did not keep is an error. For name "ab" the value is six bytes in format
// 8.
base::Status setWindowClass(QWidget *window, const char *name)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return base::fail("no display");
    const auto id = static_cast<xcb_window_t>(window->winId());
    // WM_CLASS holds the instance and the class name, each ended by a NUL.
    std::string value = std::string(name) + '\0' + name + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
        static_cast<std::uint32_t>(value.size()), value.data());
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    if (!reply)
        return base::fail("window class not readable");
    const std::string back(static_cast<const char *>(xcb_get_property_value(reply)),
        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    if (back != value)
        return base::fail("window class not kept");
    return {};
}

base::Status markForCapture(QWidget *window, const char *className)
{
    if (auto status = setWindowClass(window, className); !status)
        return base::fail(base::Error::wrap(
            std::string("window class ") + className + " for capturing engines not set",
            status.error()));
    return {};
}

// only_if_exists is 0, so the server creates a missing atom; no reply yields XCB_NONE.
xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    auto *reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// Appends, so states already on the window stay; the flush sends the change at once.
void setSkipTaskbar(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return;
    // Qt keeps window-state atoms it does not manage itself when it maps the window.
    const xcb_atom_t states[]
        = {internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"), internAtom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(c, XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(window->winId()),
        internAtom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, states);
    xcb_flush(c);
}

// Zero input rectangles give an empty input region, so pointer events reach whatever lies below; a
// mask of none restores the default region. A widget without a native window is skipped, since
// winId would create one.
void setInputPassThrough(QWidget *window, bool injected)
{
    xcb_connection_t *c = x11Connection();
    if (!c || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (injected)
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
            id, 0, 0, 0, nullptr);
    else
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, id, 0, 0, XCB_NONE);
    xcb_flush(c);
}

// The callback is checked before the application, so a missing callback fails even without a
// display. The shared state is made first because the bar and the returned stop both hold it.
base::Result<std::function<void()>> Show(
    controllerlabel::Context ctx, std::function<void()> disconnect)
{
    if (!disconnect)
        return base::fail("disconnect callback required");
    auto shared = std::make_shared<IndicatorShared>();
    shared->disconnect = std::move(disconnect);
    if (!QCoreApplication::instance())
        return base::fail("create owner indicator: no display");
    auto label = controllerlabel::From(ctx);
    // The caller waits here until the bar exists or has failed; a failed bar is finished and
    // deleted on the GUI thread before the error returns.
    auto made = onGui([&]() -> base::Status {
        if (!HasDisplay())
            return base::fail("create owner indicator: no display");
        auto *bar = new IndicatorBar(shared, label);
        if (auto status = bar->create(); !status) {
            bar->finish();
            delete bar;
            return status;
        }
        return {};
    });
    if (!made)
        return base::fail(made.error());

    // Only the first call, from any thread, schedules finish; on the GUI thread it runs at once.
    // Calls on the GUI thread never wait, since they would block the loop that ends the bar; calls
    // from other threads wait up to 2 s for done.
    std::function<void()> stop = [shared] {
        if (!shared->closePosted.exchange(true)) {
            auto close = [shared] {
                if (shared->bar)
                    shared->bar->finish();
            };
            if (onGuiThread()) {
                close();
                return;
            }
            postToGui(close);
        }
        if (onGuiThread())
            return;
        std::unique_lock lock(shared->mutex);
        shared->ended.wait_for(lock, std::chrono::seconds(2), [&] { return shared->done; });
    };
    // Cancelling the context's token runs the same stop, so a cancelled session closes the bar
    // without the caller's help.
    ctx.token.onCancel(stop);
    return stop;
}

// A non-empty address failing validation is ignored. An empty one closes every chat window, with
// the addresses copied first because closeChatWindow erases from the map being walked. On the GUI
// thread this runs before return.
void SetChatURL(std::string url)
{
    if (!url.empty() && !validChatURL(url))
        return;
    auto publish = [url] {
        if (url.empty()) {
            std::vector<std::string> urls;
            for (const auto &[address, window] : registry().chats)
                urls.push_back(address);
            for (const auto &address : urls)
                closeChatWindow(address);
        }
        for (const auto &bar : registry().bars)
            if (bar)
                bar->setChatURL(url);
    };
    if (onGuiThread())
        publish();
    else
        postToGui(publish);
}

base::Status OpenChatURL(std::string url)
{
    if (!validChatURL(url))
        return base::fail("invalid local chat address");
    if (!QCoreApplication::instance())
        return base::fail("chat window: no display");
    return onGui([&] { return openChat(url); });
}

// A registered window counts even when hidden, so an incoming message does not show a chat the
// owner closed; only when none is registered is one opened.
base::Status EnsureIncomingChat(std::string url)
{
    if (!QCoreApplication::instance())
        return OpenChatURL(std::move(url));
    return onGui([&]() -> base::Status {
        if (auto it = registry().chats.find(url); it != registry().chats.end() && it->second)
            return {};
        if (!validChatURL(url))
            return base::fail("invalid local chat address");
        return openChat(url);
    });
}

// If serving fails nothing is watched. The timer, parented to the application, polls the session
// each watch period on the GUI thread.
void WatchChat(base::CancellationToken ctx, std::shared_ptr<sessionchat::Session> session)
{
    auto url = sessionchat::ServeLocal(ctx, session);
    if (!url)
        return;
    struct Watch
    {
        std::uint64_t handledNumber = 0;
        std::uint64_t handledOpen = 0;
    };
    auto watch = std::make_shared<Watch>();
    // Messages up to the kept history count as handled, so history loaded before the watch opens
    // no window.
    watch->handledNumber = session->Snapshot().historyThrough;
    auto *ticker = new QTimer(QCoreApplication::instance());
    ticker->setInterval(hooks().watchPeriod);
    QObject::connect(ticker, &QTimer::timeout, ticker, [session, watch, url = *url] {
        const sessionchat::State state = session->Snapshot();
        if (!state.ready)
            return;
        // An open request is marked handled only after the window opened, so a failed open is
        // retried on the next tick.
        if (watch->handledOpen < state.open && OpenChatURL(url))
            watch->handledOpen = state.open;
        // Republished on every tick, so a bar shown after the watch started also gets the address.
        SetChatURL(url);
        for (const auto &message : state.messages) {
            if (message.from != sessionchat::kRemote || message.number <= watch->handledNumber)
                continue;
            // A newer remote message opens the window unless one is registered; while opening
            // fails it stays unhandled and is retried.
            if (registry().chats.contains(url) || OpenChatURL(url))
                watch->handledNumber = message.number;
        }
    });
    ticker->start();
    QPointer<QTimer> guard(ticker);
    // On cancel the chat window closes and the timer is deleted on the GUI thread; the guard skips
    // a timer already gone with the application.
    ctx.onCancel([guard, url = *url] {
        postToGui([guard, url] {
            closeChatWindow(url);
            if (guard)
                guard->deleteLater();
        });
    });
}

} // namespace hostui
