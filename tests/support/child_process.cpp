#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <thread>

#include "support/coverage.h"
#include "support/wait.h"

extern char** environ;

namespace camcfg_test {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of a started program: this one's, with the options' entries in place.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& added : options.env())
            replaced = replaced || entry.rfind(added.first + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& added : options.env())
        env.push_back(added.first + "=" + added.second);
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Appends what `fd` holds without waiting (what a child that has ended left in its pipe; a
// grandchild may still hold the pipe open, so no wait for its end).
void Drain(int fd, std::string* out) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
}

// Reaps `pid`, reading `fd` (when >= 0) meanwhile; kills it (and its group when `group`) at
// `deadline`.
void Reap(pid_t pid, int* fd, Clock::time_point deadline, bool group, std::string* out,
          ChildResult* result) {
    int status = 0;
    for (;;) {
        if (*fd >= 0) {
            pollfd readable = {*fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, 5);
            if (ready > 0) {
                char buffer[4096];
                const ssize_t n = ::read(*fd, buffer, sizeof buffer);
                if (n > 0) {
                    out->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(*fd);  // end of output; the process may still be ending
                    *fd = -1;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {  // not our child (any more): nothing to wait for
            result->exitCode = -1;
            break;
        }
        if (Clock::now() >= deadline) {
            if (group) ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result->timedOut = true;
            break;
        }
    }
    if (*fd >= 0) {
        Drain(*fd, out);
        ::close(*fd);
        *fd = -1;
    }
    if (!result->timedOut) {
        if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChildResult& r) {
    os << r.what << ": ";
    if (!r.started) {
        os << "could not be started";
    } else if (r.timedOut) {
        os << "overran its " << r.timeout.count() << " ms watchdog (killed)";
    } else if (r.signal != 0) {
        os << "ended by signal " << r.signal;
    } else {
        os << "exit status " << r.exitCode;
    }
    return os << "; output:\n" << r.out;
}

ChildProcess::ChildProcess(ChildOptions options) : m_options(std::move(options)) {}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        Kill();
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) ::close(m_fd);
}

void ChildProcess::Kill() {
    if (m_options.ownGroup()) ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
    if (m_pid > 0 || argv.empty()) return false;
    std::vector<std::string> args = argv;
    std::vector<std::string> env = ChildEnvironment(m_options);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (m_options.errPath().empty()) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_options.errPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addclose(&actions, fds[1]);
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
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (m_options.ownGroup()) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    std::fflush(nullptr);
    m_deadline = Clock::now() + ScaledBound(m_options.timeout());
    const int failed = ::posix_spawn(&m_pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0) {
        m_pid = -1;
        ::close(fds[0]);
        return false;
    }
    m_fd = fds[0];
    return true;
}

bool ChildProcess::StartSelf(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SelfPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Start(argv);
}

bool ChildProcess::StartForked(const std::function<int()>& body) {
    if (m_pid > 0) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(nullptr);
    m_deadline = Clock::now() + ScaledBound(m_options.timeout());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (m_options.ownGroup()) ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        if (m_options.errPath().empty()) {
            ::dup2(fds[1], STDERR_FILENO);
        } else {
            const int err = ::open(m_options.errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) {
                ::dup2(err, STDERR_FILENO);
                ::close(err);
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
        int status = 125;
        try {
            status = body();
        } catch (...) {
            std::fputs("the forked child's function threw\n", stderr);
        }
        std::fflush(nullptr);
        ExitChild(status);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    m_pid = pid;
    m_fd = fds[0];
    return true;
}

bool ChildProcess::ReadSome(Clock::time_point until) {
    if (m_fd < 0) return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd readable = {m_fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        m_out.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

bool ChildProcess::ReadUntil(const std::regex& pattern, std::chrono::milliseconds timeout) {
    const Clock::time_point until = std::min(Clock::now() + ScaledBound(timeout), m_deadline);
    while (!std::regex_search(m_out, pattern))
        if (!ReadSome(until)) return std::regex_search(m_out, pattern);
    return true;
}

bool ChildProcess::Signal(int signo) {
    return m_pid > 0 && ::kill(m_pid, signo) == 0;
}

ChildResult ChildProcess::Finish() {
    ChildResult result;
    result.what = m_options.what();
    result.timeout = ScaledBound(m_options.timeout());
    if (m_pid <= 0) return result;
    result.started = true;
    Reap(m_pid, &m_fd, m_deadline, m_options.ownGroup(), &m_out, &result);
    m_pid = -1;
    result.out = m_out;
    return result;
}

ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildProcess child(options);
    child.Start(argv);
    return child.Finish();
}

ChildResult RunSelf(const std::vector<std::string>& args, const ChildOptions& options) {
    ChildProcess child(options);
    child.StartSelf(args);
    return child.Finish();
}

ChildResult RunForked(const std::function<int()>& body, const ChildOptions& options) {
    ChildProcess child(options);
    child.StartForked(body);
    return child.Finish();
}

ChildResult AwaitChild(pid_t pid, const ChildOptions& options) {
    ChildResult result;
    result.what = options.what();
    result.timeout = ScaledBound(options.timeout());
    if (pid <= 0) return result;
    result.started = true;
    int noOutput = -1;
    std::string out;
    Reap(pid, &noOutput, Clock::now() + result.timeout, options.ownGroup(), &out, &result);
    return result;
}

void ExitChild(int status) {
    FlushCoverage();
    ::_exit(status);
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

}  // namespace camcfg_test
