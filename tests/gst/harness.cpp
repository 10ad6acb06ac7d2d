/* The child-process harness of the GStreamer engine's tests, and the test
 * media. Everything the child needs is prepared before fork, so that the
 * child only makes system calls until exec. */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// The test process's own environment, copied as the base for each child.
extern char **environ;

namespace gst_test {

namespace {

// How often a waiting loop checks the child again.
constexpr auto poll_interval = 5ms;

// Ignoring SIGPIPE at start-up makes a write to a child that closed its input fail with EPIPE in
// write_input instead of ending the test process. spawn puts back the default in the child.
[[maybe_unused]] const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only lines ending in a newline are returned, so a log line still being written is not seen
// half-done. For example, "a\nb" gives {"a"}.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The changes are applied in order. Each one first removes every entry starting with "name=", so
// "PATH" leaves "PATHX" alone and a later change of the same name wins. A value of nullopt only
// removes.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>> &changes)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry)
        result.emplace_back(*entry);
    for (const auto &change : changes) {
        // clang 14 cannot capture a structured binding.
        const std::string &name = change.first;
        const std::optional<std::string> &value = change.second;
        std::erase_if(result, [&name](const std::string &entry) { return entry.starts_with(name + "="); });
        if (value)
            result.push_back(name + "=" + *value);
    }
    return result;
}

// The pointers point into the strings' own buffers, so texts must outlive the result unchanged.
// The trailing null is the terminator execve requires.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (auto &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

// Returns an empty string when the folder cannot be made. Callers take emptiness as the failure.
std::string temporary_folder(const char *prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    /* An ordinary user's zmp (as root: uid 65534 in its namespace) writes
     * its log here. */
    (void) chmod(pattern.c_str(), 0777);
    return pattern;
}

namespace {

// One write only: a short write counts as a failure.
bool write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto length = static_cast<ssize_t>(std::strlen(text));
    bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    (void) close(fd);
    return written;
}


} // namespace

/* The ids are mapped (to an ordinary 1000 inside) rather than left
 * unmapped: the kernel refuses to pass unmapped credentials over a socket,
 * which a D-Bus client does when it connects. */
bool enter_user_namespace()
{
    // The kernel requires setgroups to be set to "deny" before an unprivileged process writes
    // gid_map, so the order of these writes matters. The chain stops at the first failure.
    return unshare(CLONE_NEWUSER) == 0 && write_text("/proc/self/setgroups", "deny")
        && write_text("/proc/self/uid_map", "1000 0 1") && write_text("/proc/self/gid_map", "1000 0 1");
}

