/* The child-process harness of the end-to-end tests: spawning, watching,
 * reaping. Everything the child needs is prepared before fork, so that the
 * child only makes system calls until exec. */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The test process's own environment, the base of each child's environment.
extern char **environ;

namespace e2e {

namespace {

// The sleep between polls in wait_for_log_line and wait_for_process.
constexpr auto poll_interval = 2ms;

/* Writing to a child that has gone must fail with EPIPE, not end the test. */
[[maybe_unused]] const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, since
// nothing is extracted.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Dropped from the inherited environment: the call-log variable, the startup id, and every locale
// variable (LANG, LANGUAGE and any LC_ name).
bool is_removed_variable(std::string_view name)
{
    return name == "MORVANE_CALL_LOG" || name == "DESKTOP_STARTUP_ID" || name == "LANG"
        || name == "LANGUAGE" || name.starts_with("LC_");
}

// Builds the environment in layers: the inherited entries without the dropped ones, then
// options.environment, then the call log, then LD_LIBRARY_PATH. For example, {"LANG", "C"} in
// options re-adds a LANG that was dropped above.
std::vector<std::string> child_environment(const launch_options &options, const std::string &log_path)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // An entry without '=' has its whole text taken as its name.
        std::string_view text(*entry);
        if (!is_removed_variable(text.substr(0, text.find('='))))
            result.emplace_back(text);
    }
    // Matching on name plus '=' keeps removal exact: removing LANG leaves LANGUAGE alone.
    auto remove = [&result](const std::string &name) {
        std::erase_if(result, [&name](const std::string &entry) { return entry.starts_with(name + "="); });
    };
    // An option with a value sets the variable; one without a value only unsets it.
    for (const auto &[name, value] : options.environment) {
        remove(name);
        if (value)
            result.push_back(name + "=" + *value);
    }
    // The call log always points to this run's file, even if options.environment set it.
    remove("MORVANE_CALL_LOG");
    result.push_back("MORVANE_CALL_LOG=" + log_path);
    /* zmp may be linked against another engine; the loader searches
     * LD_LIBRARY_PATH before zmp's run path, so the stand-in is the one
     * that answers. */
    remove("LD_LIBRARY_PATH");
    result.push_back("LD_LIBRARY_PATH=" + std::filesystem::path(STANDIN_LIBRARY).parent_path().string());
    return result;
}

// Returns a null-terminated array of pointers into texts. The strings must outlive it and stay
// unmodified. Built before fork, so the child only uses memory that is already there.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (auto &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The /proc signal masks are hexadecimal. Text that is not hex gives 0.
std::uint64_t hex_field(const std::string &value)
{
    return std::strtoull(value.c_str(), nullptr, 16);
}

// Parses the "Key: value" lines of a /proc status file into a task_status. Fields that are not
// read keep their defaults.
std::optional<task_status> read_task(const std::string &path, pid_t tid)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    task_status status;
    status.tid = tid;
    // A file that opens but yields no key lines, as when the thread ended meanwhile, gives
    // nullopt.
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        // The value starts after the spaces and tabs that follow the colon.
        auto start = line.find_first_not_of(" \t", colon + 1);
        std::string value = start == std::string::npos ? "" : line.substr(start);
        any = true;
        if (key == "State")
            status.state = value;
        else if (key == "SigPnd")
            status.pending = hex_field(value);
        else if (key == "ShdPnd")
            status.shared_pending = hex_field(value);
        else if (key == "SigBlk")
            status.blocked = hex_field(value);
        else if (key == "SigIgn")
            status.ignored = hex_field(value);
        else if (key == "SigCgt")
            status.caught = hex_field(value);
    }
    if (!any)
        return std::nullopt;
    return status;
}

// Runs on its own thread: it appends what it reads under the lock until end of file or an error,
// then closes fd.
void read_into(int fd, std::mutex &lock, std::string &text)
{
    std::array<char, 4096> buffer;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) /* end of file, or EIO from a pty whose slave is gone */
            break;
        // The lock is held only for the append, so the accessors copy whole chunks while reading
        // goes on.
        std::lock_guard guard(lock);
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    (void) close(fd);
}

