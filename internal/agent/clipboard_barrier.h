#pragma once

// The host's paste barrier for the controller ("tn-clipboard-ready-v1"): the controller names a
// clipboard text by its digest and the host answers once its own clipboard holds that text, or
// that it did not within a short time.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/platform/clipboard_text.h"

#include <QCoroTask>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

using ClipboardDigest = std::array<unsigned char, 32>;

// The digest of a clipboard text, or none for a text that can never match.
std::optional<ClipboardDigest> clipboardDigest(std::string_view text);

// Reads the clipboard's text; none when there is no text or it cannot be read.
using ClipboardReader = std::function<std::optional<std::string>()>;

// The reader of this computer's clipboard.
ClipboardReader SystemClipboardReader();
// A reader over the given clipboard (which must outlive it); read errors give no text.
ClipboardReader ClipboardTextReader(platform::ClipboardText &clipboard);

// True once the clipboard holds a text with the digest: it is read at once and then every 25 ms
// until the limit passes (false). Ends at once with false when stop is canceled. With the system
// clock the calling thread needs a Qt event loop; a FakeClock resumes it inside advance().
QCoro::Task<bool> awaitClipboardDigest(base::CancellationToken stop, ClipboardDigest digest,
    ClipboardReader reader, std::chrono::milliseconds limit, base::Clock &clock);

class ClipboardBarrier
{
public:
    // write sends one frame text to the controller (the engine's peer text writer); stop is the
    // engine's closed signal; reader is the clipboard's text reader.
    //
    // An accepted wait runs on a thread of its own, which reads the clipboard and calls write with
    // the result. Destroying the barrier ends a running wait without a result and waits for its
    // thread (at most one clipboard read), so write is never called after the destructor returns.
    // With a FakeClock, advance it, cancel stop or destroy the barrier only once that thread runs
    // its event loop: its first sleep is registered with the clock a moment before it suspends.
    ClipboardBarrier(std::function<void(std::string_view)> write, base::CancellationToken stop,
        ClipboardReader reader, base::Clock &clock);
    ~ClipboardBarrier();
    ClipboardBarrier(const ClipboardBarrier &) = delete;
    ClipboardBarrier &operator=(const ClipboardBarrier &) = delete;

    // Handles one peer text; false when the text is not for this protocol. Never waits for the
    // clipboard.
    bool receive(std::string_view text);

    // Whether a wait is being served (from its acceptance until its result has been written).
    bool serving() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace agent
