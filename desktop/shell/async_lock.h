#pragma once

// A lock of one holder for coroutines on one thread: Lock() resumes when every earlier holder
// has let go, in the order of asking. Waiters resume through the event loop.
//
// Threads: one thread with an event loop. Holders may outlive the lock (the state is shared).

#include "desktop/shell/completion.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>

namespace desktop {

class AsyncLock
{
    struct State
    {
        bool held = false;
        std::deque<std::shared_ptr<Completion<bool>>> waiters;
    };

public:
    class Guard
    {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        { }
        Guard(Guard &&other) noexcept = default;
        Guard &operator=(Guard &&other) noexcept
        {
            release();
            m_state = std::move(other.m_state);
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            auto state = std::move(m_state);
            if (!state)
                return;
            if (state->waiters.empty()) {
                state->held = false;
                return;
            }
            // The lock passes straight to the next waiter.
            auto next = std::move(state->waiters.front());
            state->waiters.pop_front();
            next->Complete(true);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    QCoro::Task<Guard> Lock()
    {
        std::shared_ptr<State> state = m_state;
        if (!state->held) {
            state->held = true;
            co_return Guard(state);
        }
        auto turn = std::make_shared<Completion<bool>>();
        state->waiters.push_back(turn);
        co_await *turn;
        co_return Guard(state);
    }

    bool IsHeld() const { return m_state->held; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace desktop
