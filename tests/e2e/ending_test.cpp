/* How a run ends: the engine's exit request, the termination signals, the
 * signals that must not end it, the shutdown window around the engine's
 * release, a run without standard error, and the console interface. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"
#include "launcher_view.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Joins the arguments, each passed through c_quoted, with single spaces between them; {"a b", "c"}
// gives "a b" and "c" each in double quotes, separated by one space. An empty list gives an empty
// string.
std::string joined_quoted(const std::vector<std::string> &arguments)
{
    std::string text;
    for (const auto &argument : arguments)
        text += (text.empty() ? "" : " ") + c_quoted(argument);
    return text;
}

/* The position of the first line equal to text, or npos. */
std::size_t position(const std::vector<std::string> &lines, std::string_view text)
{
    auto found = std::find(lines.begin(), lines.end(), text);
    // Returns npos for an absent line. npos is larger than any index, so a check like position(a)
    // < position(b) fails when a is absent.
    return found == lines.end() ? std::string::npos : static_cast<std::size_t>(found - lines.begin());
}

/* Every call of a whole run in order, released last. */
void expect_whole_run(const zmp_run &run, const std::vector<std::string> &arguments)
{
    // The log is read once, so the call check and the last-line check below see the same contents.
    auto log = run.log_lines();
    // After normalisation, the calls must match element by element what whole_run_calls gives for
    // this argument count and the quoted argument text.
    EXPECT_THAT(normalised_calls(log), ElementsAreArray(whole_run_calls(arguments.size(), joined_quoted(arguments))));
    // This is an ASSERT because log.back() below must not be reached on an empty vector.
    ASSERT_THAT(log, Not(IsEmpty()));
    EXPECT_EQ(log.back(), "event released");
}

// One case of the table-driven exit-request test.
struct exit_request_row {
    // The label that SCOPED_TRACE attaches to every failure of this row.
    const char *name;
    std::vector<std::string> arguments;
    /* "event exit-requested" lines, one per calling thread: at least one;
     * the others may come too late, once the release has begun. */
    long most_requests;
};

// Each row starts its own run and expects the same whole call sequence, status 0, and at least one
// exit request logged before the release.
TEST(ExitRequest, EngineRequestEndsTheRunWithStatusZero)
{
    const std::vector<exit_request_row> rows{
        {"from an engine thread right after playback started", {"--exit-after=0"}, 1},
        {"from four engine threads at once", {"--exit-after=0", "--exit-threads=4"}, 4},
        {"empty playlist played to its end", {"--play-and-exit"}, 1},
        {"--help: requested within set_exit_handler, before the wait", {"--help"}, 1},
        {"--version: requested within set_exit_handler, before the wait", {"--version"}, 1},
    };
    // A fresh run per row, so the rows share no process, log or directory.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zmp_run run({.arguments = row.arguments});
        // A non-empty start error means the child was never spawned or never reached exec.
        ASSERT_EQ(run.start_error(), "");
        EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
        // On a fatal failure, ASSERT_NO_FATAL_FAILURE returns from the test body, so the remaining
        // rows are skipped too.
        ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, row.arguments));
        auto log = run.log_lines();
        // With four requesting threads the count may lie anywhere from 1 to 4. Any request after
        // the first may land once the release is under way.
        auto requests = std::count(log.begin(), log.end(), "event exit-requested");
        EXPECT_GE(requests, 1);
        EXPECT_LE(requests, row.most_requests);
        // If the request line is absent, position gives npos and this check fails.
        EXPECT_LT(position(log, "event exit-requested"), position(log, "libzmp_release"));
    }
}

TEST(ExitRequest, VersionIsPrintedOnStandardOutput)
{
    zmp_run run({.arguments = {"--version"}});
    ASSERT_EQ(run.start_error(), "");
    EXPECT_EQ(run.wait_for_exit(), exited_with(0));
    // The macros are joined by literal concatenation. The line must match exactly, trailing
    // newline included, and only standard output is compared.
    EXPECT_EQ(run.output(), "morvane stand-in engine " STANDIN_VERSION " (revision " STANDIN_CHANGESET ")\n");
}

