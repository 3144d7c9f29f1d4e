#pragma once

// Joins threads that cannot be joined where their owner ends: an object destroyed on one of its
// own threads (the thread held the last reference, or the owner was destroyed from a callback
// that thread ran) hands that thread over here instead of joining itself. A thread handed over
// is joined, by the reaper's own thread, once it has ended; the reaper's thread is stopped and
// joined with the process's static objects, after the threads it holds.
//
// Thread affinity: any thread.

#include <thread>

namespace base {

// Takes a joinable thread and joins it once it has ended.
void JoinLater(std::thread thread);

// Waits until every thread handed over so far has been joined (for tests).
void JoinHandedOver();

// Joins thread, or hands it over when called on that very thread.
void JoinOrHandOver(std::thread &thread);

} // namespace base
