#pragma once

// A one-shot result handed from any thread to one waiting coroutine. The first Complete() wins
// and later ones are ignored. The waiting coroutine never resumes inline on the completing
// thread: it is resumed through the event loop of the thread it waits on, so a reader thread
// is never held up by a caller's continuation. Hold it by shared_ptr; completers may outlive
// the waiter.

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <mutex>
#include <optional>
#include <utility>

namespace desktop {

template<class T>
class Completion
{
public:
    bool Complete(T value)
    {
        std::coroutine_handle<> handle;
        QObject *resumer = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return false;
            m_value = std::move(value);
            handle = std::exchange(m_handle, {});
            resumer = m_resumer;
        }
        if (handle) {
            QMetaObject::invokeMethod(
                resumer, [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
        return true;
    }

    bool IsDone() const
    {
        std::lock_guard lock(m_mutex);
        return m_value.has_value();
    }

    struct Awaiter
    {
        Completion *completion;
        bool await_ready() const { return completion->IsDone(); }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            std::lock_guard lock(completion->m_mutex);
            if (completion->m_value)
                return false;
            // Lives on the waiting thread; queued calls to it run there.
            completion->m_resumer = new QObject;
            completion->m_handle = handle;
            return true;
        }
        T await_resume()
        {
            std::lock_guard lock(completion->m_mutex);
            if (completion->m_resumer)
                std::exchange(completion->m_resumer, nullptr)->deleteLater();
            return std::move(*completion->m_value);
        }
    };

    Awaiter operator co_await() { return Awaiter {this}; }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;
    std::coroutine_handle<> m_handle;
    QObject *m_resumer = nullptr;
};

} // namespace desktop