TEST(ExitRequest, PlayAndExitGoesThroughTheItemsThenEndsTheRun)
{
    // gone.ogg is never created, so the middle item cannot be opened while the other two can.
    const std::vector<std::string> arguments{"--play-and-exit", "--item-duration=0", "a.ogg", "gone.ogg", "b.ogg"};
    // The named files are created empty in the run's own directory, which the child uses as its
    // working directory.
    zmp_run run({.arguments = arguments, .files = {"a.ogg", "b.ogg"}});
    ASSERT_EQ(run.start_error(), "");
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, arguments));

    auto log = run.log_lines();
    std::vector<std::string> events;
    // Only playback, missing, end and exit events are kept, so the order check ignores every other
    // log line.
    std::copy_if(log.begin(), log.end(), std::back_inserter(events), [](const std::string &line) {
        return line.starts_with("event playing") || line.starts_with("event missing")
            || line == "event playlist-end" || line == "event exit-requested";
    });
    // The missing item keeps its number 2, and playback goes on to item 3.
    EXPECT_THAT(events, ElementsAreArray({
                            R"(event playing 1 "a.ogg")",
                            R"(event missing 2 "gone.ogg")",
                            R"(event playing 3 "b.ogg")",
                            "event playlist-end",
                            "event exit-requested",
                        }));
    // Copied once, because errors() takes the lock and copies the text on each call.
    const std::string errors = run.errors();
    // The total of 3 counts the missing item too, as the 2 in "(1/3)" and "(3/3)" shows.
    EXPECT_THAT(errors, HasSubstr("morvane: playing \"a.ogg\" (1/3)\n"));
    EXPECT_THAT(errors, HasSubstr("morvane: cannot open \"gone.ogg\": No such file or directory\n"));
    EXPECT_THAT(errors, HasSubstr("morvane: playing \"b.ogg\" (3/3)\n"));
    EXPECT_THAT(errors, HasSubstr("morvane: end of playlist\n"));
}

TEST(TerminationSignals, EachEndsTheWaitWithStatusZero)
{
    for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        // sigabbrev_np gives the name without "SIG", for example "INT".
        SCOPED_TRACE(sigabbrev_np(signo));
        zmp_run run({.arguments = {"x.ogg"}});
        ASSERT_EQ(run.start_error(), "");
        // Sending only once the run sleeps in its wait makes the signal end the wait rather than
        // hit startup.
        ASSERT_TRUE(wait_until_waiting(run)) << run.errors();
        ASSERT_TRUE(run.send(signo));
        EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
        ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, {"x.ogg"}));
        // An ending by signal must not pass through the engine's exit request.
        EXPECT_THAT(run.log_lines(), Not(Contains("event exit-requested")));
    }
}

/* Sends signo to a run asleep in its wait and waits until the signal is
 * pending while the main thread still sleeps there: received, not taken. */
void expect_left_pending(zmp_run &run, int signo, bool hangup_ignored)
{
    // The run must already be asleep in its wait, as the callers ensure with wait_until_waiting.
    ASSERT_TRUE(run.send(signo));
    // Polls process snapshots until a single snapshot shows both the pending bit and the main
    // thread still asleep in the wait.
    auto seen = run.wait_for_process([&](const process_snapshot &now) {
        return (now.main.shared_pending & bit(signo)) != 0 && is_asleep_in_wait(now.main, hangup_ignored);
    });
    ASSERT_TRUE(seen) << "SIG" << sigabbrev_np(signo) << " not left pending in the wait";
    // No release has started, so the signal did not begin the ending.
    EXPECT_THAT(run.log_lines(), Not(Contains("libzmp_release")));
}

TEST(SignalsThatDoNotEndTheRun, HangupStartedIgnoredStaysPendingAndInterruptStillEnds)
{
    // The child sets SIGHUP to SIG_IGN before exec, and that disposition survives exec.
    zmp_run run({.arguments = {"x.ogg"}, .ignore_sighup = true});
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(wait_until_waiting(run, true)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_left_pending(run, SIGHUP, true));
    // With the hangup ignored, SIGINT must still end the run normally.
    ASSERT_TRUE(run.send(SIGINT));
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, {"x.ogg"}));
}

TEST(SignalsThatDoNotEndTheRun, BrokenPipeChangesNothing)
{
    zmp_run run({.arguments = {"x.ogg"}});
    ASSERT_EQ(run.start_error(), "");
    // The snapshot taken once the run waits is kept, to read the main thread's ignored mask.
    auto waiting = wait_until_waiting(run);
    ASSERT_TRUE(waiting) << run.errors();
    // SIGPIPE is ignored by the main thread of the waiting run.
    EXPECT_NE(waiting->main.ignored & bit(SIGPIPE), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_left_pending(run, SIGPIPE, false));
    ASSERT_TRUE(run.send(SIGTERM));
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, {"x.ogg"}));
}