namespace {

/* Runs argv with the environment, optionally in a new user namespace, with
 * stdin from in_fd (or /dev/null), stdout and stderr to files; returns the
 * pid or -1 with the reason in error. */
pid_t spawn(std::vector<std::string> arguments, std::vector<std::string> environment, bool user_namespace,
            int in_fd, const std::string &out_path, const std::string &err_path, const std::string &directory,
            std::string &error)
{
    // argv and envp are built before fork and point into the parameters, which stay alive in this
    // frame.
    std::vector<char *> argv = pointers(arguments);
    std::vector<char *> envp = pointers(environment);
    // Every descriptor is opened close-on-exec. dup2 clears that flag on the copies, so only
    // descriptors 0, 1 and 2 reach the new program.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // /dev/null is opened only when the caller supplies no input descriptor.
    int null_in = in_fd < 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (out < 0 || err < 0) {
        error = "cannot create the output files: " + std::string(strerrordesc_np(errno));
        return -1;
    }
    int source_in = in_fd >= 0 ? in_fd : null_in;
    // The parent's pid is read before fork, so the child can tell whether it was orphaned before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    sigset_t no_signals;
    sigemptyset(&no_signals);
    pid_t pid = fork();
    // The child clears the signal mask it inherited and restores SIGPIPE. Exit status 126 marks a
    // failure to enter the namespace, and 127 any other failure before exec.
    if (pid == 0) {
        (void) sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        (void) signal(SIGPIPE, SIG_DFL);
        if (user_namespace && !enter_user_namespace())
            _exit(126);
        (void) prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent already died between fork and prctl, the death signal will never come, so
        // the child exits instead of running on.
        if (getppid() != parent)
            _exit(127);
        if (!directory.empty() && chdir(directory.c_str()) != 0)
            _exit(127);
        /* A pty becomes the controlling terminal: a session of its own. */
        (void) setsid();
        // The child's standard descriptors become the input, the output file and the error file.
        if (dup2(source_in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // TIOCSCTTY succeeds only for a session leader with no terminal, which setsid just made
        // the child.
        if (isatty(0) == 1)
            (void) ioctl(0, TIOCSCTTY, 0);
        // execve does no PATH search, so argv[0] must be a path, such as one from find_program.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    (void) close(out);
    (void) close(err);
    // The parent keeps none of the child's ends. A caller's in_fd is left for the caller to close.
    if (null_in >= 0)
        (void) close(null_in);
    if (pid < 0)
        error = "fork: " + std::string(strerrordesc_np(errno));
    return pid;
}

} // namespace

// Returns an empty string on success, otherwise the reason. pipeline.back() is the last argument,
// the location= of the file being made. Each pipeline gets up to 120 s.
std::string make_with_gst_launch(const std::vector<std::vector<std::string>> &pipelines)
{
    std::string launch = find_program("gst-launch-1.0");
    if (launch.empty())
        return "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
    for (const auto &pipeline : pipelines) {
        std::vector<std::string> command{launch, "-q"};
        command.insert(command.end(), pipeline.begin(), pipeline.end());
        if (!command_output(command, {}, 120s))
            return "gst-launch-1.0 could not make " + pipeline.back();
    }
    return {};
}

namespace {

// The static object keeps the returned pointer valid for the whole process. The long file has 1292
// buffers: 1292 × 1024 / 44100 ≈ 30 s.
const media_files *make_media(std::string &reason)
{
    static media_files files;
    files.directory = temporary_folder("zmp-gst-media-");
    if (files.directory.empty()) {
        reason = "cannot make a folder for the media";
        return nullptr;
    }
    files.ogg = files.directory + "/tone.ogg";
    files.wav = files.directory + "/tone.wav";
    files.mkv = files.directory + "/picture.mkv";
    files.text = files.directory + "/notes.txt";
    files.long_ogg = files.directory + "/long.ogg";
    /* 86 buffers of 1024 samples at 44.1 kHz: 2 s. */
    const std::vector<std::vector<std::string>> pipelines = {
        {"audiotestsrc", "num-buffers=86", "!", "audioconvert", "!", "vorbisenc", "!", "oggmux", "!",
         "filesink", "location=" + files.ogg},
        {"audiotestsrc", "num-buffers=86", "freq=660", "!", "audioconvert", "!", "wavenc", "!", "filesink",
         "location=" + files.wav},
        {"matroskamux", "name=mux", "!", "filesink", "location=" + files.mkv, "videotestsrc", "num-buffers=50",
         "!", "video/x-raw,width=160,height=120,framerate=25/1", "!", "vp8enc", "!", "mux.", "audiotestsrc",
         "num-buffers=86", "!", "audioconvert", "!", "vorbisenc", "!", "mux."},
        {"audiotestsrc", "num-buffers=1292", "!", "audioconvert", "!", "vorbisenc", "!", "oggmux", "!",
         "filesink", "location=" + files.long_ogg},
    };
    // Stops at the first pipeline that fails, leaving the reason for media() to report.
    reason = make_with_gst_launch(pipelines);
    if (!reason.empty())
        return nullptr;
    // A file that is not media, for the tests that need one.
    std::ofstream(files.text) << "These are notes, not sound.\n";
    return &files;
}

// The destructor of the global object removes the media folder at process exit. It does so only if
// media were made.
struct media_cleanup {
    ~media_cleanup()
    {
        if (!directory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }
    std::string directory;
};
media_cleanup cleanup;

} // namespace

// call_once builds the media once per process, even across threads. Every later call gets the same
// pointer, or null and the same reason.
const media_files *media(std::string *reason)
{
    static std::once_flag once;
    static const media_files *files = nullptr;
    static std::string why;
    std::call_once(once, [] {
        files = make_media(why);
        if (files != nullptr)
            cleanup.directory = files->directory;
    });
    if (files == nullptr && reason != nullptr)
        *reason = why;
    return files;
}

// Tries each PATH entry in order and returns the first executable match. If PATH is unset,
// /usr/bin:/bin is searched. An empty result means not found.
std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = directories.find(':', start);
        std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

namespace {

// @SOCKET@ is replaced with the socket's path before the configuration is written.
constexpr char bus_configuration[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

// 8 is the length of "@SOCKET@". The address is the first line printed by --print-address and
// stays empty on failure. The run is returned either way, so the caller owns the daemon's
// lifetime.
std::unique_ptr<run> start_private_bus(const std::string &folder, const std::string &name, std::string &address)
{
    address.clear();
    std::string config = bus_configuration;
    config.replace(config.find("@SOCKET@"), 8, folder + "/" + name);
    std::ofstream(folder + "/" + name + ".conf") << config;
    auto daemon = std::make_unique<run>(launch_options{
        .arguments = {"--config-file=" + folder + "/" + name + ".conf", "--nofork", "--print-address"},
        .executable = find_program("dbus-daemon"),
        .plain = true});
    if (daemon->start_error().empty() && daemon->wait_for_output_text("\n"))
        address = daemon->output().substr(0, daemon->output().find('\n'));
    return daemon;
}

// Descriptor 1 is the run's output file, so the display number appears there. For example, an
// output of "99\n" gives ":99".
std::unique_ptr<run> start_x_server(const std::vector<std::string> &arguments, std::string &display)
{
    display.clear();
    /* With -displayfd the server takes the first display whose sockets
     * and lock it can all have, and writes its number once it listens. */
    std::vector<std::string> all{"-displayfd", "1", "-nolisten", "tcp"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto server = std::make_unique<run>(
        launch_options{.arguments = std::move(all), .executable = find_program("Xvfb"), .plain = true});
    if (server->start_error().empty() && server->wait_for_output_text("\n"))
        display = ":" + server->output().substr(0, server->output().find('\n'));
    return server;
}

// An empty wrapper, under the sanitizers or without valgrind, means the run is not wrapped. A
// found leak or error makes the exit status 99.
std::vector<std::string> valgrind_wrapper(const std::vector<std::string> &extra)
{
#ifdef ZMP_SANITIZED
    return {};
#endif
    std::string valgrind = find_program("valgrind");
    if (valgrind.empty())
        return {};
    /* libc's freeres at exit unloads what was loaded with dlopen (the
     * engine's modules, GStreamer's plugins and what they link): the
     * blocks those libraries' own static data keep would then count as
     * lost. The leak check runs with them still loaded, as in a real run. */
    std::vector<std::string> wrapper{valgrind, "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                                     "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                                     "--run-libc-freeres=no", "--num-callers=30",
                                     "--suppressions=" GST_TEST_SOURCE_DIR "/valgrind.supp"};
    wrapper.insert(wrapper.end(), extra.begin(), extra.end());
    return wrapper;
}

// Failures are stored in start_error_ instead of thrown. An early return leaves pid_ unset.
run::run(launch_options options)
{
    directory_ = temporary_folder("zmp-gst-run-");
    if (directory_.empty()) {
        start_error_ = "cannot make the run's folder";
        return;
    }
    // The command line is the wrapper, then the program (zmp unless another is named), then the
    // options.
    std::vector<std::string> arguments = options.wrapper;
    arguments.push_back(options.executable.empty() ? ZMP_EXECUTABLE : options.executable);
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    /* First, so that a test's own values win. */
    std::vector<std::pair<std::string, std::optional<std::string>>> defaults = {
        {"MORVANE_CALL_LOG", directory_ + "/call.log"}};
    if (options.executable.empty()) {
        defaults.emplace_back("LD_LIBRARY_PATH", GST_ENGINE_DIRECTORY);
        /* Under the sanitizers: full stacks, so that the suppressions can
         * tell a library's start-up from the engine's work. */
        defaults.emplace_back("LSAN_OPTIONS", lsan_options);
    }
    // environment_with applies the changes in order, so prepended defaults are overridden by the
    // test's own entries.
    options.environment.insert(options.environment.begin(), defaults.begin(), defaults.end());

    // With a pipe, the child reads one end and the test keeps the write end in input_fd_.
    int child_in = -1;
    if (options.in == input::pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            start_error_ = "pipe2 failed";
            return;
        }
        child_in = ends[0];
        input_fd_ = ends[1];
    } else if (options.in == input::pty) {
        // O_NOCTTY keeps the test process from taking the terminal. The child's end is opened by
        // name, and the child later takes it as its controlling terminal.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0
            || ptsname_r(master, name, sizeof name) != 0) {
            start_error_ = "no pseudo-terminal";
            return;
        }
        child_in = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        input_fd_ = master;
    }
    // Only a root run that is not plain enters a user namespace, so zmp runs as an ordinary user
    // id.
    bool user_namespace = !options.plain && geteuid() == 0;
    pid_ = spawn(arguments, environment_with(options.environment), user_namespace, child_in,
                 directory_ + "/out.txt", directory_ + "/err.txt",
                 options.working_directory.empty() ? directory_ : options.working_directory, start_error_);
    // The parent closes the child's end, so closing input_fd_ gives the child end of file.
    if (child_in >= 0)
        (void) close(child_in);
}

// A child not yet reaped is killed and reaped, so no process or zombie outlives the run.
run::~run()
{
    if (pid_ > 0 && !reaped_) {
        (void) kill(pid_, SIGKILL);
        (void) waitpid(pid_, nullptr, 0);
    }
    close_input();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::vector<std::string> run::log_lines() const
{
    return lines_of(read_file(directory_ + "/call.log"));
}

std::string run::output() const
{
    return read_file(directory_ + "/out.txt");
}

std::string run::errors() const
{
    return read_file(directory_ + "/err.txt");
}

// WNOWAIT checks for an exit without reaping, so wait_for_exit can still collect the status. A
// si_pid of 0 means no state change yet.
bool run::running() const
{
    if (pid_ <= 0 || reaped_)
        return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The condition is checked at least once, even with a zero timeout. The loop ends early once the
// child is gone.
bool run::wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        /* Whether it ended is read first: what it wrote before is then
         * certainly there. */
        bool gone = !running();
        if (condition())
            return true;
        if (gone || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

// Matches whole, complete log lines only, never parts of them.
bool run::wait_for_log(const std::string &line, std::chrono::milliseconds timeout) const
{
    return wait_until(
        [this, &line] {
            for (const auto &entry : log_lines())
                if (entry == line)
                    return true;
            return false;
        },
        timeout);
}

bool run::wait_for_error_text(const std::string &text, std::chrono::milliseconds timeout) const
{
    return wait_until([this, &text] { return errors().find(text) != std::string::npos; }, timeout);
}

bool run::wait_for_output_text(const std::string &text, std::chrono::milliseconds timeout) const
{
    return wait_until([this, &text] { return output().find(text) != std::string::npos; }, timeout);
}

// Waits for the full timeout unless the child ends first. After a timeout the child is killed and
// reaped, and only timed_out is reported. Otherwise status holds the exit code, or the signal
// number when the child was killed.
outcome run::wait_for_exit(std::chrono::milliseconds timeout)
{
    outcome result;
    if (pid_ <= 0 || reaped_)
        return result;
    (void) wait_until([] { return false; }, timeout);
    int status = 0;
    if (running()) {
        result.timed_out = true;
        (void) kill(pid_, SIGKILL);
    }
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    close_input();
    if (result.timed_out)
        return result;
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

bool run::send(int signo) const
{
    // Refused after reaping, so a reused pid is never signalled.
    return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0;
}

// Loops over short writes and retries on EINTR. It returns false when no input was set up (fd -1)
// or the child closed its end.
bool run::write_input(const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(input_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Safe to call repeatedly: the descriptor is forgotten once closed.
void run::close_input()
{
    if (input_fd_ >= 0)
        (void) close(input_fd_);
    input_fd_ = -1;
}

// Counts non-overlapping matches. For example, "aaaa" holds "aa" twice.
std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// For example, playing_line(2, "x") gives: event playing 2 "x".
std::string playing_line(int index, const std::string &text)
{
    return "event playing " + std::to_string(index) + " \"" + text + "\"";
}

// Returns the output only for an exit status of 0. An empty command, a folder or spawn failure, a
// timeout, a non-zero exit or a signal all give nullopt. The pairs add or replace variables, stdin
// is /dev/null, and the command runs in the current directory.
std::optional<std::string> command_output(const std::vector<std::string> &command,
                                          const std::vector<std::pair<std::string, std::string>> &environment,
                                          std::chrono::milliseconds timeout)
{
    if (command.empty() || command[0].empty())
        return std::nullopt;
    std::string directory = temporary_folder("zmp-gst-command-");
    if (directory.empty())
        return std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (const auto &[name, value] : environment)
        changes.emplace_back(name, value);
    std::string error;
    pid_t pid = spawn(command, environment_with(changes), false, -1, directory + "/out.txt", directory + "/err.txt",
                      {}, error);
    std::optional<std::string> result;
    if (pid > 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(poll_interval);
        if (done == 0) {
            (void) kill(pid, SIGKILL);
            (void) waitpid(pid, &status, 0);
        } else if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            result = read_file(directory + "/out.txt");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return result;
}

} // namespace gst_test
