#pragma once

// The host's paste barrier for the controller ("tn-clipboard-ready-v1"): the controller names a
// clipboard text by its digest and the host answers once its own clipboard holds that text, or
// that it did not within a short time.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"

#include <array>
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

class ClipboardBarrier
{
public:
    // write sends one frame text to the controller (the engine's peer text writer); stop is the
    // engine's closed signal; reader is the clipboard's text reader.
    ClipboardBarrier(std::function<void(std::string_view)> write, base::CancellationToken stop,
        ClipboardReader reader, base::Clock &clock);
    ~ClipboardBarrier();
    ClipboardBarrier(const ClipboardBarrier &) = delete;
    ClipboardBarrier &operator=(const ClipboardBarrier &) = delete;

    // Handles one peer text; false when the text is not for this protocol.
    bool receive(std::string_view text);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace agent