// A pidfd polls readable once its process has exited. A zero timeout makes this a check, not a
// wait.
bool exited_already(int pidfd)
{
    pollfd entry{pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// Gives "?" for a number that has no abbreviation.
const char *signal_name(int signo)
{
    const char *name = sigabbrev_np(signo);
    return name != nullptr ? name : "?";
}

} // namespace

// Lets googletest print an outcome in failure messages.
void PrintTo(const outcome &result, std::ostream *os)
{
    switch (result.kind) {
    case outcome::exited:
        *os << "exited with status " << result.value;
        break;
    case outcome::killed:
        *os << "killed by SIG" << signal_name(result.value);
        break;
    case outcome::timed_out:
        *os << "still running at the timeout";
        break;
    }
}

// Prints the masks as 16 hex digits. snprintf cuts the text at 199 characters if longer, and the
// caught mask is not printed.
void PrintTo(const task_status &status, std::ostream *os)
{
    char text[200];
    std::snprintf(text, sizeof text, "task %d %s SigPnd %016llx ShdPnd %016llx SigBlk %016llx SigIgn %016llx",
                  static_cast<int>(status.tid), status.state.c_str(),
                  static_cast<unsigned long long>(status.pending),
                  static_cast<unsigned long long>(status.shared_pending),
                  static_cast<unsigned long long>(status.blocked),
                  static_cast<unsigned long long>(status.ignored));
    *os << text;
}

// Reads the main thread from /proc/pid/status, then every task directory. The threads list also
// contains the main thread, whose tid equals pid. Returns nullopt if the process or its task
// directory cannot be read.
std::optional<process_snapshot> read_process(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    auto main = read_task(base + "/status", pid);
    if (!main)
        return std::nullopt;
    process_snapshot snapshot{*main, {}};
    DIR *tasks = opendir((base + "/task").c_str());
    if (tasks == nullptr)
        return std::nullopt;
    while (dirent *entry = readdir(tasks)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
        /* A thread may end between the listing and the read. */
        if (auto task = read_task(base + "/task/" + entry->d_name + "/status", tid))
            snapshot.threads.push_back(*task);
    }
    (void) closedir(tasks);
    return snapshot;
}

// Keeps every line that is not an event or process line, in order.
std::vector<std::string> calls_only(const std::vector<std::string> &lines)
{
    std::vector<std::string> result;
    for (const auto &line : lines)
        if (!line.starts_with("event ") && !line.starts_with("process "))
            result.push_back(line);
    return result;
}

// Quotes text the way the call log does: backslash and quote are escaped, newline and tab become
// \n and \t, and any other byte below 0x20 or from 0x7f up becomes \xNN. For example, the two
// bytes of é in UTF-8 become \xc3\xa9.
std::string c_quoted(std::string_view text)
{
    std::string result = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Room for the backslash, the x, two hex digits and the terminating zero.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            result += escape;
        } else {
            result += c;
        }
    }
    return result + "\"";
}

// Starts the child at once. Failures go to start_error rather than being thrown.
zmp_run::zmp_run(launch_options options)
{
    start(options);
}

