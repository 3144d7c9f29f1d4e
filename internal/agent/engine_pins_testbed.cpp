/*
 * Pins the testbed's three-file host bundle, copying each name and digest from the testbed's table
 * in that table's order.
 */
#include "internal/agent/engine_pins.h"

#include "testbed/engine_pins.h"

namespace agent {
namespace {

constexpr PinnedFile kBundle[] = {
    {testbed::pins::kHostBundle[0].name, testbed::pins::kHostBundle[0].sha256},
    {testbed::pins::kHostBundle[1].name, testbed::pins::kHostBundle[1].sha256},
    {testbed::pins::kHostBundle[2].name, testbed::pins::kHostBundle[2].sha256},
};

} // namespace

std::span<const PinnedFile> PinnedHostBundle()
{
    return kBundle;
}

} // namespace agent
