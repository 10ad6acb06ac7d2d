/* End-to-end runs of zmp with the GStreamer engine playing real files into
 * null outputs: a playlist through to its end, what cannot be played
 * skipped, the console, the ways a run ends, the option list. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace gst_test {
namespace {

// Prepended to a run's own arguments so that each run plays into outputs that need no sound device
// or display.
const std::vector<std::string> null_outputs = {"--aout=null", "--vout=null"};

// Takes the vector by value and inserts at the front of that copy. For example,
// {"--play-and-exit", a} becomes {"--aout=null", "--vout=null", "--play-and-exit", a}.
std::vector<std::string> with_null_outputs(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), null_outputs.begin(), null_outputs.end());
    return arguments;
}

/* The events of the log, in order, that start with one of the prefixes. */
std::vector<std::string> events(const std::vector<std::string> &lines, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> result;
    // The outer loop walks the lines, so the result keeps the log's order. A line that starts with
    // more than one of the prefixes is pushed once for each match.
    for (const auto &line : lines)
        for (const auto &prefix : prefixes)
            if (line.starts_with(prefix))
                result.push_back(line);
    return result;
}

TEST(Playback, PlaysThePlaylistInOrderAndEndsTheRun)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    /* Audio, then video with audio, then audio again: the changes of
     * stream types between items. */
    run zmp({.arguments = with_null_outputs({"--play-and-exit", files->ogg, files->mkv, files->wav})});
    ASSERT_EQ(zmp.start_error(), "");
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp.errors();
    EXPECT_EQ(result.status, 0) << zmp.errors();
    // The filter also keeps cannot-play and missing lines, so any such line would appear in the
    // result and break the equality. The expected list has items numbered 1 to 3 in argument
    // order, then the end of the run.
    EXPECT_EQ(events(zmp.log_lines(), {"event playing", "event playlist-end", "event exit-requested",
                                       "event released", "event cannot-play", "event missing"}),
              (std::vector<std::string>{playing_line(1, files->ogg), playing_line(2, files->mkv),
                                        playing_line(3, files->wav), "event playlist-end",
                                        "event exit-requested", "event released"}));
    // Counted in standard error: the end-of-playlist message must appear exactly once.
    EXPECT_EQ(count_of(zmp.errors(), "morvane: end of playlist\n"), 1u);
}

TEST(Playback, ReportsAndSkipsWhatCannotBePlayed)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    // This path is never created, which gives the "No such file or directory" reason.
    const std::string missing = files->directory + "/not-there.ogg";
    /* The discard port of this machine: nothing listens there. */
    const std::string unreachable = "http://127.0.0.1:9/stream.ogg";
    // create_directories also succeeds when the folder is left from an earlier run. No media is
    // ever placed in it.
    const std::string empty_folder = files->directory + "/nothing-to-play";
    std::filesystem::create_directories(empty_folder);
    // Each row gives the items after --play-and-exit, the one item expected to be rejected, the
    // text expected after it in the message, and the items expected to play, in order.
    struct row {
        const char *name;
        std::vector<std::string> playlist;
        std::string bad_item;
        std::string reason;
        std::vector<std::string> played;
    };
    const std::vector<row> rows = {
        {"missing first", {missing, files->ogg}, missing, "No such file or directory", {files->ogg}},
        {"missing between", {files->ogg, missing, files->wav}, missing, "No such file or directory",
         {files->ogg, files->wav}},
        {"text first", {files->text, files->wav}, files->text, "not a media file", {files->wav}},
        {"text between", {files->ogg, files->text, files->wav}, files->text, "not a media file",
         {files->ogg, files->wav}},
        {"text last", {files->wav, files->text}, files->text, "not a media file", {files->wav}},
        {"folder with no media", {empty_folder, files->ogg}, empty_folder, "the folder has no media files",
         {files->ogg}},
        /* GStreamer 1.22's HTTP source words a refused connection either
         * as a failed connection or as a failed stream, by the timing of
         * its session thread: any one line naming the item will do. */
        {"unreachable between", {files->ogg, unreachable, files->wav}, unreachable, "",
         {files->ogg, files->wav}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // --play-and-exit comes first so that the run ends after the last item and wait_for_exit
        // can return.
        std::vector<std::string> arguments{"--play-and-exit"};
        arguments.insert(arguments.end(), r.playlist.begin(), r.playlist.end());
        run zmp({.arguments = with_null_outputs(arguments)});
        ASSERT_EQ(zmp.start_error(), "");
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0);
        std::string errors = zmp.errors();
        // With an empty reason, as in the unreachable row, the expected text stops at ": " after
        // the item, so any wording of the failure matches.
        EXPECT_EQ(count_of(errors, "morvane: cannot play " + r.bad_item + ": " + r.reason), 1u) << errors;
        // Counting the bare prefix as well checks that no other item was rejected.
        EXPECT_EQ(count_of(errors, "morvane: cannot play "), 1u) << errors;
        std::vector<std::string> played;
        for (const auto &line : events(zmp.log_lines(), {"event playing "}))
            played.push_back(line.substr(line.find('"') + 1, line.size() - line.find('"') - 2));
        EXPECT_EQ(played, r.played);
        // There must be exactly one playlist end, whether the bad item is first, between or last.
        EXPECT_EQ(events(zmp.log_lines(), {"event playlist-end"}).size(), 1u);
    }
}

