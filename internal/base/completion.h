#pragma once

// One coroutine waits for one event; ready at once if the event came first. The awaiter only
// points at the completion: the compiler may copy awaiters into the coroutine frame. Single
// thread: finish() resumes the waiter on the calling thread.

#include <coroutine>
#include <utility>

namespace base {

class Completion
{
public:
    struct Awaiter
    {
        Completion *completion;
        bool await_ready() const noexcept { return completion->m_done; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept
        {
            completion->m_waiter = waiter;
        }
        void await_resume() const noexcept { }
    };

    Awaiter wait() { return Awaiter {this}; }
    void finish()
    {
        m_done = true;
        if (auto waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }

private:
    std::coroutine_handle<> m_waiter;
    bool m_done = false;
};

} // namespace base
