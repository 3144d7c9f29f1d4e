#pragma once

// Helpers for the tests of the owner's windows: waiting on the event loop, counting the chat
// windows that still exist, and what a missing X server means.

#include "internal/hostui/widgets.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace hostui::testing {

inline bool waitFor(const std::function<bool()> &done, int ms = 5000)
{
    return QTest::qWaitFor(done, ms);
}

// Chat windows that still exist, hidden ones included.
inline std::size_t chatWindowsLeft()
{
    std::size_t left = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (dynamic_cast<ChatWindow *>(widget))
            ++left;
    return left;
}

// Without an X server the windows cannot be tested. CI (CI=true) installs Xvfb through
// scripts/install-deps, so there a missing server fails the test; a developer's machine without
// Xvfb skips it. Call from SetUp before GTEST_SKIP().
inline void noDisplay()
{
    if (qEnvironmentVariable("CI") == QLatin1String("true"))
        ADD_FAILURE() << "no X server for the overlay in CI: Xvfb (scripts/install-deps) must run";
}

} // namespace hostui::testing