TEST(Playback, TakesUrisAndRelativePaths)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    /* Runs start in a folder beside the media's. */
    const std::string media_folder = files->directory.substr(files->directory.rfind('/') + 1);
    // The playing lines are compared with the items exactly as given, so the URI and the relative
    // path must be logged unchanged.
    const std::vector<std::string> items = {"file://" + files->ogg, "../" + media_folder + "/tone.wav"};
    run zmp({.arguments = with_null_outputs({"--play-and-exit", items[0], items[1]})});
    ASSERT_EQ(zmp.start_error(), "");
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(events(zmp.log_lines(), {"event playing "}),
              (std::vector<std::string>{playing_line(1, items[0]), playing_line(2, items[1])}))
        << zmp.errors();
}

TEST(Playback, InterruptDuringPlaybackEndsTheRunCleanly)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    // Each signal gets its own process, and both must end the run with status 0 and the same final
    // log.
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(signo));
        run zmp({.arguments = with_null_outputs({files->long_ogg})});
        ASSERT_EQ(zmp.start_error(), "");
        // Waiting for the first playing line makes the signal arrive during playback, not during
        // start-up.
        ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
        ASSERT_TRUE(zmp.send(signo));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> lines = zmp.log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "event released");
        // libzmp_release must be logged exactly once, so the signal leads to a single release.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "libzmp_release"), 1);
    }
}

/* A pipeline that never stops (playbin can deadlock while stopping) does
 * not hold the end of the run: release gives it up after a while, says
 * so, and the process ends. */
TEST(Playback, APipelineThatNeverStopsDoesNotHoldTheEnd)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    /* The sanitizer's runtime is not the first library then. */
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Appended after any options already set, so those are kept.
    std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    // The preloaded library makes setting the pipeline named "player" to NULL block forever. Only
    // the time limit in release can then end the run.
    run zmp({.arguments = with_null_outputs({files->long_ogg}),
             .environment = {{"LD_PRELOAD", STUCK_STOP_LIBRARY}, {"ASAN_OPTIONS", asan_options}}});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
    ASSERT_TRUE(zmp.send(SIGTERM));
    // 30 s leaves ample room over the 5 s that the expected message gives for release.
    outcome result = zmp.wait_for_exit(30s);
    ASSERT_TRUE(result.exited) << zmp.errors();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(zmp.wait_for_error_text("the media pipeline did not stop within 5 s; ending without it"))
        << zmp.errors();
    std::vector<std::string> lines = zmp.log_lines();
    ASSERT_FALSE(lines.empty());
    // The last event is the abandoned release, not "event released".
    EXPECT_EQ(lines.back(), "event release-abandoned");
}

