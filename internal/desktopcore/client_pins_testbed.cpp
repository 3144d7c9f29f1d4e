/*
 * Serves the pinned bundle from the testbed engine's pins, taking the first three entries' names
 * and digests in their order, so the executable stays first.
 */
#include "internal/desktopcore/client_bundle.h"

#include "testbed/engine_pins.h"

namespace desktopcore {
namespace {

constexpr PinnedClientFile kBundle[] = {
    {testbed::pins::kClientBundle[0].name, testbed::pins::kClientBundle[0].sha256},
    {testbed::pins::kClientBundle[1].name, testbed::pins::kClientBundle[1].sha256},
    {testbed::pins::kClientBundle[2].name, testbed::pins::kClientBundle[2].sha256},
};

} // namespace

std::span<const PinnedClientFile> PinnedClientBundle()
{
    return kBundle;
}

} // namespace desktopcore
