// Runs a program of the project (the demo, a host of its own) and keeps what it printed on stdout
// and how it exited: RunCommand through the shell, ChildProcess without one, for a test that
// talks to the program while it runs (reads its lines as they come, sends it signals).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    bool timedOut = false;  // ChildProcess only: killed after its time was up
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        result.out += buffer.data();
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// A program started as a child process: stdout through a pipe, stderr into a file. Every wait is
// bounded and the destructor kills a child that is still running, so a test never hangs on it.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Starts argv[0] with `argv` (no shell, no search path). The child starts with SIGINT and
    // SIGTERM at their default actions and no signal blocked, whatever the test runner set.
    bool Start(const std::vector<std::string>& argv, const std::string& errPath = "/dev/null") {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (failed != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return false;
        }
        fd_ = fds[0];
        return true;
    }

    // Reads stdout until what it printed so far matches `pattern`; false at its end or after
    // `timeout`.
    bool ReadUntil(const std::regex& pattern, std::chrono::milliseconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!std::regex_search(out_, pattern))
            if (!ReadSome(deadline)) return std::regex_search(out_, pattern);
        return true;
    }

    bool Signal(int signo) { return pid_ > 0 && ::kill(pid_, signo) == 0; }

    // Reads stdout to its end and reaps the child. After `timeout` the child is killed and the
    // result says so.
    CommandResult Finish(std::chrono::milliseconds timeout) {
        CommandResult result;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (ReadSome(deadline)) {
        }
        int raw = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) break;
            if (done < 0 || Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &raw, 0);
                result.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        result.status = !result.timedOut && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = out_;
        return result;
    }

    const std::string& out() const { return out_; }

private:
    // Appends what stdout has before `deadline`; false at its end or at the deadline.
    bool ReadSome(Clock::time_point deadline) {
        if (fd_ < 0) return false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd readable = {fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            std::array<char, 512> buffer{};
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            out_.append(buffer.data(), static_cast<size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;  // read end of the child's stdout
    std::string out_;
};