/* The files mapped into a process, as the kernel lists them. */
std::string mapped_files(pid_t pid)
{
    // Reads the kernel's list of the live process's mappings. If the file cannot be opened, the
    // result is an empty string.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

TEST(Playback, LargeLibrariesAreLoadedOnlyWhenARunNeedsThem)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    const std::string folder = temporary_folder("zmp-gst-libraries-");
    ASSERT_FALSE(folder.empty());
    const std::string list = folder + "/list.m3u";
    // The playlist holds a single line, the long file's path, so both cases play the same media.
    std::ofstream(list) << files->long_ogg << "\n";
    ASSERT_EQ(chmod(list.c_str(), 0644), 0);
    struct case_ {
        const char *name;
        std::string argument;
        bool reads_a_playlist;
    };
    const case_ cases[] = {
        {"a media file", files->long_ogg, false},
        {"a playlist file", list, true},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        /* No display: a silent run, which never shows a window. */
        run zmp({.arguments = with_null_outputs({c.argument}),
                 .environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
        ASSERT_EQ(zmp.start_error(), "");
        // Matches only the prefix: in the playlist case the item playing is the file named inside
        // the list, not the argument.
        ASSERT_TRUE(zmp.wait_until([&] {
            for (const auto &line : zmp.log_lines())
                if (line.starts_with("event playing 1 "))
                    return true;
            return false;
        })) << zmp.errors();
        // The snapshot is taken while the process is still playing, before the signal below.
        const std::string maps = mapped_files(zmp.pid());
        // Finding the engine library first shows that the mappings were read at all. Without it,
        // the absent checks below would pass on an empty string.
        ASSERT_NE(maps.find("libmorvane.so.5"), std::string::npos);
        EXPECT_EQ(maps.find("libgtk-3.so"), std::string::npos);
        EXPECT_EQ(maps.find("/window.so"), std::string::npos);
        EXPECT_EQ(maps.find("libxcb.so"), std::string::npos);
        EXPECT_EQ(maps.find("/mediakeys.so"), std::string::npos);
        // The parser must be mapped exactly when the argument is a playlist.
        EXPECT_EQ(maps.find("libtotem-plparser") != std::string::npos, c.reads_a_playlist);
#ifndef ZMP_SANITIZED
        /* The engine needs no C++ library of its own (the playlist
         * parser's libraries bring one). */
        if (!c.reads_a_playlist) {
            EXPECT_EQ(maps.find("libstdc++"), std::string::npos);
        }
#endif
        ASSERT_TRUE(zmp.send(SIGTERM));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0) << zmp.errors();
    }
    std::filesystem::remove_all(folder);
}

TEST(Playback, EmptyPlaylistEndsAtOnceWithPlayAndExit)
{
    // No items are given, so no media is needed and the test never skips.
    run zmp({.arguments = with_null_outputs({"--play-and-exit"})});
    ASSERT_EQ(zmp.start_error(), "");
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    // With nothing to play, the end comes at once and the release follows, with no playing line
    // between them.
    EXPECT_EQ(events(zmp.log_lines(), {"event playlist-end", "event released"}),
              (std::vector<std::string>{"event playlist-end", "event released"}));
}

TEST(Console, CommandsControlPlaybackAndEndOfInputQuits)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    // A pipe on standard input lets the test write commands and later close it.
    run zmp({.arguments = with_null_outputs({"--default-intf=console", files->long_ogg, files->wav}),
             .in = input::pipe});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();

    ASSERT_TRUE(zmp.write_input("status\n"));
    // Only the prefix is checked, as the times that follow it vary.
    EXPECT_TRUE(zmp.wait_for_output_text("[1/2] \"long.ogg\" ")) << zmp.output();
    // Both commands go in one write; the second status must report the pause.
    ASSERT_TRUE(zmp.write_input("pause\nstatus\n"));
    EXPECT_TRUE(zmp.wait_for_output_text(", paused\n")) << zmp.output();
    ASSERT_TRUE(zmp.write_input("next\n"));
    EXPECT_TRUE(zmp.wait_for_log(playing_line(2, files->wav))) << zmp.errors();
    ASSERT_TRUE(zmp.write_input("prev\n"));
    // prev back to the first item logs a second playing line numbered 1. A count of two tells it
    // apart from the first start.
    EXPECT_TRUE(zmp.wait_until([&] {
        return events(zmp.log_lines(), {"event playing 1 "}).size() == 2;
    })) << zmp.errors();
    ASSERT_TRUE(zmp.write_input("bogus\nhelp\n"));
    EXPECT_TRUE(zmp.wait_for_output_text("unknown command \"bogus\" (type help for the list)\n"));
    EXPECT_TRUE(zmp.wait_for_output_text("  quit    end the run\n"));

    // Closing the pipe gives the console end of input, which must end the run with status 0 and
    // one exit request.
    zmp.close_input();
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    // Each command read is logged in order, the unknown one included.
    EXPECT_EQ(events(zmp.log_lines(), {"event console "}),
              (std::vector<std::string>{"event console \"status\"", "event console \"pause\"",
                                        "event console \"status\"", "event console \"next\"",
                                        "event console \"prev\"", "event console \"bogus\"",
                                        "event console \"help\""}));
    EXPECT_EQ(events(zmp.log_lines(), {"event exit-requested"}).size(), 1u);
}

