/* zmp at a terminal as a user meets it: a real interactive shell (bash and
 * dash) on a pseudo-terminal runs zmp as one of its jobs; Ctrl-Z, fg, a
 * start in the background and a resized window are driven through the
 * shell, and the terminal's settings, the process states in /proc and the
 * screen are read back. Also console commands piped in at start. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace gst_test {
namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* The state letter of /proc/PID/stat ('T': stopped), or 0 when gone. */
char process_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '\0' : stat[end + 2];
}

/* The first child of pid, or -1. */
pid_t child_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::istringstream children(read_file(path));
    pid_t child = -1;
    return children >> child ? child : -1;
}

/* An interactive shell leading its own session on a pseudo-terminal, with
 * standard input, output and error on it, as in a terminal emulator. As
 * root it runs as an ordinary user in a user namespace of its own, so that
 * the zmp it starts may run. What the terminal shows is read all along. */
class shell_session {
public:
    shell_session(const std::vector<std::string> &command, const std::vector<std::string> &environment,
                  unsigned short columns)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0
            || ptsname_r(master_, name, sizeof name) != 0) {
            start_error_ = "no pseudo-terminal";
            return;
        }
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        (void) ioctl(master_, TIOCSWINSZ, &size);
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::vector<std::string> arguments = command;
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment;
        std::vector<char *> envp;
        for (std::string &variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        bool user_namespace = geteuid() == 0;
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            (void) sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signo : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT})
                (void) signal(signo, SIG_DFL);
            if (user_namespace && !enter_user_namespace())
                _exit(126);
            (void) setsid();
            if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        (void) close(slave);
        if (pid_ < 0) {
            start_error_ = "fork failed";
            return;
        }
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            start_error_ = "pipe2 failed";
            return;
        }
        reader_ = std::thread([this] { read_screen(); });
    }

    ~shell_session()
    {
        if (pid_ > 0) {
            /* The whole session: the shell and its jobs. */
            (void) kill(-pid_, SIGKILL);
            (void) kill(pid_, SIGKILL);
            (void) waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            (void) write(stop_[1], "", 1);
            reader_.join();
        }
        for (int fd : {master_, stop_[0], stop_[1]})
            if (fd >= 0)
                (void) close(fd);
    }

    shell_session(const shell_session &) = delete;
    shell_session &operator=(const shell_session &) = delete;

    const std::string &start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }

    bool type(const std::string &text) const
    {
        return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string screen() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return screen_;
    }

    /* Whether the terminal reads whole, echoed lines (a shell's mode). */
    std::optional<bool> line_mode() const
    {
        termios mode;
        if (tcgetattr(master_, &mode) != 0)
            return std::nullopt;
        return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
    }

    /* The terminal's foreground process group. */
    pid_t foreground_group() const { return tcgetpgrp(master_); }

    /* Resizes the window; the kernel tells the foreground job (SIGWINCH). */
    bool resize(unsigned short columns) const
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        return ioctl(master_, TIOCSWINSZ, &size) == 0;
    }

private:
    void read_screen()
    {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                break;
            if (fds[0].revents == 0)
                continue;
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            std::lock_guard<std::mutex> hold(lock_);
            screen_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    std::string start_error_;
    int master_ = -1;
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex lock_;
    std::string screen_;
};

/* A folder for the call log that the shell's zmp may write to. */
struct session_files {
    std::string folder = temporary_folder("zmp-gst-terminal-");
    ~session_files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string log() const { return folder + "/call.log"; }
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool logged(const std::string &prefix) const
    {
        auto lines = log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
    }
};

std::vector<std::string> shell_environment(const session_files &files)
{
    return {"PATH=/usr/bin:/bin", "HOME=" + files.folder, "TERM=xterm", "PS1=$ ", "HISTFILE=/dev/null",
            "LANG=C.UTF-8", "MORVANE_CALL_LOG=" + files.log(), "LD_LIBRARY_PATH=" GST_ENGINE_DIRECTORY};
}

/* Each shell without line editing, so that at its prompt the terminal is
 * in the line mode it keeps for its jobs. */
struct shell_row {
    const char *name;
    std::vector<std::string> command;
};

std::vector<shell_row> shells()
{
    std::vector<shell_row> rows;
    if (std::string bash = find_program("bash"); !bash.empty())
        rows.push_back({"bash", {bash, "--norc", "--noprofile", "--noediting", "-i"}});
    if (std::string dash = find_program("dash"); !dash.empty())
        rows.push_back({"dash", {dash, "-i"}});
    return rows;
}

std::string zmp_command(const std::string &item)
{
    return std::string(ZMP_EXECUTABLE) + " --aout=null --vout=null '" + item + "'";
}

