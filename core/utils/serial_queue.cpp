/*
 * Runs posted work on one private thread, fed by two containers behind a mutex: a first-in,
 * first-out queue of ready tasks and a multimap of delayed ones sorted by due time. Callers change
 * that state under the lock, then write to an eventfd, which brings the loop out of poll() to look
 * again. The loop watches the optional descriptor only while no task is ready. Tasks and the read
 * handler run with the mutex released, so they may post or change the handler themselves.
 */
#include "core/utils/serial_queue.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quorvane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // The eventfd has to exist before the thread starts, since run() polls it.
    thread_ = std::thread([this] { run(); });
    // Thread names hold at most 15 characters; keep the end, which tells queues apart.
    auto name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    // The thread must be joined before the descriptor is closed, because the loop polls it until
    // it ends.
    stop();
    ::close(wakeFd_);
}

void SerialQueue::stop() {
    // These locals outlive the join below; a post made by a dropped task's captures finds
    // stopping_ set and returns.
    std::deque<Task> dropped;
    std::multimap<std::chrono::steady_clock::time_point, Task> droppedDelayed;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Destroyed outside the lock: a task's captures may post on the way out.
        dropped.swap(tasks_);
        droppedDelayed.swap(delayed_);
        readHandler_ = {};
        readFd_ = -1;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake();
}

void SerialQueue::postAfter(std::chrono::steady_clock::duration delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Tasks with equal due times keep their posting order: a multimap inserts an equal key
        // after the existing ones.
        delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake();
}

void SerialQueue::setReadHandler(int fd, Task handler) {
    {
        std::lock_guard lock(mutex_);
        readFd_ = fd;
        readHandler_ = fd >= 0 ? std::move(handler) : Task{};
    }
    wake();
}

void SerialQueue::wake() {
    // Wakes add up in the eventfd's counter, so one sent before poll() begins is not lost, and a
    // single read clears them all.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void SerialQueue::run() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Task task;
        int readFd = -1;
        int timeoutMs = -1;
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            // Delayed tasks that are due join the queue in the order of their due times.
            auto now = Clock::now();
            while (!delayed_.empty() && delayed_.begin()->first <= now) {
                tasks_.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
            } else {
                readFd = readFd_;
                if (!delayed_.empty()) {
                    // Rounded up: with 0.4 ms left, a timeout cut to 0 would make the loop spin
                    // until the task is due.
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(delayed_.begin()->first - now);
                    timeoutMs = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
                }
            }
        }
        if (task) {
            task();
            continue;
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {readFd, POLLIN, 0}};
        int count = ::poll(fds, readFd >= 0 ? 2 : 1, timeoutMs);
        if (count < 0) continue;  // interrupted: look again
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof value);
        }
        if (readFd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            Task handler;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                // The handler may have been changed or removed during poll(), so the descriptor is
                // compared again. Running a copy lets the handler replace itself.
                if (readFd_ == readFd) handler = readHandler_;
            }
            if (handler) handler();
        }
    }
}

}  // namespace quorvane