TEST(Console, QuitEndsTheRun)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    run zmp({.arguments = with_null_outputs({"--default-intf=console", files->long_ogg}), .in = input::pipe});
    ASSERT_EQ(zmp.start_error(), "");
    // quit is written only once the console interface has reported that it started.
    ASSERT_TRUE(zmp.wait_for_log("event intf-started default-console"));
    ASSERT_TRUE(zmp.write_input("quit\n"));
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(zmp.log_lines().back(), "event released");
}

TEST(Options, AreCheckedWhenTheEngineIsCreated)
{
    struct row {
        std::vector<std::string> arguments;
        int status;
        std::string in_errors;
        std::string in_output;
    };
    // Each row gives substrings expected in standard error and standard output. An empty one
    // always matches, because find("") returns 0.
    const std::vector<row> rows = {
        {{"--bogus"}, 1, "morvane: unknown option '--bogus'\nmorvane: try --help\n", ""},
        {{"--aout=pulse"}, 1, "morvane: invalid value for --aout: 'pulse' (auto or null)\n", ""},
        {{"--vout="}, 1, "morvane: invalid value for --vout: '' (auto or null)\n", ""},
        {{"--default-intf=gui"}, 1, "morvane: invalid value for --default-intf: 'gui'", ""},
        {{"--help"}, 0, "", "  --aout=auto|null"},
        {{"--version"}, 0, "", "morvane GStreamer engine 5.0.0-gst (revision "},
        {{"--", "--bogus", "--play-and-exit"}, 0, "morvane: cannot play --bogus: No such file or directory", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.arguments.front());
        std::vector<std::string> arguments = r.arguments;
        // Only the row that starts with "--" gets --play-and-exit in front. "--bogus" after it is
        // then taken as an item, rejected as missing, and the run still ends with status 0.
        if (r.status == 0 && arguments.front() == "--")
            arguments.insert(arguments.begin(), "--play-and-exit");
        // No null outputs are prepended here, so the option checks see only the row's own
        // arguments.
        run zmp({.arguments = arguments});
        ASSERT_EQ(zmp.start_error(), "");
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, r.status) << zmp.errors();
        EXPECT_NE(zmp.errors().find(r.in_errors), std::string::npos) << zmp.errors();
        EXPECT_NE(zmp.output().find(r.in_output), std::string::npos) << zmp.output();
    }
}

} // namespace
} // namespace gst_test
