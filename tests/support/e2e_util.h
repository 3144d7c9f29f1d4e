#pragma once

// Small helpers of the process tests and benchmarks: a condition asked until it holds, and a
// string field of a JSON object. Header only.

#include "internal/base/json.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Asks every 25 ms until the condition holds; false when the limit passes first.
inline bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

using base::json::TextOf;

} // namespace testsupport