/* Starts a run with a slow release, ends its wait with SIGINT and returns
 * once the release has begun; the main thread's state at that moment goes
 * to *during_release. */
void enter_shutdown_window(zmp_run &run, std::optional<process_snapshot> *during_release)
{
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(wait_until_waiting(run)) << run.errors();
    ASSERT_TRUE(run.send(SIGINT));
    // A log line starting with libzmp_release means the release has begun.
    ASSERT_TRUE(run.wait_for_log_prefix("libzmp_release")) << run.errors();
    *during_release = read_process(run.pid());
    // A null snapshot means the process could not be read from /proc at that moment.
    ASSERT_TRUE(*during_release);
}

/* A release that ends when the test opens and closes its gate, a FIFO of
 * its own folder: no clock decides whether the release fits in the
 * shutdown window. */
struct release_gate {
    // The temporary folder. It stays empty when mkdtemp fails.
    std::string folder;
    // The FIFO path. It is cleared when any setup step fails, and the tests check that it is
    // non-empty before use.
    std::string path;
    release_gate()
    {
        // mkdtemp rewrites the X characters in place, so the array must be writable.
        char pattern[] = "/tmp/zmp-gate-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        path = folder + "/gate";
        /* zmp runs as another user. */
        if (chmod(pattern, 0755) != 0 || mkfifo(path.c_str(), 0666) != 0 || chmod(path.c_str(), 0666) != 0)
            path.clear();
    }
    ~release_gate()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // The run's argument that names the FIFO.
    std::string option() const { return "--release-gate=" + path; }
    /* Lets the release end, once it waits at the gate. */
    bool open(const zmp_run &run) const
    {
        // A non-blocking write-only open of a FIFO fails while no reader has it open, so this
        // first waits for the release to report that it waits.
        if (!run.wait_for_log_prefix("event release-waiting"))
            return false;
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Nothing is written: opening the write end and closing it again is the whole signal to
        // the release.
        return fd >= 0 && close(fd) == 0;
    }
};

// For each termination signal sent during the release, the run must still finish its whole call
// sequence with status 0.
TEST(ShutdownWindow, SignalsDuringTheReleaseDoNotCutItShort)
{
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sigabbrev_np(signo));
        // A fresh gate each time, since each run consumes its FIFO.
        release_gate gate;
        ASSERT_NE(gate.path, "");
        const std::vector<std::string> arguments{gate.option()};
        zmp_run run({.arguments = arguments});
        std::optional<process_snapshot> during_release;
        ASSERT_NO_FATAL_FAILURE(enter_shutdown_window(run, &during_release));
        const task_status &main = during_release->main;
        // During the window SIGINT is ignored.
        EXPECT_NE(main.ignored & bit(SIGINT), 0u) << testing::PrintToString(main);
        // During the window SIGALRM has a handler.
        EXPECT_NE(main.caught & bit(SIGALRM), 0u) << testing::PrintToString(main);
        // The blocked mask must equal shutdown_blocked exactly, no more and no less.
        EXPECT_EQ(main.blocked, shutdown_blocked) << testing::PrintToString(main);

        // Waiting for the gate event puts the signal inside the release, not before it.
        ASSERT_TRUE(run.wait_for_log_prefix("event release-waiting"));
        ASSERT_TRUE(run.send(signo));
        // SIGINT is left out of this check: it is ignored during the window, as checked above.
        if (signo != SIGINT) {
            /* Blocked on every thread: it waits, pending, and is never taken. */
            EXPECT_TRUE(run.wait_for_process(
                [signo](const process_snapshot &now) { return (now.main.shared_pending & bit(signo)) != 0; }));
        }
        // Opening the gate lets the release end, and the run then exits normally.
        ASSERT_TRUE(gate.open(run));
        EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
        ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, arguments));
    }
}

