/* zmp under pressure: storms of signals and exit requests, signals at every
 * stage of its life, and bad or extreme input. Each case ends in its sound
 * way, and none hangs or crashes. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "harness.h"
#include "launcher_view.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

long count_lines(const std::vector<std::string> &lines, std::string_view text)
{
    // Counts whole lines equal to the text, not prefixes.
    return std::count(lines.begin(), lines.end(), text);
}

/* A crash or an abort is never a sound end; a timeout is a hang. */
void expect_orderly_exit(const outcome &result, int status)
{
    // Equal only to a normal exit with this status, so a kill, abort or timeout outcome fails the
    // check.
    EXPECT_EQ(result, exited_with(status));
}

struct storm_row {
    const char *name;
    std::vector<int> signals; /* sent round-robin by every sender */
    // Each sender thread sends per_sender signals.
    int senders;
    int per_sender;
    std::vector<std::string> arguments;
};

TEST(Storm, ExactlyOneOrderlyShutdown)
{
    const std::vector<storm_row> rows{
        {"every termination signal from four senders",
         {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}, 4, 150, {"--default-intf=silent"}},
        {"signals that must not end the run, then one that does",
         {SIGPIPE, SIGCHLD}, 3, 200, {"--default-intf=silent"}},
        {"signals together with exit requests from sixteen engine threads",
         {SIGINT, SIGTERM, SIGQUIT, SIGHUP}, 4, 100, {"--default-intf=silent", "--exit-after=0", "--exit-threads=16"}},
        {"exit requests only, from sixty-four engine threads",
         {}, 0, 0, {"--default-intf=silent", "--exit-after=0", "--exit-threads=64"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zmp_run run({.arguments = row.arguments});
        ASSERT_EQ(run.start_error(), "");
        // Waiting for playback means the engine and its signal handling exist before the storm
        // starts.
        ASSERT_TRUE(run.wait_for_log_prefix("libzmp_playlist_play"));

        // Senders spin until all of them exist, so their signals overlap instead of one sender
        // finishing before the next starts.
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < row.senders; ++s)
            senders.emplace_back([&, s] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < row.per_sender; ++i)
                    (void) run.send(row.signals[(s + i) % row.signals.size()]);
            });
        go = true;
        for (auto &sender : senders)
            sender.join();
        // A run ends on its own with --exit-after or with any signal other than SIGPIPE and
        // SIGCHLD. Only the second row has neither, and it is ended by the SIGTERM below.
        bool ends_itself = std::any_of(row.arguments.begin(), row.arguments.end(),
                                       [](const std::string &a) { return a.starts_with("--exit-after"); })
                        || std::any_of(row.signals.begin(), row.signals.end(),
                                       [](int signo) { return signo != SIGPIPE && signo != SIGCHLD; });
        if (!ends_itself) {
            /* The storm of ignored signals changed nothing: still waiting. */
            ASSERT_TRUE(wait_until_waiting(run));
            EXPECT_EQ(count_lines(run.log_lines(), "libzmp_release"), 0);
            (void) run.send(SIGTERM);
        }

        expect_orderly_exit(run.wait_for_exit(), 0);
        auto log = run.log_lines();
        // However many shutdown causes arrived, exactly one release happens, and its released
        // event is the last log line.
        EXPECT_EQ(count_lines(log, "libzmp_release"), 1);
        EXPECT_EQ(count_lines(log, "event released"), 1);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "event released");
    }
}

TEST(SignalsAtEveryStage, NoStageHangsOrCrashes)
{
    struct row {
        const char *name;
        std::vector<std::string> arguments;
        const char *wait_for; /* log prefix that marks the stage; empty: at once */
        std::vector<int> signals;
        int status;
    };
    const std::vector<row> rows{
        {"during creation", {"--default-intf=silent", "--new-delay=1"}, "libzmp_new", {SIGINT, SIGTERM, SIGHUP}, 0},
        {"right after playback started", {"--default-intf=silent"}, "libzmp_playlist_play", {SIGTERM}, 0},
        {"during the release", {"--default-intf=silent", "--exit-after=0", "--release-delay=1"}, "libzmp_release",
         {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGINT}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        zmp_run run({.arguments = r.arguments});
        ASSERT_EQ(run.start_error(), "");
        // Waiting for the stage's log line times the signals to arrive in that stage.
        ASSERT_TRUE(run.wait_for_log_prefix(r.wait_for));
        for (int signo : r.signals)
            (void) run.send(signo);
        expect_orderly_exit(run.wait_for_exit(), r.status);
        // Signals arriving mid-release must not start a second release.
        EXPECT_EQ(count_lines(run.log_lines(), "libzmp_release"), 1);
    }
}

TEST(SignalsAtEveryStage, BeforeTheEngineExistsTheDefaultActionsApply)
{
    /* Before its mask is in place zmp has no say: the signal's default
     * action may end it. Afterwards the run ends in order. Either way: no
     * hang, no other end. */
    for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        zmp_run run({.arguments = {"--default-intf=silent"}});
        ASSERT_EQ(run.start_error(), "");
        (void) run.send(signo);
        outcome result = run.wait_for_exit();
        // When the default action ended the run, the killing signal must be the one sent.
        if (result.kind == outcome::killed) {
            EXPECT_EQ(result.value, signo);
        } else {
            EXPECT_EQ(result, exited_with(0));
            EXPECT_EQ(count_lines(run.log_lines(), "libzmp_release"), 1);
        }
    }
}