bool wait_for(const std::function<bool()> &condition)
{
    auto until = std::chrono::steady_clock::now() + default_timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/* Has the shell run command line, and waits until zmp plays item; zmp
 * is then the shell's child. */
void run_from_shell(const shell_session &terminal, const session_files &session, const std::string &line,
                    const std::string &item, pid_t &zmp)
{
    ASSERT_EQ(terminal.start_error(), "");
    ASSERT_TRUE(wait_for([&] { return terminal.screen().find("$ ") != std::string::npos; })) << terminal.screen();
    ASSERT_TRUE(terminal.type(line + "\r"));
    ASSERT_TRUE(wait_for([&] { return session.logged(playing_line(1, item)); })) << terminal.screen();
    zmp = child_of(terminal.pid());
    ASSERT_GT(zmp, 0);
}

TEST(JobControl, StoppedZmpGivesTheTerminalBackAndTakesItAgainOnFg)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    for (const shell_row &shell : shells()) {
        SCOPED_TRACE(shell.name);
        session_files session;
        shell_session terminal(shell.command, shell_environment(session), 80);
        pid_t zmp = -1;
        ASSERT_NO_FATAL_FAILURE(run_from_shell(terminal, session, zmp_command(files->long_ogg), files->long_ogg, zmp));
        ASSERT_TRUE(wait_for([&] { return terminal.line_mode() == false; }));

        std::size_t prompts = count_of(terminal.screen(), "$ ");
        ASSERT_TRUE(terminal.type("\x1a"));
        EXPECT_TRUE(wait_for([&] { return process_state(zmp) == 'T'; }));
        /* The shell has the terminal and its prompt back, echoing what is
         * typed. zmp gives back line mode before it stops, so line mode
         * alone does not say the shell will read what comes next. */
        EXPECT_TRUE(wait_for([&] {
            return terminal.foreground_group() == terminal.pid() && count_of(terminal.screen(), "$ ") > prompts;
        })) << terminal.screen();
        EXPECT_TRUE(wait_for([&] { return terminal.line_mode() == true; })) << terminal.screen();

        ASSERT_TRUE(terminal.type("fg\r"));
        EXPECT_TRUE(wait_for([&] { return process_state(zmp) != 'T'; }));
        EXPECT_TRUE(wait_for([&] { return terminal.line_mode() == false; })) << terminal.screen();
        /* The keys work again. */
        ASSERT_TRUE(terminal.type(" "));
        EXPECT_TRUE(wait_for([&] { return session.logged("event paused"); })) << terminal.screen();
        ASSERT_TRUE(terminal.type("q"));
        EXPECT_TRUE(wait_for([&] { return session.logged("event released"); })) << terminal.screen();
        EXPECT_TRUE(wait_for([&] { return process_state(zmp) == '\0' || process_state(zmp) == 'Z'; }));
        EXPECT_TRUE(wait_for([&] { return terminal.line_mode() == true; }));
    }
}

TEST(JobControl, ZmpStartedInTheBackgroundPlaysAndTakesTheTerminalOnFg)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    for (const shell_row &shell : shells()) {
        SCOPED_TRACE(shell.name);
        session_files session;
        shell_session terminal(shell.command, shell_environment(session), 80);
        /* It plays rather than stopping at its first touch of the terminal,
         * and leaves the terminal to the shell meanwhile. */
        pid_t zmp = -1;
        ASSERT_NO_FATAL_FAILURE(
            run_from_shell(terminal, session, zmp_command(files->long_ogg) + " &", files->long_ogg, zmp));
        EXPECT_NE(process_state(zmp), 'T');
        EXPECT_EQ(terminal.line_mode(), true);

        ASSERT_TRUE(terminal.type("fg\r"));
        EXPECT_TRUE(wait_for([&] { return terminal.line_mode() == false; })) << terminal.screen();
        ASSERT_TRUE(terminal.type("q"));
        EXPECT_TRUE(wait_for([&] { return session.logged("event released"); })) << terminal.screen();
        EXPECT_TRUE(wait_for([&] { return terminal.line_mode() == true; }));
    }
}

/* The status line redraws (after "\r\x1b[K"), each up to the next return
 * or newline. */
std::vector<std::string> status_lines(const std::string &screen, std::size_t from = 0)
{
    std::vector<std::string> lines;
    const std::string mark = "\r\x1b[K";
    for (std::size_t at = screen.find(mark, from); at != std::string::npos; at = screen.find(mark, at + 1)) {
        std::size_t start = at + mark.size();
        std::size_t end = screen.find_first_of("\r\n", start);
        if (end == std::string::npos)
            break;
        if (screen.compare(start, 1, "[") == 0)
            lines.push_back(screen.substr(start, end - start));
    }
    return lines;
}

