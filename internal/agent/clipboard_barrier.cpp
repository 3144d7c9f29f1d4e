#include "internal/agent/clipboard_barrier.h"

namespace agent {

struct ClipboardBarrier::State
{
};

std::optional<ClipboardDigest> clipboardDigest(std::string_view)
{
    return std::nullopt;
}

ClipboardReader SystemClipboardReader()
{
    return [] { return std::optional<std::string>(); };
}

ClipboardBarrier::ClipboardBarrier(std::function<void(std::string_view)>, base::CancellationToken,
    ClipboardReader, base::Clock &)
    : m_state(std::make_shared<State>())
{ }

ClipboardBarrier::~ClipboardBarrier() = default;

bool ClipboardBarrier::receive(std::string_view)
{
    return false;
}

} // namespace agent