TEST(ExtremeInput, ArgumentsNearTheSystemsLimit)
{
    /* Many arguments filling most of what exec accepts, and one argument of
     * the largest size a single argument may have. */
    const long arg_max = sysconf(_SC_ARG_MAX);
    ASSERT_GT(arg_max, 0);
    struct row {
        const char *name;
        std::size_t count;
        std::size_t length;
    };
    // Each argument takes 31 characters plus a NUL (32 bytes) and an 8-byte argv pointer, and the
    // total is kept to half of ARG_MAX. An ARG_MAX of 2097152 gives 26214 arguments. The long
    // argument is 131071 characters plus a NUL, which makes 131072 bytes.
    const std::vector<row> rows{
        {"many arguments", static_cast<std::size_t>(arg_max / 2 / (32 + 8)), 31},
        {"one very long argument", 1, 128 * 1024 - 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> arguments{"--default-intf=silent", "--exit-after=0", "--"};
        for (std::size_t i = 0; i < r.count; ++i) {
            std::string item = "x://" + std::to_string(i) + "/";
            item.resize(r.length, 'a');
            arguments.push_back(item);
        }
        // Standard error goes to the null device, so the engine's output for this many items is
        // not captured.
        zmp_run run({.arguments = arguments, .err = stream::null});
        ASSERT_EQ(run.start_error(), "");
        expect_orderly_exit(run.wait_for_exit(std::chrono::seconds(60)), 0);
        auto calls = run.calls();
        auto created = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string &c) { return c.starts_with("libzmp_new "); });
        ASSERT_NE(created, calls.end());
        // The engine sees the user arguments plus the program-name slot and three added ones, so
        // arguments.size() + 3.
        EXPECT_TRUE(created->starts_with("libzmp_new " + std::to_string(arguments.size() + 3) + " "))
            << created->substr(0, 80);
        // The last and longest-numbered argument must reach the engine intact.
        EXPECT_THAT(*created, HasSubstr(c_quoted(arguments.back())));
    }
}

/* Runs zmp with its standard error opened by perl as the script says. */
launch_options with_standard_error(const char *perl_script, std::vector<std::string> arguments)
{
    // perl runs the script with zmp's path and arguments in @ARGV, and the script's exec then
    // replaces perl with zmp under the prepared standard error.
    std::vector<std::string> wrapped{"-e", perl_script, ZMP_EXECUTABLE};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return {.arguments = wrapped, .program_name = "perl", .err = stream::null, .executable = "/usr/bin/perl"};
}

TEST(ExtremeInput, HostileEnvironmentAndDescriptors)
{
    struct row {
        const char *name;
        launch_options options;
        const char *expected_locale; /* in the process report; empty: not checked */
    };
    // --report-process makes the log carry a "process locale" line.
    const std::vector<std::string> run_briefly{"--default-intf=silent", "--exit-after=0", "--report-process"};
    /* Enough engine messages to overflow any buffer on the way. */
    std::vector<std::string> talkative{"--default-intf=silent", "--item-duration=0", "--play-and-exit"};
    // Each of 2000 missing files yields an engine message, which is far more output than standard
    // error can take here.
    for (int i = 0; i < 2000; ++i)
        talkative.push_back("missing-" + std::to_string(i) + ".ogg");

    std::vector<row> rows;
    // An LC_ALL that cannot be set must leave the process in the "C" locale.
    rows.push_back({"an invalid locale in LC_ALL",
                    {.arguments = run_briefly, .environment = {{"LC_ALL", "xx_NOWHERE.UTF-8"}}}, "\"C\""});
    rows.push_back({"descriptors 0, 1 and 2 closed",
                    {.arguments = run_briefly, .in = stream::closed, .out = stream::closed, .err = stream::closed},
                    ""});
    rows.push_back({"standard error on a full disk",
                    with_standard_error("open STDERR, '>', '/dev/full' or die; exec {$ARGV[0]} @ARGV", talkative), ""});
    // The read end is closed at once, so every write to standard error fails with EPIPE or raises
    // SIGPIPE.
    rows.push_back({"standard error a pipe nobody reads",
                    with_standard_error("pipe(my $r, my $w) or die; close $r; open STDERR, '>&', $w or die; "
                                        "exec {$ARGV[0]} @ARGV",
                                        talkative),
                    ""});
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        zmp_run run(r.options);
        ASSERT_EQ(run.start_error(), "");
        expect_orderly_exit(run.wait_for_exit(std::chrono::seconds(60)), 0);
        auto log = run.log_lines();
        EXPECT_EQ(count_lines(log, "libzmp_release"), 1);
        EXPECT_EQ(count_lines(log, "event released"), 1);
        // An empty expected_locale skips the locale check.
        if (*r.expected_locale != '\0') {
            EXPECT_THAT(log, ::testing::Contains(std::string("process locale ") + r.expected_locale));
        }
    }
}

} // namespace
} // namespace e2e
