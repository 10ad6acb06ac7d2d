/* Runs the built zmp (or another program) in a child process and watches it
 * from outside: the engine's call log, the output streams, /proc/PID/status
 * of every thread, and the exit. Every wait is for an event, bounded by a
 * generous timeout so that a loaded machine does not fail the suite. */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds default_timeout = 20s;

/* Signal masks as /proc shows them: bit signo - 1. */
constexpr std::uint64_t bit(int signo)
{
    return std::uint64_t{1} << (signo - 1);
}

enum class stream {
    null,   /* /dev/null */
    pipe,   /* a pipe to or from the test */
    pty,    /* the slave side of a pseudo-terminal in raw mode */
    closed, /* the descriptor is not open at exec */
};

enum class identity {
    /* An ordinary user: as root, the child enters a new user namespace
     * without a mapping (euid 65534); otherwise it keeps the caller's. */
    ordinary,
    /* euid 0: as root, unchanged; otherwise a new user namespace that maps
     * 0 to the caller's uid. */
    superuser,
};

struct launch_options {
    std::vector<std::string> arguments{}; /* argv[1] ... */
    std::string program_name = "zmp";  /* argv[0] */
    bool empty_argv = false;            /* execve with argv = {NULL} */
    /* Applied over the test's environment, from which the locale variables,
     * DESKTOP_STARTUP_ID and MORVANE_CALL_LOG are removed first; nullopt
     * unsets. MORVANE_CALL_LOG always names the run's fresh log, and
     * LD_LIBRARY_PATH the stand-in engine's directory. */
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    stream in = stream::null;
    stream out = stream::pipe;
    stream err = stream::pipe;
    bool ignore_sighup = false;
    bool ignore_sigchld = false;
    identity as = identity::ordinary;
    std::string executable{}; /* empty: the zmp under test */
    /* Empty files created in the run's directory (the child's working
     * directory) before the start. */
    std::vector<std::string> files{};
};

struct outcome {
    enum kind_t { exited, killed, timed_out } kind;
    int value; /* exit status or signal number */
    friend bool operator==(const outcome &, const outcome &) = default;
};
inline outcome exited_with(int status)
{
    return {outcome::exited, status};
}
inline outcome killed_by(int signo)
{
    return {outcome::killed, signo};
}
void PrintTo(const outcome &result, std::ostream *os);

struct task_status {
    pid_t tid = 0;
    std::string state; /* "S (sleeping)" ... */
    std::uint64_t pending = 0, shared_pending = 0, blocked = 0, ignored = 0, caught = 0;
};
void PrintTo(const task_status &status, std::ostream *os);

struct process_snapshot {
    task_status main;                  /* /proc/PID/status */
    std::vector<task_status> threads;  /* /proc/PID/task/<tid>/status, main included */
};

/* The process's status now; nullopt once it is gone. */
std::optional<process_snapshot> read_process(pid_t pid);

/* Log lines that are calls, not events or process report lines. */
std::vector<std::string> calls_only(const std::vector<std::string> &lines);

/* A text as the call log writes it. */
std::string c_quoted(std::string_view text);

class zmp_run {
public:
    explicit zmp_run(launch_options options);
    ~zmp_run();
    zmp_run(const zmp_run &) = delete;
    zmp_run &operator=(const zmp_run &) = delete;

    /* Empty when the child was started; otherwise why not. */
    const std::string &start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }
    /* A private directory, the child's working directory, removed at the end. */
    const std::string &directory() const { return directory_; }
    const std::string &log_path() const { return log_path_; }

    bool log_exists() const;
    /* Complete lines of the call log so far. */
    std::vector<std::string> log_lines() const;
    std::vector<std::string> calls() const { return calls_only(log_lines()); }

    std::optional<std::string> wait_for_log_line(const std::regex &pattern,
                                                 std::chrono::milliseconds timeout = default_timeout) const;
    std::optional<std::string> wait_for_log_prefix(std::string_view prefix,
                                                   std::chrono::milliseconds timeout = default_timeout) const;
    std::optional<process_snapshot> wait_for_process(const std::function<bool(const process_snapshot &)> &predicate,
                                                     std::chrono::milliseconds timeout = default_timeout) const;
    /* Reaps the child; on timeout kills it with SIGKILL first. Then collects
     * the rest of its output. */
    outcome wait_for_exit(std::chrono::milliseconds timeout = default_timeout);

    bool send(int signo) const;
    bool write_input(std::string_view text);
    void close_input();

    /* What the child wrote so far; complete once wait_for_exit returned. */
    std::string output() const;   /* stdout when a pipe */
    std::string errors() const;   /* stderr when a pipe */
    std::string terminal() const; /* everything written to the pty */

private:
    void start(launch_options &options);
    void reap_now();
    void finish_readers();

    std::string start_error_;
    std::string directory_;
    std::string log_path_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int input_fd_ = -1; /* pipe write end or pty master */
    bool input_is_pty_ = false;

    mutable std::mutex text_lock_;
    std::string output_, errors_, terminal_;
    std::vector<std::thread> readers_;
};

} // namespace e2e
