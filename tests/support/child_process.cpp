#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "support/coverage.h"
#include "support/wait.h"
#include "support/watchdog.h"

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

// The command a started program runs under: a cross build's emulator (CAMCFG_TEST_EMULATOR, its
// words separated by spaces, set by tests/CMakeLists.txt from CMAKE_CROSSCOMPILING_EMULATOR), so
// that an arm64 program starts where binfmt_misc does not know it; nothing otherwise.
std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
#if defined(CAMCFG_TEST_EMULATOR)
    const std::string command = CAMCFG_TEST_EMULATOR;
    size_t start = 0;
    while (start < command.size()) {
        const size_t space = command.find(' ', start);
        const size_t end = space == std::string::npos ? command.size() : space;
        if (end > start) words.push_back(command.substr(start, end - start));
        start = end + 1;
    }
#endif
    return words;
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
    ForgetChild(pid);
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

bool IsLibraryLine(const std::string& line) {
    for (const char* tag : {"CamColorSensorManager ", "CamCustomCfgServer "}) {
        const size_t length = std::char_traits<char>::length(tag);
        if (line.compare(0, length, tag) == 0 && line.size() > length + 1 &&
            std::strchr("VDIWEFA", line[length]) != nullptr && line[length + 1] == ' ')
            return true;
    }
    return false;
}

// A name made of letters, digits, '.', '-' and '_' only.
std::string FileNamePart(const std::string& text) {
    std::string name;
    for (const char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ? c : '_';
    return name.substr(0, 80);
}

// Writes `text` into a new file named after the running test and `what`: in child_output/ of the
// working directory (ctest's is the build's tests/ folder), else in GoogleTest's temporary folder.
// Returns its absolute path, or "" when no file could be written.
std::string WriteOutputFile(const std::string& what, const std::string& text) {
    static std::atomic<int> counter{0};
    std::string test = "no_test";
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    const std::string name = FileNamePart(test) + "." + FileNamePart(what) + "." +
                             std::to_string(::getpid()) + "." + std::to_string(++counter) + ".txt";
    std::string cwd;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) cwd = buffer;
    const std::string local = cwd + "/child_output";
    ::mkdir(local.c_str(), 0755);  // there already, or not creatable: the open below tells
    for (const std::string& dir : {local, ::testing::TempDir()}) {
        std::string path = dir;
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        if (path[0] != '/') path = cwd + "/" + path;
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) continue;
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (std::fclose(f) == 0 && written) return path;
    }
    return {};
}

// At most this many of a child's own lines (not the library's) go into a report; the rest are in
// the file.
constexpr size_t kReportLines = 200;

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
    // The library's log lines (liblog's stderr format, "<tag> <priority letter> ...") can run to
    // thousands: they go into a file the report names, with the whole output; the child's other
    // lines stay in the report.
    std::vector<std::string> own;
    size_t library = 0;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        end = end == std::string::npos ? r.out.size() : end + 1;
        std::string line = r.out.substr(start, end - start);
        if (IsLibraryLine(line)) {
            ++library;
        } else {
            own.push_back(std::move(line));
        }
        start = end;
    }
    if (library == 0 && own.size() <= kReportLines) return os << "; output:\n" << r.out;
    const std::string path = WriteOutputFile(r.what, r.out);
    os << "; output without its " << library << " library log lines";
    if (own.size() > kReportLines) os << ", its last " << kReportLines << " other lines";
    if (path.empty()) {
        os << " (no file could be written for the whole output)";
    } else {
        os << " (the whole output is in " << path << ")";
    }
    os << ":\n";
    const size_t first = own.size() > kReportLines ? own.size() - kReportLines : 0;
    for (size_t i = first; i < own.size(); ++i)
        os << own[i];
    return os;
}

ChildProcess::ChildProcess(ChildOptions options) : m_options(std::move(options)) {}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        Kill();
        ::waitpid(m_pid, nullptr, 0);
        ForgetChild(m_pid);
    }
    if (m_fd >= 0) ::close(m_fd);
}

void ChildProcess::Kill() {
    if (m_options.ownGroup()) ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
    if (m_pid > 0 || argv.empty()) return false;
    // A program that is not there cannot start, with an emulator before it as without.
    if (::access(argv[0].c_str(), X_OK) != 0) return false;
    std::vector<std::string> args = EmulatorWords();
    args.insert(args.end(), argv.begin(), argv.end());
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
    WatchChild(m_pid, m_options.ownGroup());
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
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ForgetEveryChild();
#if defined(__linux__)
        // Killed when the test process ends, whatever ends it (its watchdog, ctest's timeout):
        // no hung child outlives it. The signal comes when the forking thread ends, and that
        // thread waits for the child (Finish, or the destructor) before it can. A parent that
        // ended before prctl is no longer the parent: end at once.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
#endif
        (void)parent;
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
    WatchChild(m_pid, m_options.ownGroup());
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
    WatchChild(pid, options.ownGroup());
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
