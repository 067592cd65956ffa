#include "QtMainThreadDispatcher.h"

#include "platform/core/BlockingWait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <future>
#include <memory>

namespace vantorel {

void QtMainThreadDispatcher::Queue(Procedure fn)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                // queued work has nobody to report to
            }
        },
        Qt::QueuedConnection);
    NotifyChanged(); // a main thread inside WaitPumping runs it
}

void QtMainThreadDispatcher::Synchronize(Procedure fn)
{
    if (IsMainThread()) {
        fn();
        return;
    }
    // Queued rather than blocking-queued, so a main thread sleeping in WaitPumping is woken.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fn = std::move(fn), done] {
            try {
                fn();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    NotifyChanged();
    qel::platform::core::BeforeBlockingWait();
    try {
        finished.get();
    } catch (const std::future_error& e) {
        // Dropped with the event loop before it ran: nothing to wait for.
        if (e.code() != std::future_errc::broken_promise)
            throw;
    }
}

bool QtMainThreadDispatcher::IsMainThread() const
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QtMainThreadDispatcher::ProcessPending()
{
    // Only queued calls: user input must not be handled inside a wait.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

} // namespace vantorel
