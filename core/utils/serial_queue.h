#pragma once
// `SerialQueue`: one named thread that runs tasks one at a time, in the order they
// were posted, with delayed tasks and an optional descriptor whose readiness it
// reports on the same thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane {

class SerialQueue {
public:
    using Task = std::function<void()>;

    /// Starts the thread, named after `label` (as far as the system allows).
    explicit SerialQueue(std::string label);
    /// Stops the queue (`stop()`).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    /// Whether the caller runs on this queue's thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    /// Drops the tasks not yet started, waits for the running one and joins the
    /// thread; posts made afterwards (the running task's too) are dropped. The
    /// queue object stays usable, so a running task may still call it while its
    /// owner stops it. Idempotent. Must not run on the queue's own thread.
    void stop();

    void post(Task task);
    /// Runs `task` once `delay` has passed (counted from now), after the tasks due before it.
    void postAfter(std::chrono::steady_clock::duration delay, Task task);
    /// Calls `handler` on the queue whenever `fd` is readable and no task is waiting;
    /// the handler must consume what made it readable. `fd` -1 stops it.
    void setReadHandler(int fd, Task handler);

private:
    void run();
    void wake();

    std::string label_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
    int readFd_ = -1;
    Task readHandler_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvane
