#include "QtMainThreadDispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <exception>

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
}

void QtMainThreadDispatcher::Synchronize(Procedure fn)
{
    if (IsMainThread()) {
        fn();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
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