TEST(StatusLine, FitsTheTerminalAndFollowsItsWidth)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    session_files session;
    /* A name far wider than the window. */
    const std::string item = session.folder + "/" + std::string(120, 'x') + ".ogg";
    ASSERT_EQ(symlink(files->long_ogg.c_str(), item.c_str()), 0);
    shell_session terminal({find_program("sh"), "-i"}, shell_environment(session), 40);
    ASSERT_EQ(terminal.start_error(), "");
    ASSERT_TRUE(wait_for([&] { return terminal.screen().find("$ ") != std::string::npos; }));
    ASSERT_TRUE(terminal.type(zmp_command(item) + "\r"));
    ASSERT_TRUE(wait_for([&] { return status_lines(terminal.screen()).size() >= 2; })) << terminal.screen();
    for (const std::string &line : status_lines(terminal.screen())) {
        SCOPED_TRACE(line);
        EXPECT_LT(line.size(), 40u);
        EXPECT_NE(line.find(" / "), std::string::npos) << "the times give way to the name";
    }

    std::size_t resized_at = terminal.screen().size();
    ASSERT_TRUE(terminal.resize(70));
    ASSERT_TRUE(wait_for([&] {
        auto lines = status_lines(terminal.screen(), resized_at);
        return std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.size() >= 40; });
    })) << terminal.screen().substr(resized_at);
    for (const std::string &line : status_lines(terminal.screen(), resized_at)) {
        SCOPED_TRACE(line);
        EXPECT_LT(line.size(), 70u);
    }
    ASSERT_TRUE(terminal.type("q"));
    EXPECT_TRUE(wait_for([&] { return session.logged("event released"); }));
}

TEST(Console, CommandsPipedInAtStartActOnThePlaylist)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=console", files->long_ogg, files->wav},
             .in = input::pipe});
    ASSERT_EQ(zmp.start_error(), "");
    /* All of it written before playback can have started. */
    ASSERT_TRUE(zmp.write_input("status\nnext\nstatus\nquit\n"));
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::string output = zmp.output();
    EXPECT_EQ(output.find("playback not started"), std::string::npos) << output;
    /* Items without tags are shown by their file names. */
    EXPECT_NE(output.find("[1/2] \"long.ogg\" "), std::string::npos) << output;
    /* next took it to the second item. */
    EXPECT_NE(output.find("[2/2] \"tone.wav\" "), std::string::npos) << output;
}

/* playbin is left waiting for good when its state is set just as one of
 * its asynchronous changes (an item's preroll, a pause, a seek) commits on
 * a streaming thread. That moment cannot be hit on purpose; what GStreamer
 * logs of each state set on the pipeline shows whether any was set while
 * such a change was under way. Pauses and resumes come in a burst right
 * behind next, so that most arrive while the next item prerolls. */
TEST(Console, PausesAndResumesDuringAPrerollWaitForIt)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    const std::string gst_log = std::filesystem::path(files->directory) / "states.log";
    std::filesystem::remove(gst_log);
    /* GStreamer's log allocates on every line: under the sanitizers, a
     * full stack for each would take a minute. Leaks are looked for in
     * other runs. */
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=console", "--play-and-exit",
                           files->long_ogg, files->ogg},
             .environment = {{"GST_DEBUG", "GST_STATES:5"},
                             {"GST_DEBUG_FILE", gst_log},
                             {"GST_DEBUG_NO_COLOR", "1"},
                             {"LSAN_OPTIONS", std::string(lsan_options) + ":fast_unwind_on_malloc=1"},
                             {"ASAN_OPTIONS", asan_options}},
             .in = input::pipe});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
    std::string burst = "next\n";
    for (int i = 0; i < 2000; ++i)
        burst += "pause\n";
    ASSERT_TRUE(zmp.write_input(burst));
    /* An even number of pauses: the second item plays to its end. */
    outcome result = zmp.wait_for_exit(60s);
    ASSERT_TRUE(result.exited) << "stalled: " << zmp.output();
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = zmp.log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "event resumed"), 1000);
    std::ifstream log(gst_log);
    std::string line;
    int states_set = 0;
    int busy = 0;
    while (std::getline(log, line)) {
        states_set += line.find("<player> set_state to") != std::string::npos;
        busy += line.find("<player> element was busy with async state change") != std::string::npos;
    }
    EXPECT_GT(states_set, 0) << "GStreamer logged no state of the pipeline";
    EXPECT_EQ(busy, 0) << "of " << states_set << " states set on the pipeline";
}

} // namespace
} // namespace gst_test
