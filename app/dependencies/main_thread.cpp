#include "app/dependencies/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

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
    QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

}  // namespace quorvane