// Prepares everything before fork: directory, files, argv, environment, descriptors and signal
// actions. The child then runs only system calls until exec and reports any failing stage over a
// close-on-exec pipe.
void zmp_run::start(launch_options &options)
{
    std::string base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/zmp-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        start_error_ = "mkdtemp: " + std::string(strerrordesc_np(errno));
        return;
    }
    // Set only after mkdtemp succeeds, so the destructor removes only a directory this run made.
    directory_ = pattern;
    log_path_ = directory_ + "/call.log";
    // Empty files that the child finds by relative name, since it changes into this directory.
    for (const auto &name : options.files) {
        std::ofstream file(directory_ + "/" + name);
        if (!file) {
            start_error_ = "cannot create " + name;
            return;
        }
    }

    std::string executable = options.executable.empty() ? ZMP_EXECUTABLE : options.executable;
    std::vector<std::string> argument_texts;
    // With empty_argv, argv holds only its terminating null.
    if (!options.empty_argv) {
        argument_texts.push_back(options.program_name);
        argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    }
    std::vector<char *> argv = pointers(argument_texts);
    std::vector<std::string> environment_texts = child_environment(options, log_path_);
    std::vector<char *> envp = pointers(environment_texts);

    /* Descriptors the child gets as 0, 1, 2 (-1: closed); the parent closes
     * them after fork. */
    std::array<int, 3> child_fds{-1, -1, -1};
    // The descriptors meant for the child, which the parent closes after fork or on failure.
    std::vector<int> parent_closes;
    int pty_master = -1;
    int pty_slave = -1;
    // Records the failing step with errno and closes the child's descriptors made so far.
    auto fail = [this, &parent_closes](const char *what) {
        start_error_ = std::string(what) + ": " + strerrordesc_np(errno);
        for (int fd : parent_closes)
            (void) close(fd);
    };
    const std::array<stream, 3> modes{options.in, options.out, options.err};
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
        // One read-write /dev/null descriptor per stream in this mode.
        case stream::null: {
            int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return fail("/dev/null");
            child_fds[target] = fd;
            parent_closes.push_back(fd);
            break;
        }
        case stream::pipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                return fail("pipe2");
            // For standard input the child reads the pipe and the parent keeps the write end for
            // write_input.
            if (target == 0) {
                child_fds[0] = ends[0];
                input_fd_ = ends[1];
            } else {
                // For output streams the child writes and a reader thread, started before fork,
                // collects into output_ or errors_. It reaches end of file only once the parent's
                // copy is closed and the child's copies are gone.
                child_fds[target] = ends[1];
                std::string &text = target == 1 ? output_ : errors_;
                readers_.emplace_back(read_into, ends[0], std::ref(text_lock_), std::ref(text));
            }
            parent_closes.push_back(child_fds[target]);
            break;
        }
        // All pty streams share one terminal pair, and everything written to it goes to terminal_.
        case stream::pty: {
            if (pty_master < 0) {
                pty_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (pty_master < 0 || grantpt(pty_master) != 0 || unlockpt(pty_master) != 0)
                    return fail("posix_openpt");
                std::array<char, 64> name;
                if (ptsname_r(pty_master, name.data(), name.size()) != 0)
                    return fail("ptsname_r");
                pty_slave = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (pty_slave < 0)
                    return fail("pty slave");
                // The slave goes to the child and is closed in the parent after fork.
                parent_closes.push_back(pty_slave);
                /* Raw: the bytes arrive as written, without "\r\n". */
                termios mode;
                if (tcgetattr(pty_slave, &mode) == 0) {
                    cfmakeraw(&mode);
                    (void) tcsetattr(pty_slave, TCSANOW, &mode);
                }
            }
            child_fds[target] = pty_slave;
            if (target == 0) {
                // A separate copy of the master for input, so close_input and the reader thread
                // each close their own descriptor.
                input_fd_ = fcntl(pty_master, F_DUPFD_CLOEXEC, 0);
                input_is_pty_ = true;
            }
            break;
        }
        // child_fds stays -1, so the child closes that descriptor number.
        case stream::closed:
            break;
        }
    }
    // A single reader for the master, started after all three streams are set up.
    if (pty_master >= 0)
        readers_.emplace_back(read_into, pty_master, std::ref(text_lock_), std::ref(terminal_));

    // Run as root with an ordinary identity, the child enters a new user namespace whose uid map
    // is left unwritten. Run as non-root with the other identity, it gets a namespace that maps
    // uid 0 to the caller.
    bool new_user_namespace = false;
    bool map_superuser = false;
    if (options.as == identity::ordinary) {
        new_user_namespace = geteuid() == 0;
    } else if (geteuid() != 0) {
        new_user_namespace = true;
        map_superuser = true;
    }
    // The map format is inside, outside, count: with effective uid 1000 it is "0 1000 1", so uid 0
    // inside is 1000 outside. It is built before fork.
    std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    sigset_t no_signals;
    sigemptyset(&no_signals);

    // Close-on-exec, so a successful execve closes the write end and the parent reads 0 bytes. A
    // failure writes {stage, errno} instead.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        return fail("pipe2");
    // Compared with getppid after PR_SET_PDEATHSIG, to catch a parent that died before it was set.
    const pid_t parent = getpid();
    const char *directory = directory_.c_str();

    pid_ = fork();
    if (pid_ < 0) {
        (void) close(status_pipe[0]);
        (void) close(status_pipe[1]);
        return fail("fork");
    }
    if (pid_ == 0) {
        int report_fd = status_pipe[1];
        // Reports the stage and errno, then exits with 127 without running any exit handlers.
        auto die = [&report_fd](int stage) {
            std::array<int, 2> report{stage, errno};
            ssize_t written = write(report_fd, report.data(), sizeof report);
            (void) written;
            _exit(127);
        };
        (void) sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        // Dispositions set to SIG_IGN survive execve and this process ignores SIGPIPE, so every
        // signal except KILL and STOP, which cannot change, is reset first.
        for (int signo = 1; signo < NSIG; ++signo)
            if (signo != SIGKILL && signo != SIGSTOP)
                (void) sigaction(signo, &default_action, nullptr);
        // Applied after the reset, so these two ignores are the only ones the child starts with.
        if (options.ignore_sighup)
            (void) sigaction(SIGHUP, &ignore_action, nullptr);
        if (options.ignore_sigchld)
            (void) sigaction(SIGCHLD, &ignore_action, nullptr);
        if (new_user_namespace && unshare(CLONE_NEWUSER) != 0)
            die(1);
        if (map_superuser) {
            int map = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
            if (map < 0 || write(map, uid_map.data(), uid_map.size()) != static_cast<ssize_t>(uid_map.size()))
                die(2);
            (void) close(map);
        }
        /* Nothing outlives the test process. */
        (void) prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (chdir(directory) != 0)
            die(3);
        /* Lift every source above 2 first, so that no dup2 overwrites one. */
        report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
        std::array<int, 3> sources = child_fds;
        // For example, if the parent's standard input was closed, /dev/null opened for standard
        // output could be descriptor 0, and dup2 of the input source onto 0 would replace it
        // before it reached 1.
        for (int &fd : sources)
            if (fd >= 0)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        // The copy that dup2 makes lacks close-on-exec, so only 0 to 2 survive exec and the lifted
        // copies close.
        for (int target = 0; target < 3; ++target) {
            if (sources[target] >= 0) {
                if (dup2(sources[target], target) < 0)
                    die(4);
            } else {
                (void) close(target);
            }
        }
        (void) close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // The environment comes only from envp, not from this process's environ.
        execve(executable.c_str(), argv.data(), envp.data());
        die(5);
    }

    (void) close(status_pipe[1]);
    // Closing the child's descriptors here lets the readers see end of file once the child closes
    // its own copies.
    for (int fd : parent_closes)
        (void) close(fd);
    std::array<int, 2> report{};
    ssize_t n;
    // 0 bytes means exec succeeded; more means a stage failed.
    do
        n = read(status_pipe[0], report.data(), sizeof report);
    while (n < 0 && errno == EINTR);
    (void) close(status_pipe[0]);
    if (n > 0) {
        // Stage numbers index this table, and 0 is never sent.
        static constexpr std::array<const char *, 6> stages{
            "", "unshare(CLONE_NEWUSER)", "writing uid_map", "chdir", "dup2", "execve"};
        // The modulo keeps a stray stage number inside the table.
        start_error_ = std::string("child: ") + stages[static_cast<std::size_t>(report[0]) % stages.size()]
                     + ": " + strerrordesc_np(report[1]);
        // The child has already called _exit, so this only reaps it.
        reap_now();
        return;
    }
    // Used to poll for the child's exit without reaping it.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        start_error_ = std::string("pidfd_open: ") + strerrordesc_np(errno);
        (void) kill(pid_, SIGKILL);
        reap_now();
    }
}

