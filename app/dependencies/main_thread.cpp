#include "app/dependencies/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "kit/base/cancellation.h"

namespace quorvane {

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void postToMainThread(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void runOnMainThreadAndWait(const std::function<void()>& work) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || isMainThread()) {
        work();
        return;
    }
    // Not a blocking queued call: the main thread may itself be waiting for this job
    // (a store being destroyed joins its workers), so a cancelled job must be able to
    // stop waiting. Once the work has started it is waited for: it uses the caller's frame.
    struct Hop {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool started = false;
        bool abandoned = false;
        bool finished = false;
        std::exception_ptr error;
    };
    auto hop = std::make_shared<Hop>();
    QMetaObject::invokeMethod(
        app,
        [hop, &work] {
            {
                const std::lock_guard lock(hop->mutex);
                if (hop->abandoned) return;
                hop->started = true;
            }
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard lock(hop->mutex);
            hop->finished = true;
            hop->error = error;
            hop->changed.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(hop->mutex);
    if (!hop->changed.wait(lock, kit::currentStopToken(), [&] { return hop->finished; })) {
        if (!hop->started) {
            hop->abandoned = true;
            throw kit::CancellationError();
        }
        hop->changed.wait(lock, [&] { return hop->finished; });
    }
    if (hop->error) std::rethrow_exception(hop->error);
}

}  // namespace quorvane
