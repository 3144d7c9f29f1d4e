#pragma once

// Runs a coroutine flow to its end on the calling thread: Qt events as they come, and the fake
// clock moved on whenever the flow (or anything else) sleeps on it. For tests of flows whose
// waits are on the injectable clock.

#include "internal/base/clock.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>

namespace testsupport {

template<typename T>
T RunToEnd(QCoro::Task<T> task, base::FakeClock &clock)
{
    using namespace std::chrono_literals;
    std::optional<T> result;
    auto run = [&]() -> QCoro::Task<> { result = co_await std::move(task); };
    auto running = run();
    while (!result) {
        if (clock.sleeperCount() > 0)
            clock.advance(50ms);
        else
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return std::move(*result);
}

} // namespace testsupport
