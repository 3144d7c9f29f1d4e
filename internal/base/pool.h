#pragma once

// Work for Qt's global thread pool, awaited from a thread with a Qt event loop.
//
// Threads: work runs on a pool thread; the awaiting coroutine resumes on its own thread with the
// work's result. The pool thread's OpenSSL state (error queue, random generator) is freed as the
// work ends: pool threads may still run when OpenSSL cleans up at exit, and the state of a thread
// that ends after that clean-up is never freed. Work that holds secrets wipes them itself.

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <functional>
#include <memory>

namespace base {

template<class T>
QCoro::Task<T> RunOnPool(std::function<T()> work)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        T result = work();
        // Before the result is out: once it is, the process may exit at any moment.
        OPENSSL_thread_stop();
        promise->addResult(std::move(result));
        promise->finish();
    });
    T result = co_await future;
    co_return result;
}

} // namespace base
