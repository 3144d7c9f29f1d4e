#pragma once

// The gate between the application's `native` messages and a controller session's engine.
//
// The session window drives its engine with a fixed set of message types: pointer and keyboard
// input, special actions, quality settings, clipboard text, the choice of display, and peer
// frames for the host inside skillBridgeSend. Only those types pass, only with values the
// engine can act on, and a skillBridgeSend only when its text is a frame of a peer protocol the
// host understands (chat, files, pointer, copy context, clipboard-ready, controller activity).
//
// The check knows nothing of the session: the session answers SESSION_NOT_AUTHENTICATED itself
// while its engine is not connected to the host, then calls admitNative and writes the text it
// returns as one native frame under its input lock:
//
//   if (!m_connected) return base::fail("SESSION_NOT_AUTHENTICATED");
//   auto text = admitNative(message, m_localID);
//   if (!text) return base::fail(text.error());
//   return write(*text); // its error, unchanged, is the command's error
//
// Pure functions; thread-safe.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace desktopcore {

// Pointer coordinates, button and wheel deltas: from -kMaxPointerValue to kMaxPointerValue.
inline constexpr double kMaxPointerValue = 65536;
// Keyboard scan codes: from 0.
inline constexpr double kMaxScanCode = 65535;
// Bit rates are whole numbers up to this; the minimum from 0, the maximum from 1.
inline constexpr double kMaxBitrateBps = 30000000;
// UTF-8 bytes of a clipboard text; the empty text passes.
inline constexpr std::size_t kMaxClipboardBytes = 524288;
// A display id has 1 to this many bytes.
inline constexpr std::size_t kMaxDisplayIdBytes = 64;
// Frames of the pointer, copy-context, clipboard-ready and controller-activity protocols.
inline constexpr std::size_t kMaxAuxiliaryFrameBytes = 512;

// Checks one message of the application for the engine. On success, the JSON text to write to
// the engine: the message with "connectionId" set to localID (replacing any value the
// application gave) and every other key exactly as sent, written by the background programs'
// JSON writer. Only the keys the rule of the message's type names are read; a key whose value
// has the wrong JSON type counts as missing, and key names match exactly.
//
// Errors (texts are the command's codes):
//   INVALID_INPUT      mouseEvent or keyboardEvent with a bad event type or value
//   INVALID_ACTION     sendAction with an unknown action
//   INVALID_CLIPBOARD  clipboardSync whose text is missing or too long
//   INVALID_EXTENSION  skillBridgeSend whose data is no admissible peer frame
//   INVALID_COMMAND    bad setBitrate or selectDisplay values, setFramerate, any other type
base::Result<std::string> admitNative(base::json::Value message, std::string_view localID);

// Whether text is an admissible frame of one of the auxiliary peer protocols: pointer
// ("tn-pointer-v1" hello and set), copy context ("tn-copy-context-v1" hello and query),
// clipboard-ready ("tn-clipboard-ready-v1" hello and wait) and controller activity
// ("tn-controller-v1" activity). At most kMaxAuxiliaryFrameBytes, one JSON object, exactly the
// keys of its type, spelled as the protocols spell them.
bool validAuxiliary(std::string_view text);

} // namespace desktopcore
