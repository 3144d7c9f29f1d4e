#pragma once

// Reading X11 selections over xcb, shared by the clipboard backends: ownership of connections
// and replies, and one conversion of a selection to a target, answered within a time limit.

#include "internal/base/result.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11 {

struct ConnectionDeleter
{
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

template<class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template<class Reply>
ReplyPtr<Reply> own(Reply *reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

struct Conversion
{
    xcb_window_t window = XCB_NONE; // ours: the answer is delivered to its property
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t incr = XCB_NONE; // the owner's mark of an incremental transfer
    std::uint32_t maxBytes = 0; // a multiple of 4; larger data is refused, not read in parts
    std::chrono::milliseconds answerTime {0};
};

struct SelectionData
{
    std::string bytes;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
};

// Asks the selection's owner for one target on a connection of the caller's alone (other events
// on it are dropped). The data, or nullopt when there is no owner or it has no such target.
// Errors: "clipboard busy" (no answer in time, or the connection broke), "clipboard too large"
// (more than maxBytes, or an incremental transfer).
base::Result<std::optional<SelectionData>> convertSelection(
    xcb_connection_t *c, const Conversion &request);

} // namespace platform::x11
