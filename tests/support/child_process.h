// Runs a child process under a watchdog: a program of the project (the demo, a host of its own),
// this test binary executed again for a fresh process, or a fork that runs a function. Every wait
// for the child ends at its watchdog's deadline, set when it starts: then the child (and, when it
// has one, its process group) is killed, and the result names what overran. The only way the
// tests start a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace camcfg_test {

// How a child is run. Built with named setters:
//   ChildOptions("trial exit.start-loop").Timeout(30s).OwnProcessGroup().Env(kTrialEnv, name)
class ChildOptions {
public:
    // `what` names the child in every report ("the demo", "trial fork.data-callback").
    explicit ChildOptions(std::string what = "the child") : m_what(std::move(what)) {}

    // The watchdog: the child is killed this long after it started (stretched by TimeScale()).
    ChildOptions& Timeout(std::chrono::milliseconds timeout) {
        m_timeout = timeout;
        return *this;
    }
    // The child's stderr goes into the captured output, after stdout as it comes (the default).
    ChildOptions& StderrWithStdout() {
        m_errPath.clear();
        return *this;
    }
    // The child's stderr goes to `path` (truncated), "/dev/null" to drop it.
    ChildOptions& StderrTo(std::string path) {
        m_errPath = std::move(path);
        return *this;
    }
    // A started program (not a fork) gets NAME=value in its environment, in place of any NAME.
    ChildOptions& Env(const std::string& name, const std::string& value) {
        m_env.emplace_back(name, value);
        return *this;
    }
    // The child leads a process group of its own; the watchdog kills the whole group.
    ChildOptions& OwnProcessGroup() {
        m_ownGroup = true;
        return *this;
    }

    const std::string& what() const { return m_what; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    const std::string& errPath() const { return m_errPath; }
    const std::vector<std::pair<std::string, std::string>>& env() const { return m_env; }
    bool ownGroup() const { return m_ownGroup; }

private:
    std::string m_what;
    std::chrono::milliseconds m_timeout{std::chrono::seconds(60)};
    std::string m_errPath;  // empty: with stdout
    std::vector<std::pair<std::string, std::string>> m_env;
    bool m_ownGroup = false;
};

// How a child ended and what it wrote.
struct ChildResult {
    std::string what;                      // from its options
    std::chrono::milliseconds timeout{0};  // its watchdog, as stretched
    bool started = false;                  // false: it could not be started at all
    bool timedOut = false;                 // killed by the watchdog
    int exitCode = -1;                     // when it exited
    int signal = 0;                        // when a signal ended it
    std::string out;                       // its stdout (and stderr, unless sent elsewhere)

    // Exited by itself, with status 0.
    bool Passed() const { return ExitedWith(0); }
    bool ExitedWith(int code) const {
        return started && !timedOut && signal == 0 && exitCode == code;
    }
};

// "trial x: exit status 3; output: ..." or "trial x: overran its 60000 ms watchdog (killed) ...".
// The library's log lines in the output (liblog's stderr format) are left out of the report: the
// whole output goes into a file whose path the report gives (child_output/ of the working
// directory, else GoogleTest's temporary folder), and so does an output of more than 200 other
// lines, of which the report keeps the last 200.
std::ostream& operator<<(std::ostream& os, const ChildResult& r);

// A child process under a watchdog. The destructor kills and reaps a child still running.
class ChildProcess {
public:
    explicit ChildProcess(ChildOptions options = ChildOptions());
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts argv[0] with `argv` (no shell, no search path); in a cross build through its
    // emulator, so an arm64 program starts without binfmt_misc. The child starts with SIGINT and
    // SIGTERM at their default actions and no signal blocked, whatever the test runner set.
    bool Start(const std::vector<std::string>& argv);
    // Starts this test binary again (/proc/self/exe) with `args`: a fresh process.
    bool StartSelf(const std::vector<std::string>& args = {});
    // Forks; the child runs `body` and ends with _exit of what it returns (after FlushCoverage),
    // without the atexit handlers and static destructors (125 when `body` throws).
    bool StartForked(const std::function<int()>& body);

    // Reads the child's output until what it wrote so far matches `pattern`; false at its end,
    // after `timeout` (stretched by TimeScale()) or at the watchdog's deadline.
    bool ReadUntil(const std::regex& pattern, std::chrono::milliseconds timeout);
    bool Signal(int signo);
    // Reads the output to its end and reaps the child, killing it at the watchdog's deadline.
    ChildResult Finish();

    const std::string& out() const { return m_out; }
    pid_t pid() const { return m_pid; }

private:
    bool ReadSome(std::chrono::steady_clock::time_point until);
    void Kill();

    ChildOptions m_options;
    std::chrono::steady_clock::time_point m_deadline;
    pid_t m_pid = -1;
    int m_fd = -1;  // read end of the child's output
    std::string m_out;
};

// Start and Finish in one.
ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options);
ChildResult RunSelf(const std::vector<std::string>& args, const ChildOptions& options);
ChildResult RunForked(const std::function<int()>& body, const ChildOptions& options);

// Waits for `pid`, a child this process forked by other means (inside a callback, say), under
// the watchdog of `options` (no output is captured).
ChildResult AwaitChild(pid_t pid, const ChildOptions& options);

// Ends a child process at once with `status`: its coverage counts written first (see
// FlushCoverage), no atexit handler, no static destructor. Every child's _exit goes through here.
[[noreturn]] void ExitChild(int status);

// The path of this executable.
std::string SelfPath();

}  // namespace camcfg_test
