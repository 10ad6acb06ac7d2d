/* The command line as users meet it, through the real zmp: option values
 * taken or refused in one line, the help text (options, keys, what may be
 * played, and none of the options only zmp or the tests pass) and the
 * version text. */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace gst_test {
namespace {

// What one run of zmp left behind: how it ended, plus everything it wrote to standard output and
// to standard error.
struct finished {
    outcome result;
    std::string output;
    std::string errors;
};

// Starts zmp with the given arguments and waits for it to exit. If it could not start, only the
// start error is filled in, and the result and output keep their default values.
finished run_to_end(const std::vector<std::string> &arguments)
{
    run zmp({.arguments = arguments});
    finished done;
    if (!zmp.start_error().empty()) {
        done.errors = zmp.start_error();
        return done;
    }
    done.result = zmp.wait_for_exit();
    done.output = zmp.output();
    done.errors = zmp.errors();
    return done;
}

TEST(CommandLine, OptionValuesAreTakenOrRefusedInOneLine)
{
    // Each refusal ends with the same hint for its option, so the rows below only spell out the
    // quoted value.
    const std::string start_hint = " (seconds such as 90 or 1.5, M:SS or H:MM:SS)\n";
    const std::string volume_hint = " (a whole number from 0 to 150)\n";
    struct row {
        std::vector<std::string> arguments;
        int status;
        std::string errors; /* all of standard error */
    };
    // Accepted rows expect status 0 and no error text. Refused rows expect status 1 and exact
    // error text. The table shows that 1:30 and 1:02:03.25 are taken while 1:75 and 1:2:3 are not,
    // and that an empty value is refused rather than read as zero. A value given to a flag, as in
    // --loop=yes, is reported as an unknown option rather than as an invalid value.
    const std::vector<row> rows = {
        {{"--loop"}, 0, ""},
        {{"--repeat"}, 0, ""},
        {{"--random"}, 0, ""},
        {{"--keep-open"}, 0, ""},
        {{"--loop", "--repeat", "--random", "--keep-open", "--play-and-exit"}, 0, ""},
        {{"--volume=0"}, 0, ""},
        {{"--volume=150"}, 0, ""},
        {{"--start=90"}, 0, ""},
        {{"--start=1.5"}, 0, ""},
        {{"--start=1:30"}, 0, ""},
        {{"--start=1:02:03.25"}, 0, ""},
        {{"--volume=151"}, 1, "morvane: invalid value for --volume: '151'" + volume_hint},
        {{"--volume=loud"}, 1, "morvane: invalid value for --volume: 'loud'" + volume_hint},
        {{"--volume=-5"}, 1, "morvane: invalid value for --volume: '-5'" + volume_hint},
        {{"--volume="}, 1, "morvane: invalid value for --volume: ''" + volume_hint},
        {{"--start=soon"}, 1, "morvane: invalid value for --start: 'soon'" + start_hint},
        {{"--start=1:75"}, 1, "morvane: invalid value for --start: '1:75'" + start_hint},
        {{"--start=1:2:3"}, 1, "morvane: invalid value for --start: '1:2:3'" + start_hint},
        {{"--start="}, 1, "morvane: invalid value for --start: ''" + start_hint},
        {{"--loop=yes"}, 1, "morvane: unknown option '--loop=yes'\nmorvane: try --help\n"},
        {{"-x"}, 1, "morvane: unknown option '-x'\nmorvane: try --help\n"},
    };
    for (const row &r : rows) {
        // Joins the arguments, each followed by a space, so that a failing row can be told apart
        // in the trace.
        std::string name;
        for (const std::string &argument : r.arguments)
            name += argument + " ";
        SCOPED_TRACE(name);
        /* --version ends the run as soon as every option has been read,
         * whatever the others ask of playback. */
        std::vector<std::string> arguments = r.arguments;
        arguments.emplace_back("--version");
        finished done = run_to_end(arguments);
        // Printing the errors shows why zmp never exited, for example the start error from
        // run_to_end.
        ASSERT_TRUE(done.result.exited) << done.errors;
        EXPECT_EQ(done.result.status, r.status);
        EXPECT_EQ(done.errors, r.errors);
        // A refused option must stop zmp before --version prints anything. An accepted one must
        // let --version run.
        if (r.status == 0)
            EXPECT_TRUE(done.output.starts_with("zmp ")) << done.output;
        else
            EXPECT_EQ(done.output, "");
    }
}

TEST(CommandLine, HelpListsTheOptionsTheKeysAndWhatCanBePlayed)
{
    // Each entry has to appear exactly once, so the leading and trailing spaces keep an option
    // from matching inside another line or another option's name.
    const std::vector<std::string> listed = {
        "usage: zmp ",
        "  -h, --help ",
        "  --version ",
        "  --default-intf=MODE ",
        "  --play-and-exit ",
        "  --keep-open ",
        "  --loop ",
        "  --repeat ",
        "  --random ",
        "  --volume=0..150 ",
        "  --start=TIME ",
        "  --aout=auto|null ",
        "  --vout=auto|null ",
        "  --audio-sink=DESCRIPTION ",
        "  -- ",
        "folders (played recursively)",
        ".m3u, .m3u8, .pls, .xspf",
        "URIs (file, http, https)",
        "- is standard input",
        "\nkeys:\n",
        "  space ",
        "  n, p ",
        "  left, right ",
        "  down, up ",
        "(also 9, 0)",
        "  m ",
        "  l ",
        "  r ",
        "  i ",
        "  s ",
        "  h, ? ",
        "  q ",
    };
    /* What only zmp itself, or the tests, pass. */
    const std::vector<std::string> hidden = {"--oru-developer-key", "--no-ignore-config", "--media-library",
                                             "--call-log"};
    // Holds the first help output so that -h can be checked against --help word for word.
    std::string help_text;
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        finished done = run_to_end({option});
        ASSERT_TRUE(done.result.exited) << done.errors;
        EXPECT_EQ(done.result.status, 0);
        EXPECT_EQ(done.errors, "");
        for (const std::string &part : listed)
            EXPECT_EQ(count_of(done.output, part), 1u) << part << "\n" << done.output;
        for (const std::string &part : hidden)
            EXPECT_EQ(done.output.find(part), std::string::npos) << part;
        // Every line of the help text has to fit an 80-column terminal.
        std::istringstream in(done.output);
        for (std::string line; std::getline(in, line);)
            EXPECT_LE(line.size(), 80u) << "wider than a terminal: " << line;
        // If the first output were empty, the second would be stored instead of compared. The
        // listed parts make an empty output fail first.
        if (help_text.empty())
            help_text = done.output;
        else
            EXPECT_EQ(done.output, help_text);
    }
}

TEST(CommandLine, VersionNamesZmpTheEngineAndGStreamerEachOnce)
{
    // --version alone has to print exactly three lines: zmp's version, the engine's version with
    // its revision, and the GStreamer version.
    finished done = run_to_end({"--version"});
    ASSERT_TRUE(done.result.exited) << done.errors;
    EXPECT_EQ(done.result.status, 0);
    EXPECT_EQ(done.errors, "");
    std::vector<std::string> lines;
    std::istringstream in(done.output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << done.output;
    // The version macros are string literals, so they join the surrounding text at compile time.
    EXPECT_EQ(lines[0], "zmp " ZMP_VERSION);
    EXPECT_TRUE(lines[1].starts_with("morvane GStreamer engine " MORVANE_GST_VERSION " (revision ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("GStreamer 1.")) << lines[2];
    /* The GStreamer that gst-launch-1.0 runs with is the one zmp loads. */
    std::string launch = find_program("gst-launch-1.0");
    if (!launch.empty()) {
        std::optional<std::string> launch_version = command_output({launch, "--version"});
        ASSERT_TRUE(launch_version.has_value());
        // Newlines on both sides make the GStreamer line match a whole line of gst-launch-1.0's
        // output, not part of a longer one.
        EXPECT_NE(launch_version->find("\n" + lines[2] + "\n"), std::string::npos) << *launch_version;
    }
    // Each version string appears only once, so the engine line does not repeat zmp's version and
    // zmp's line does not repeat the engine's.
    EXPECT_EQ(count_of(done.output, ZMP_VERSION), 1u);
    EXPECT_EQ(count_of(done.output, MORVANE_GST_VERSION), 1u);
}

} // namespace
} // namespace gst_test
