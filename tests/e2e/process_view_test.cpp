/* The process the engine is created in, as the engine reports it from
 * inside (--report-process) and as /proc shows it from outside while the
 * run waits; and the engine's calls of the functions zmp guards. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <regex>

#include "harness.h"
#include "launcher_view.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// One start of zmp with --report-process: the environment changes to apply, the two dispositions
// to start with ignored, and lines that must all appear among the engine's reports.
struct environment_row {
    const char *name;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    bool ignore_sighup;
    bool ignore_sigchld;
    std::vector<std::string> reported;
};

TEST(ProcessAtCreation, EnvironmentLocaleSignalsAndFloatingPointAsTheEngineSeesThem)
{
    const std::vector<environment_row> rows{
        {"nothing set beforehand",
         {},
         false,
         false,
         {R"(process env MALLOC_CHECK_ "2")", R"(process env GNOME_DISABLE_CRASH_DIALOG "1")",
          "process env DESKTOP_STARTUP_ID NULL", "process env LC_ALL NULL", "process env LANG NULL",
          R"(process locale "C")", "process disposition SIGHUP default"}},
        {"other values beforehand, hangups and children ignored",
         {{"MALLOC_CHECK_", "0"},
          {"GNOME_DISABLE_CRASH_DIALOG", "0"},
          {"DESKTOP_STARTUP_ID", "launcher-42_TIME0"},
          {"LC_ALL", "C.UTF-8"}},
         true,
         true,
         {R"(process env MALLOC_CHECK_ "2")", R"(process env GNOME_DISABLE_CRASH_DIALOG "1")",
          "process env DESKTOP_STARTUP_ID NULL", R"(process env LC_ALL "C.UTF-8")", "process env LANG NULL",
          R"(process locale "C.UTF-8")", "process disposition SIGHUP ignore"}},
        {"locale from LANG",
         {{"LANG", "C.UTF-8"}},
         false,
         false,
         {"process env LC_ALL NULL", R"(process env LANG "C.UTF-8")", R"(process locale "C.UTF-8")"}},
    };
    // Reports expected in every row: the engine is created while one thread exists, both masks
    // equal launcher_blocked, and of these signals only SIGPIPE is ignored, even in the row that
    // starts with SIGCHLD ignored.
    const std::vector<std::string> always{
        "process threads 1",
        "process sigmask caller 0000000000015007",
        "process sigmask thread 0000000000015007",
        "process disposition SIGPIPE ignore",
        "process disposition SIGCHLD default",
        "process disposition SIGINT default",
        "process disposition SIGTERM default",
        "process disposition SIGQUIT default",
        "process disposition SIGALRM default",
    };
    // Ties the hexadecimal mask in the expected lines to the constant, so a change to either one
    // fails the build.
    static_assert(launcher_blocked == 0x15007);

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zmp_run run({.arguments = {"--report-process"},
                     .environment = row.environment,
                     .ignore_sighup = row.ignore_sighup,
                     .ignore_sigchld = row.ignore_sigchld});
        ASSERT_EQ(run.start_error(), "");
        // The SIGHUP flag must match the row, since a SIGHUP ignored at the start stays blocked
        // and visible in /proc during the wait.
        ASSERT_TRUE(wait_until_waiting(run, row.ignore_sighup)) << run.errors();
        auto log = run.log_lines();
        EXPECT_THAT(log, IsSupersetOf(always));
        // The rows show MALLOC_CHECK_ and GNOME_DISABLE_CRASH_DIALOG forced over earlier values,
        // DESKTOP_STARTUP_ID removed, LC_ALL kept, the locale taken from LC_ALL or LANG when set
        // and "C" otherwise, and an ignored SIGHUP kept ignored.
        EXPECT_THAT(log, IsSupersetOf(row.reported));

        // Exactly two mxcsr lines are expected, one for the caller and one for the thread; each
        // must have bits 0x8000 and 0x0040 set, the SSE control register's flush-to-zero and
        // denormals-are-zero flags.
        static const std::regex mxcsr("^process mxcsr (caller|thread) 0x([0-9a-f]{4})$");
        int seen = 0;
        for (const auto &line : log) {
            std::smatch match;
            if (!std::regex_match(line, match, mxcsr))
                continue;
            ++seen;
            unsigned long value = std::stoul(match[2].str(), nullptr, 16);
            EXPECT_EQ(value & 0x8040, 0x8040u) << line << ": flush-to-zero and denormals-are-zero";
        }
        EXPECT_EQ(seen, 2);

        // A SIGTERM taken by the wait ends the run with status 0, not as killed by the signal.
        ASSERT_TRUE(run.send(SIGTERM));
        EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    }
}

TEST(ProcessWhileWaiting, EveryEngineThreadKeepsTheLaunchersMask)
{
    /* A console thread and a player thread that stays on its first item. */
    zmp_run run({.arguments = {"--default-intf=console", "--item-duration=600", "a.ogg"},
                 .in = stream::pipe,
                 .files = {"a.ogg"}});
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(run.wait_for_log_prefix(R"(event playing 1 "a.ogg")"));
    // At least three threads means the main thread plus the console and player threads; the mask
    // check keeps a snapshot taken before the main thread reaches its wait from passing.
    auto waiting = run.wait_for_process([](const process_snapshot &now) {
        return is_asleep_in_wait(now.main, false) && now.threads.size() >= 3;
    });
    ASSERT_TRUE(waiting) << "no wait with two engine threads; " << run.errors();

    // SIGPIPE must stay ignored, and none of the termination signals the wait takes may be
    // ignored.
    EXPECT_NE(waiting->main.ignored & bit(SIGPIPE), 0u);
    EXPECT_EQ(waiting->main.ignored & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGQUIT)), 0u);
    for (const auto &thread : waiting->threads) {
        // The main thread is skipped: while it sleeps in sigwait its mask shows only
        // asleep_in_wait, not launcher_blocked.
        if (thread.tid == run.pid())
            continue;
        SCOPED_TRACE(testing::PrintToString(thread));
        /* Blocking more would be harmless; unblocking any of these would
         * let the thread take a termination signal meant for the wait. */
        EXPECT_EQ(thread.blocked & launcher_blocked, launcher_blocked);
    }

    /* End of input on the console ends the run through the engine. */
    run.close_input();
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
    EXPECT_THAT(run.log_lines(), Contains("event exit-requested"));
}

