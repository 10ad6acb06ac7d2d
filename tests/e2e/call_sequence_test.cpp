/* What zmp hands the engine and in which order: the call log of whole runs,
 * the banner on a terminal, the refusal to run as the superuser, an empty
 * argument vector, and the engine refusing to start. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "launcher_view.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/* Ends a run that reached its signal wait, and checks it ended well. */
void terminate_normally(zmp_run &run)
{
    // The ASSERTs here end only this helper; a caller that must stop on their failure wraps the
    // call in ASSERT_NO_FATAL_FAILURE, as the banner test does. SIGTERM is sent only once the run
    // waits for signals, so that status 0 shows the run ended through its signal wait.
    ASSERT_TRUE(wait_until_waiting(run)) << run.errors();
    ASSERT_TRUE(run.send(SIGTERM));
    EXPECT_EQ(run.wait_for_exit(), exited_with(0)) << run.errors();
}

// One run's user arguments and what the engine's log must show for them, e.g. {"my song.ogg"}
// appears as "my song.ogg" between double quotes, arguments joined by single spaces.
struct argument_row {
    const char *name;
    std::vector<std::string> arguments;
    /* The user arguments as the engine's log must show them. */
    std::string quoted;
    /* The engine accepts them (otherwise it refuses an unknown option). */
    bool accepted;
};

TEST(CallSequence, UserArgumentsReachTheEngineUnchangedBetweenFixedOptionsAndTheKey)
{
    // The quoted forms match what add_quoted writes: newline, tab, quote and backslash become
    // escapes, and bytes outside printable ASCII become \xHH, byte for byte. Dash-led items are
    // accepted only after "--"; without it the engine refuses them as an unknown option.
    const std::vector<argument_row> rows{
        {"no argument", {}, "", true},
        {"one item", {"song.ogg"}, R"("song.ogg")", true},
        {"spaces and conversions",
         {"my song.ogg", "%s%n%d.ogg", " x  y "},
         R"("my song.ogg" "%s%n%d.ogg" " x  y ")",
         true},
        {"escaped characters",
         {"two\nlines.ogg", "tab\there", "say \"hi\"", "back\\slash"},
         R"("two\nlines.ogg" "tab\there" "say \"hi\"" "back\\slash")",
         true},
        {"bytes that are not UTF-8, and control bytes",
         {"caf\xe9.ogg", "\xff\xfe", "\xc3\xa9t\xc3\xa9.ogg", "\x01\x1f\x7f"},
         R"("caf\xe9.ogg" "\xff\xfe" "\xc3\xa9t\xc3\xa9.ogg" "\x01\x1f\x7f")",
         true},
        {"empty argument and a lone dash", {"", "-"}, R"("" "-")", true},
        {"dash-led items after --",
         {"--", "-dash.ogg", "--version"},
         R"("--" "-dash.ogg" "--version")",
         true},
        {"dash-led item without --", {"-dash.ogg"}, R"("-dash.ogg")", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is a separate zmp process; an empty start error means it was launched.
        zmp_run run({.arguments = row.arguments});
        ASSERT_EQ(run.start_error(), "");
        if (row.accepted) {
            terminate_normally(run);
            // The whole log, normalised, must equal the calls of a complete run for this many
            // arguments, with the quoted text in its creation call.
            EXPECT_THAT(normalised_calls(run.log_lines()),
                        ElementsAreArray(whole_run_calls(row.arguments.size(), row.quoted)));
            auto log = run.log_lines();
            ASSERT_THAT(log, Not(IsEmpty()));
            // libzmp_release logs "event released" after freeing the instance, so it must be the
            // last line of the log.
            EXPECT_EQ(log.back(), "event released");
        } else {
            // A refused option makes libzmp_new fail, so its creation call is the only call logged
            // and the run ends with status 1.
            EXPECT_EQ(run.wait_for_exit(), exited_with(1));
            EXPECT_THAT(run.calls(), ElementsAre(creation_call(row.arguments.size(), row.quoted)));
            EXPECT_THAT(run.errors(), HasSubstr("morvane: unknown option '" + row.arguments[0] + "'\n"));
        }
    }
}

struct banner_row {
    const char *name;
    stream out;
    stream err;
    bool banner;
};

