#pragma once

// An event filter that hands each event to a function: lets a window's member code watch a
// widget or a window it does not subclass.
//
// Threads: the thread of the watched object. Owned by its Qt parent.

#include <QObject>

#include <functional>
#include <utility>

namespace desktop {

class EventHook final : public QObject
{
public:
    // handler: true when the event is handled and goes no further.
    EventHook(QObject *parent, std::function<bool(QObject *, QEvent *)> handler)
        : QObject(parent)
        , m_handler(std::move(handler))
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override { return m_handler(watched, event); }

private:
    std::function<bool(QObject *, QEvent *)> m_handler;
};

} // namespace desktop
