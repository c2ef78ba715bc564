#include "tests/support/killed_child.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::testing {

namespace {

// One byte per acknowledged step; false at the end of the pipe or after `timeoutMs` of silence.
bool readAcknowledgement(int fd, int timeoutMs) {
    pollfd readable{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&readable, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char byte;
    ssize_t count;
    do {
        count = ::read(fd, &byte, 1);
    } while (count < 0 && errno == EINTR);
    return count == 1;
}

}  // namespace

int runAndKill(const std::function<void(const std::function<void()>& acknowledge)>& work, int stepsFirst,
               std::chrono::microseconds delay) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        int fd = pipeFds[1];
        int status = 0;
        try {
            work([fd] {
                char byte = 1;
                while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
                }
            });
        } catch (const std::exception&) {
            status = 1;
        }
        // _exit: the parent's test framework and static objects are not the child's to finish.
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    int acknowledged = 0;
    bool alive = true;
    // The child's first steps are generous in time: a busy machine must not fail the test.
    while (alive && acknowledged < stepsFirst) {
        if (readAcknowledgement(pipeFds[0], 30000))
            ++acknowledged;
        else
            alive = false;
    }
    if (alive) std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // What the child acknowledged before it died is still in the pipe.
    while (readAcknowledgement(pipeFds[0], 0)) ++acknowledged;
    ::close(pipeFds[0]);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return killed || finished ? acknowledged : -1;
}

}  // namespace quorvane::testing
