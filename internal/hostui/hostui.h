#pragma once

// The owner's overlay in the host's desktop session: the session indicator bar with its pointer
// menu, the owner chat window, and the wallpaper switched off while a controller works here.
// These are the operations the rest of the core calls.
//
// Threads: every overlay window lives on the GUI thread (the thread of the application object).
// An operation called from another thread is handed to the GUI thread; Show and OpenChatURL
// wait for its answer, the stop function waits at most 2 s, SetChatURL does not wait. On the GUI
// thread every operation acts at once and never waits on itself. Without a display (the
// application object is not a QApplication on X11) Show fails with "create owner indicator: no
// display" and a chat window with "chat window: no display".

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/controllerlabel/controller_label.h"
#include "internal/sessionchat/session.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class Identity;
class PointerSource;
class Wallpaper;
} // namespace platform

namespace hostui {

// The core's application object: a QApplication on X11 when the display in DISPLAY takes a
// connection now, else a QCoreApplication. Quitting on the last closed window is off.
std::unique_ptr<QCoreApplication> MakeApplication(int &argc, char **argv);
// Whether overlay windows can be shown in this process.
bool HasDisplay();

// Shows the session indicator bar and returns its stop function once the bar is on screen.
// disconnect runs at most once per bar, queued on the GUI thread (never inside the bar's own
// event handling), when the owner presses "× Rozłącz" or the bar is asked to close. The stop
// function closes the bar once and waits at most 2 s for it to end (window gone, pointer reader
// stopped, wallpaper restored); it may be called any number of times from any thread. The bar
// also closes when ctx ends. Errors: "disconnect callback required", "create owner indicator:
// ...", "exclude owner indicator from capture: ...", "create owner controls", "owner indicator
// input routing: ...". X11 cannot keep a window out of another program's capture: the bar and
// the chat window only carry their X11 classes, so that a capturing engine can leave them out;
// nothing more: any program that captures the screen sees them. The "exclude ... from capture"
// errors mean that this class could not be set.
base::Result<std::function<void()>> Show(
    controllerlabel::Context ctx, std::function<void()> disconnect);

// Publishes a chat address to every bar; the empty text withdraws it and closes every owner chat
// window. An address validChatURL refuses is ignored.
void SetChatURL(std::string url);

// Opens the owner chat window for the address, or shows and raises the one already open.
// Errors: "invalid local chat address", "chat UI must not run as SYSTEM", "chat window: ...",
// "exclude owner chat from capture: ...".
base::Status OpenChatURL(std::string url);
// Leaves an open window of the address as it is (even hidden); otherwise OpenChatURL.
base::Status EnsureIncomingChat(std::string url);

// Serves the session's chat on a loopback endpoint and opens the owner chat window for new
// messages from the controller and for the controller's requests to open it, publishing the
// address to the bars every second while the chat is ready; when ctx ends, the window of that
// address closes. Returns at once; must be called on the GUI thread.
void WatchChat(base::CancellationToken ctx, std::shared_ptr<sessionchat::Session> session);

// What tests replace. Unset members keep the system's.
struct OverlayHooks
{
    std::function<std::unique_ptr<platform::PointerSource>()> pointerSource;
    std::function<std::shared_ptr<platform::Wallpaper>()> wallpaper;
    std::string wallpaperMarker; // the marker file; empty: the user's
    platform::Identity *identity = nullptr;
    std::chrono::milliseconds watchPeriod {1000};
    std::chrono::milliseconds chatPollPeriod {1000};
    std::chrono::milliseconds labelPeriod {500};
};
void SetOverlayHooks(OverlayHooks hooks);

} // namespace hostui
