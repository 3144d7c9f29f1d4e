#pragma once

// Helpers for the tests of the owner's windows: waiting on the event loop and counting the
// chat windows that still exist.

#include "internal/hostui/widgets.h"

#include <QApplication>
#include <QTest>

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

} // namespace hostui::testing