// When the release outlasts the window, SIGINT gets its default action back, and a later SIGINT
// kills the run.
TEST(ShutdownWindow, InterruptAfterTheWindowEndsASlowRelease)
{
    release_gate gate;
    ASSERT_NE(gate.path, "");
    /* The gate stays shut: the release outlasts the window. */
    zmp_run run({.arguments = {gate.option()}});
    std::optional<process_snapshot> during_release;
    ASSERT_NO_FATAL_FAILURE(enter_shutdown_window(run, &during_release));
    // At first SIGINT is ignored, as in the other window test.
    EXPECT_NE(during_release->main.ignored & bit(SIGINT), 0u);

    /* The alarm at the end of the window gives SIGINT its default action back. */
    ASSERT_TRUE(run.wait_for_process(
        [](const process_snapshot &now) { return (now.main.ignored & bit(SIGINT)) == 0; }))
        << run.errors();
    // Only sent once the ignore bit has cleared, so the default action applies.
    ASSERT_TRUE(run.send(SIGINT));
    // The end is a signal death, not an exit status.
    EXPECT_EQ(run.wait_for_exit(), killed_by(SIGINT));
    // The release never completed, because the gate was never opened.
    EXPECT_THAT(run.log_lines(), Not(Contains("event released")));
}

TEST(ClosedStandardError, RunsEndsAndKeepsTheLogIntact)
{
    // gone.ogg does not exist, so the engine has a message to report while standard error is
    // closed.
    const std::vector<std::string> arguments{"--report-process", "gone.ogg"};
    // The child starts with descriptor 2 closed.
    zmp_run run({.arguments = arguments, .err = stream::closed});
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(wait_until_waiting(run));
    // Waiting for the missing event makes sure the message for standard error was produced before
    // the run ends.
    ASSERT_TRUE(run.wait_for_log_prefix("event missing 1"));
    ASSERT_TRUE(run.send(SIGTERM));
    EXPECT_EQ(run.wait_for_exit(), exited_with(0));
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, arguments));
    /* Engine messages meant for the missing stderr must not land in the log. */
    for (const auto &line : run.log_lines()) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("libzmp_") || line.starts_with("event ") || line.starts_with("process "));
    }
    // --report-process must still produce its threads line.
    EXPECT_THAT(run.log_lines(), Contains(StartsWith("process threads ")));
}

TEST(Console, CommandsFromAPipeReachTheEngineAndQuitEndsTheRun)
{
    // An item duration of 600 keeps a.ogg playing, so only the next command can advance to item 2.
    const std::vector<std::string> arguments{"--default-intf=console", "--item-duration=600", "a.ogg", "b.ogg"};
    // write_input and close_input act on the pipe that feeds the child's standard input.
    zmp_run run({.arguments = arguments, .in = stream::pipe, .files = {"a.ogg", "b.ogg"}});
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(run.wait_for_log_line(std::regex("^event intf-started default-console$")));
    ASSERT_TRUE(run.wait_for_log_prefix(R"(event playing 1 "a.ogg")"));
    // Two commands in a single write must both reach the engine.
    ASSERT_TRUE(run.write_input("status\nnext\n"));
    ASSERT_TRUE(run.wait_for_log_prefix(R"(event playing 2 "b.ogg")"));
    ASSERT_TRUE(run.write_input("quit\n"));
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, arguments));

    auto log = run.log_lines();
    std::vector<std::string> console;
    // Only console command events are kept, in the order they were logged.
    std::copy_if(log.begin(), log.end(), std::back_inserter(console),
                 [](const std::string &line) { return line.starts_with("event console "); });
    EXPECT_THAT(console, ElementsAreArray({R"(event console "status")", R"(event console "next")",
                                           R"(event console "quit")"}));
    // The exit request must follow the quit command.
    EXPECT_LT(position(log, R"(event console "quit")"), position(log, "event exit-requested"));
    // The status command prints the current item as [index/total] on standard output.
    EXPECT_THAT(run.output(), HasSubstr(R"([1/2] "a.ogg")"));
    // Standard output must not begin with a "> " prompt.
    EXPECT_THAT(run.output(), Not(StartsWith("> ")));
}

TEST(Console, EndOfInputAloneEndsTheRun)
{
    // No items: only the console's reading keeps the run going.
    const std::vector<std::string> arguments{"--default-intf=console"};
    zmp_run run({.arguments = arguments, .in = stream::pipe});
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(wait_until_waiting(run));
    // Closing the only write end gives the child end of file on standard input.
    run.close_input();
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    ASSERT_NO_FATAL_FAILURE(expect_whole_run(run, arguments));
    // End of input ends the run through an exit request, not a signal.
    EXPECT_THAT(run.log_lines(), Contains("event exit-requested"));
    // No command was read, so none may be logged.
    EXPECT_THAT(run.log_lines(), Not(Contains(StartsWith("event console "))));
}

} // namespace
} // namespace e2e
