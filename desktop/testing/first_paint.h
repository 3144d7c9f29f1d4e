#pragma once

// Testing builds: a start-up benchmark learns when a program's window first reached the screen.
// When HALCYRA_TEST_FIRST_PAINT names a file, the first paint of the window is reported by
// writing the monotonic clock's time (CLOCK_MONOTONIC, in nanoseconds, one decimal line) to that
// file once the painting event has been handled. Other builds, and runs without the variable,
// do nothing.
//
// Threads: the user-interface thread; the window must outlive its first paint or the report is
// simply not made.

class QWidget;

namespace desktop {

void ReportFirstPaint(QWidget *window);

} // namespace desktop