TEST(Banner, OnlyWhenStandardErrorIsATerminal)
{
    const std::string banner = "ZMP media player " STANDIN_VERSION " (revision " STANDIN_CHANGESET ")\n";
    const std::vector<banner_row> rows{
        {"stderr on a terminal", stream::null, stream::pty, true},
        {"stderr on a pipe", stream::null, stream::pipe, false},
        {"stdout on a terminal, stderr on a pipe", stream::pty, stream::pipe, false},
        {"stderr closed", stream::pipe, stream::closed, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zmp_run run({.out = row.out, .err = row.err});
        ASSERT_EQ(run.start_error(), "");
        ASSERT_NO_FATAL_FAILURE(terminate_normally(run));
        // With stderr on a pseudo-terminal the banner lands in the terminal's captured text rather
        // than in errors().
        const std::string written = row.err == stream::pty ? run.terminal() : run.errors();
        auto calls = run.calls();
        ASSERT_THAT(calls, Not(IsEmpty()));
        if (row.banner) {
            EXPECT_TRUE(written.starts_with(banner)) << written;
            // Searching from position 1 checks that the banner is printed once only.
            EXPECT_EQ(written.find(banner, 1), std::string::npos) << written;
            // A banner needs the version and changeset, asked for before the engine is created;
            // without a banner libzmp_new is the first call and neither getter is called.
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(calls[0], "libzmp_get_version");
            EXPECT_EQ(calls[1], "libzmp_get_changeset");
            EXPECT_TRUE(calls[2].starts_with("libzmp_new ")) << calls[2];
        } else {
            EXPECT_THAT(written + run.terminal() + run.output(), Not(HasSubstr("ZMP media player")));
            EXPECT_TRUE(calls[0].starts_with("libzmp_new ")) << calls[0];
            EXPECT_THAT(calls, Not(testing::Contains(testing::StartsWith("libzmp_get_"))));
        }
    }
}

TEST(SuperuserRefusal, ExactTextWithTheProgramNameAndNoEngineCall)
{
    // Names with a path and with a printf conversion show that the name is put into the message as
    // it stands.
    for (const char *program_name : {"zmp", "/usr/local/bin/zmp", "./my %s zmp"}) {
        SCOPED_TRACE(program_name);
        zmp_run run({.program_name = program_name, .out = stream::pipe, .as = identity::superuser});
        ASSERT_EQ(run.start_error(), "");
        EXPECT_EQ(run.wait_for_exit(), exited_with(1));
        EXPECT_EQ(run.errors(), std::string("ZMP is not supposed to be run as root. Sorry.\n"
                                            "If you need to use real-time priorities and/or privileged TCP ports\n"
                                            "you can use ")
                                    + program_name
                                    + "-wrapper (make sure it is Set-UID root and\n"
                                      "cannot be run by non-trusted users first).\n");
        EXPECT_EQ(run.output(), "");
        // An empty call log shows that no engine function ran before the refusal.
        EXPECT_THAT(run.log_lines(), IsEmpty());
    }
}

TEST(EmptyArgumentVector, RefusedWithoutProgramNameOrRunWithTheKernelsEmptyName)
{
    // The probe reports which argument count the kernel gives an exec with an empty argument
    // vector, "0" or "1"; what zmp must do depends on it.
    zmp_run probe({.empty_argv = true, .executable = ARGC_PROBE});
    ASSERT_EQ(probe.start_error(), "");
    ASSERT_EQ(probe.wait_for_exit(), exited_with(0));
    const std::string given = probe.output();
    ASSERT_TRUE(given == "0\n" || given == "1\n") << given;

    zmp_run run({.empty_argv = true});
    ASSERT_EQ(run.start_error(), "");
    if (given == "0\n") {
        SCOPED_TRACE("the kernel passes argc 0");
        EXPECT_EQ(run.wait_for_exit(), exited_with(1));
        EXPECT_EQ(run.errors(), "zmp: started without a program name; refusing to run\n");
        EXPECT_THAT(run.log_lines(), IsEmpty());
    } else {
        SCOPED_TRACE("the kernel passes one empty argument");
        // With one empty argument the run must go as a normal run with no user arguments.
        terminate_normally(run);
        EXPECT_THAT(normalised_calls(run.log_lines()), ElementsAreArray(whole_run_calls(0, "")));
    }
}

TEST(EngineFailures, CreationFailureEndsWithStatusOneAndNoRelease)
{
    // --fail-new makes libzmp_new fail after logging its call, so there is no instance to release.
    zmp_run run({.arguments = {"--fail-new", "a.ogg"}});
    ASSERT_EQ(run.start_error(), "");
    EXPECT_EQ(run.wait_for_exit(), exited_with(1));
    EXPECT_THAT(run.calls(), ElementsAre(creation_call(2, R"("--fail-new" "a.ogg")")));
    EXPECT_THAT(run.log_lines(), Not(testing::Contains("event released")));
    EXPECT_THAT(run.errors(), HasSubstr("morvane: creation failed (--fail-new)\n"));
}

TEST(EngineFailures, DefaultInterfaceFailureReleasesTheEngineThenEndsWithStatusOne)
{
    zmp_run run({.arguments = {"--fail-default-intf"}});
    ASSERT_EQ(run.start_error(), "");
    EXPECT_EQ(run.wait_for_exit(), exited_with(1));
    auto expected = whole_run_calls(1, R"("--fail-default-intf")");
    // When the default interface fails the launcher releases the engine without ever calling
    // libzmp_playlist_play, so that call is dropped from a whole run's calls.
    std::erase(expected, "libzmp_playlist_play -1 0 NULL");
    EXPECT_THAT(normalised_calls(run.log_lines()), ElementsAreArray(expected));
    auto log = run.log_lines();
    ASSERT_THAT(log, Not(IsEmpty()));
    EXPECT_EQ(log.back(), "event released");
    EXPECT_THAT(run.errors(), HasSubstr("morvane: default interface failed (--fail-default-intf)\n"));
}

} // namespace
} // namespace e2e