bool xlib_loadable()
{
    // The library is opened only to learn whether it can be found, and is closed again at once.
    void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (xlib == nullptr)
        return false;
    (void) dlclose(xlib);
    return true;
}

struct guarded_call_row {
    const char *set;
    outcome ending; /* the run is ended by SIGTERM once the calls are done */
    std::vector<std::string> reported;
};

TEST(GuardedCalls, EngineCallsReachTheDefinitionsZmpExports)
{
    const std::vector<std::string> libc_reports{
        R"(Blocked: call to setenv("ZMP_DEMO", "1", 1))",
        R"(Blocked: call to unsetenv("ZMP_DEMO"))",
        R"(Blocked: call to setlocale(6, "C"))",
        R"(morvane: strerror(2) -> "Error message unavailable (use strerror_r instead of strerror)!")",
        "Warning: call to srand(42)",
    };
    /* Without libX11 in the process the Xlib guards find nothing to hand
     * the call to, and end the process. */
    const guarded_call_row without_xlib{
        "all", killed_by(SIGABRT), {"Cannot resolve symbol XSetErrorHandler: "}};
    // The third row depends on the machine: with libX11 loadable, both X error handler calls are
    // reported and the run lives on; without it, the same set aborts.
    const std::vector<guarded_call_row> rows{
        {"libc", exited_with(0), libc_reports},
        {"nox11", killed_by(SIGABRT), {"Error: call to XSetErrorHandler(", "Cannot resolve symbol XSetErrorHandler: "}},
        xlib_loadable() ? guarded_call_row{"all", exited_with(0),
                                           {"Error: call to XSetErrorHandler(", "Error: call to XSetIOErrorHandler("}}
                        : without_xlib,
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.set);
        zmp_run run({.arguments = {std::string("--call-guards=") + row.set}});
        ASSERT_EQ(run.start_error(), "");
        // Only runs expected to live on wait for the guards to finish and are then ended by
        // SIGTERM; the other rows end by themselves through SIGABRT.
        if (row.ending == exited_with(0)) {
            ASSERT_TRUE(run.wait_for_log_line(std::regex("^event guards-done$"))) << run.errors();
            ASSERT_TRUE(run.send(SIGTERM));
        }
        EXPECT_EQ(run.wait_for_exit(), row.ending) << run.errors();
        const std::string errors = run.errors();
        for (const auto &text : row.reported)
            EXPECT_THAT(errors, HasSubstr(text));
        // An aborted run must have stopped before the guards finished.
        if (row.ending != exited_with(0)) {
            EXPECT_THAT(run.log_lines(), Not(Contains("event guards-done")));
        }
    }
}

} // namespace
} // namespace e2e