// Kills an unreaped child first, so its copies of the pipe ends close and the reader threads can
// end before they are joined.
zmp_run::~zmp_run()
{
    if (pid_ > 0 && !reaped_) {
        (void) kill(pid_, SIGKILL);
        reap_now();
    }
    close_input();
    finish_readers();
    if (pidfd_ >= 0)
        (void) close(pidfd_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

// Retries on EINTR and discards the status.
void zmp_run::reap_now()
{
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void zmp_run::finish_readers()
{
    for (auto &reader : readers_)
        if (reader.joinable())
            reader.join();
}

bool zmp_run::log_exists() const
{
    return access(log_path_.c_str(), F_OK) == 0;
}

// Only lines ended by a newline are returned: "a\nb" gives {"a"}, so a half-written line is not
// seen.
std::vector<std::string> zmp_run::log_lines() const
{
    std::string text = read_file(log_path_);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

std::optional<std::string> zmp_run::wait_for_log_line(const std::regex &pattern,
                                                      std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        /* Read the exit state first: a line written before the exit is
         * then certainly in the file. */
        bool gone = pidfd_ < 0 || exited_already(pidfd_);
        // regex_search is unanchored unless the pattern starts with ^, and the first matching line
        // is returned.
        for (const auto &line : log_lines())
            if (std::regex_search(line, pattern))
                return line;
        // Once the child has exited without a match, there is no point waiting out the timeout.
        if (gone || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
}

// Escapes regex metacharacters so the prefix matches literally. In "event playing 1 \"a.ogg\"" the
// dot becomes \., and the leading ^ anchors the match.
std::optional<std::string> zmp_run::wait_for_log_prefix(std::string_view prefix,
                                                        std::chrono::milliseconds timeout) const
{
    std::string escaped;
    for (char c : prefix) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    return wait_for_log_line(std::regex("^" + escaped), timeout);
}

// An exited but unreaped child can still be listed in /proc, so the pidfd check, taken before the
// snapshot, returns nullopt once it has exited.
std::optional<process_snapshot> zmp_run::wait_for_process(
    const std::function<bool(const process_snapshot &)> &predicate, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool gone = pidfd_ < 0 || exited_already(pidfd_);
        auto snapshot = read_process(pid_);
        if (!snapshot || gone)
            return std::nullopt;
        if (predicate(*snapshot))
            return snapshot;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
}

// Returns timed_out if the child never started, is already reaped, or has no pidfd. On timeout the
// child is killed and reaped, but timed_out is still returned. Afterwards input is closed and the
// readers are joined, so output() is complete.
outcome zmp_run::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || reaped_ || pidfd_ < 0)
        return {outcome::timed_out, 0};
    pollfd entry{pidfd_, POLLIN, 0};
    int ready;
    do
        ready = poll(&entry, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    bool finished = ready == 1;
    if (!finished)
        (void) kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    close_input();
    finish_readers();
    if (!finished)
        return {outcome::timed_out, 0};
    if (WIFSIGNALED(status))
        return killed_by(WTERMSIG(status));
    return exited_with(WEXITSTATUS(status));
}

// False once the child is reaped, so no signal reaches a reused pid.
bool zmp_run::send(int signo) const
{
    return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0;
}

// Loops over partial writes. Returns false on any error, including EPIPE (SIGPIPE is ignored here)
// or a closed input_fd_.
bool zmp_run::write_input(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(input_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Can be called any number of times: after the first call input_fd_ is -1.
void zmp_run::close_input()
{
    if (input_fd_ >= 0)
        (void) close(input_fd_);
    input_fd_ = -1;
}

// Copied under the lock, because a reader thread may still be appending.
std::string zmp_run::output() const
{
    std::lock_guard guard(text_lock_);
    return output_;
}

std::string zmp_run::errors() const
{
    std::lock_guard guard(text_lock_);
    return errors_;
}

std::string zmp_run::terminal() const
{
    std::lock_guard guard(text_lock_);
    return terminal_;
}

} // namespace e2e
