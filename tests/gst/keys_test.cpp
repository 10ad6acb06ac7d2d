/* The key interfaces: single keys on the terminal ("hotkeys") through a
 * pseudo-terminal, and the media keys of an X display ("globalhotkeys")
 * under Xvfb, pressed with xdotool. */
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "harness.h"
#include "http_server.h"

namespace gst_test {
namespace {

// Puts "--aout=null" and "--vout=null" in front of the caller's arguments, so no run here needs
// real audio or video output. The list is taken by value, so {"a.ogg"} comes back as
// {"--aout=null", "--vout=null", "a.ogg"} and the caller's list is left as it was.
std::vector<std::string> with_null_outputs(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"--aout=null", "--vout=null"});
    return arguments;
}

/* Whether the terminal reads whole, echoed lines, as it did before zmp. */
std::optional<bool> line_mode(const run &zmp)
{
    // If tcgetattr fails, the result is nullopt. An optional<bool> holding nothing equals neither
    // true nor false, so a check against either value fails instead of passing by accident.
    termios mode;
    if (tcgetattr(zmp.terminal(), &mode) != 0)
        return std::nullopt;
    // Both flags must be set for true. A terminal with ICANON but no ECHO counts as false, the
    // same as one in single-key mode.
    return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

// Turns the whole log into text for a failure message, one entry per line under a heading.
std::string log_text(const run &zmp)
{
    std::string text = "call log:\n";
    for (const std::string &line : zmp.log_lines())
        text += line + "\n";
    return text;
}

// Matches a prefix anywhere in the log, not only in lines written after some point.
bool has_line_starting(const run &zmp, const std::string &prefix)
{
    auto lines = zmp.log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) { return line.starts_with(prefix); });
}

TEST(Hotkeys, SingleKeysControlPlaybackAndTheTerminalIsRestored)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    // Two items, so that "n" and "p" in the rows below have an item to move to.
    run zmp({.arguments = with_null_outputs({files->long_ogg, files->wav}), .in = input::pty});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log("event intf-started \"hotkeys\"")) << zmp.errors();
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
    // Once the hotkeys interface is up, the terminal must be out of line mode so that keys arrive
    // one by one.
    EXPECT_EQ(line_mode(zmp), false);

    struct row {
        const char *keys;
        std::string event_prefix;
    };
    // The rows run in order and each relies on the state the previous one left. The second space
    // resumes what the first paused, and "p" steps back from item 2 to item 1. "\x1b[C" is the
    // right-arrow escape sequence.
    const std::vector<row> rows = {
        {"\x1b[C", "event seeked "},
        {" ", "event paused"},
        {" ", "event resumed"},
        {"n", playing_line(2, files->wav)},
        {"p", playing_line(1, files->long_ogg)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.event_prefix);
        // Only log lines written after the key count. Without this, an earlier line would satisfy
        // the wait at once, such as the first playing line for item 1 when "p" is checked. The min
        // keeps the start iterator inside the log.
        std::size_t before = zmp.log_lines().size();
        ASSERT_TRUE(zmp.write_input(r.keys));
        EXPECT_TRUE(zmp.wait_until([&] {
            auto lines = zmp.log_lines();
            return std::any_of(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end(),
                               [&](const std::string &line) { return line.starts_with(r.event_prefix); });
        })) << zmp.errors() << log_text(zmp);
    }
    /* Right arrow: 5 s on from where it was. */
    auto lines = zmp.log_lines();
    // Takes the first seek in the log, which is the one the right arrow caused.
    auto seek = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.starts_with("event seeked "); });
    ASSERT_NE(seek, lines.end());
    // The offset 13 is the length of "event seeked ", and atoll reads the number up to the first
    // non-digit.
    EXPECT_GE(std::atoll(seek->c_str() + 13), 5000);

    // After "q", "event released" must appear and the terminal must be back in line mode before
    // the exit is checked.
    ASSERT_TRUE(zmp.write_input("q"));
    ASSERT_TRUE(zmp.wait_for_log("event released")) << zmp.errors();
    EXPECT_EQ(line_mode(zmp), true);
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

/* The keys for volume, mute, speed, loop, repeat, the tags and the key
 * list: each says what it did, in a line of its own. */
TEST(Hotkeys, VolumeMuteSpeedLoopRepeatTagsAndHelp)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    run zmp({.arguments = with_null_outputs({files->long_ogg}), .in = input::pty});
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
    // In line mode the keys would stay in the terminal's line buffer until a newline, so the test
    // waits for single-key mode before writing any.
    ASSERT_TRUE(zmp.wait_until([&] { return line_mode(zmp) == false; }));
    struct row {
        const char *keys;
        std::string said; /* on standard error, standard output or in the log */
        enum { errors, output, log } where;
    };
    // Each row starts from the state the previous one left. Volume goes 100 → 105 ("0") → 110 (up)
    // → 105 ("9") → 100 (down). Speed goes 1.00 → 1.10 → 1.00 → 0.9. "r" after "l" switches to
    // looping the item, and the second "r" turns repeat off.
    const std::vector<row> rows = {
        {"0", "morvane: volume 105%\n", row::errors},
        {"\x1b[A", "morvane: volume 110%\n", row::errors},
        {"9", "morvane: volume 105%\n", row::errors},
        {"\x1b[B", "morvane: volume 100%\n", row::errors},
        {"m", "morvane: muted\n", row::errors},
        {"m", "morvane: sound on\n", row::errors},
        {"]", "event rate 1.10", row::log},
        {"[", "event rate 1.00", row::log},
        {"[", "morvane: speed 0.9x\n", row::errors},
        {"l", "event loop playlist", row::log},
        {"r", "event loop item", row::log},
        {"r", "morvane: repeat the item: off\n", row::errors},
        {"i", "  title    \"long.ogg\"\n", row::output},
        {"?", "keys:\n", row::output},
    };
    // Log rows are counted by exact whole lines; the other rows are counted by occurrences in
    // standard error or standard output.
    auto seen = [&](const row &r) {
        if (r.where == row::log) {
            auto lines = zmp.log_lines();
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), r.said));
        }
        return count_of(r.where == row::errors ? zmp.errors() : zmp.output(), r.said);
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.keys);
        // The same text can appear twice in a run ("volume 105%" is one case), so the test counts
        // before each key and waits for that count to rise.
        std::size_t before = seen(r);
        ASSERT_TRUE(zmp.write_input(r.keys));
        EXPECT_TRUE(zmp.wait_until([&] { return seen(r) > before; })) << zmp.errors() << zmp.output();
    }
    ASSERT_TRUE(zmp.write_input("q"));
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

/* On a terminal the run ends with the playlist, unless it is kept open;
 * with nothing to play it says how to give something and fails. */
TEST(Hotkeys, TheRunEndsWithThePlaylistUnlessKeptOpen)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    {
        SCOPED_TRACE("ends");
        run zmp({.arguments = with_null_outputs({files->wav}), .in = input::pty});
        // On a pty with one item and no --play-and-exit, the run still ends after the item, and
        // the terminal is restored.
        ASSERT_TRUE(zmp.wait_for_log("event released")) << zmp.errors();
        EXPECT_EQ(line_mode(zmp), true);
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(has_line_starting(zmp, "event playlist-end"));
    }
    {
        SCOPED_TRACE("kept open");
        // With --keep-open the run is still alive after the end of the playlist. "p" then plays
        // item 1 again, so its playing line shows up twice.
        run zmp({.arguments = with_null_outputs({"--keep-open", files->wav}), .in = input::pty});
        ASSERT_TRUE(zmp.wait_for_log("event playlist-end")) << zmp.errors();
        EXPECT_TRUE(zmp.running());
        ASSERT_TRUE(zmp.write_input("p"));
        EXPECT_TRUE(zmp.wait_until([&] {
            auto lines = zmp.log_lines();
            return std::count(lines.begin(), lines.end(), playing_line(1, files->wav)) == 2;
        })) << zmp.errors();
        ASSERT_TRUE(zmp.write_input("q"));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
    }
    {
        SCOPED_TRACE("nothing to play");
        // With no items, the exit status is 1, the terminal is still restored, and the hint is
        // printed exactly once.
        run zmp({.arguments = with_null_outputs({}), .in = input::pty});
        ASSERT_TRUE(zmp.wait_for_log("event released")) << zmp.errors();
        EXPECT_EQ(line_mode(zmp), true);
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(count_of(zmp.errors(), "morvane: nothing to play: name files, folders, playlists or URLs"), 1u)
            << zmp.errors();
    }
}

/* Keys pressed faster than the pipeline settles: the seeks merge (their
 * offsets add up) and nothing waits for them, on a file as on a stream
 * that stalls before its first buffer. */
TEST(Hotkeys, SeeksPressedFastMergeAndNeverHoldUpTheEnd)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    {
        run zmp({.arguments = with_null_outputs({files->long_ogg}), .in = input::pty});
        ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->long_ogg))) << zmp.errors();
        ASSERT_TRUE(zmp.wait_until([&] { return line_mode(zmp) == false; }));
        // All four arrows go out in one write, so they arrive faster than any single seek can
        // finish.
        ASSERT_TRUE(zmp.write_input("\x1b[C\x1b[C\x1b[C\x1b[C"));
        /* Four steps of 5 s from near the start: the last seek is past 20 s
         * and before the 30 s end. */
        EXPECT_TRUE(zmp.wait_until([&] {
            auto lines = zmp.log_lines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
                // A seek past 20000 ms is only possible if all four 5 s offsets were added
                // together.
                return line.starts_with("event seeked ") && std::atoll(line.c_str() + 13) >= 20000;
            });
        })) << zmp.errors();
        ASSERT_TRUE(zmp.write_input("q"));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
    }

    http_server server(files->directory);
    ASSERT_EQ(server.start_error(), "");
    // The "/stall/" path serves the same file as a stream that stalls before its first buffer.
    const std::string stalled = server.url("/stall/" + std::filesystem::path(files->long_ogg).filename().string());
    // Each run below must end within this time, however many seeks are still pending.
    constexpr auto bound = 5s;
    struct row {
        const char *name;
        const char *key; /* nullptr: a signal */
        int signo;
    };
    // For the "q" row the signal number is unused, because a key is given.
    const row rows[] = {
        {"q", "q", 0}, {"SIGINT", nullptr, SIGINT}, {"SIGTERM", nullptr, SIGTERM},
        {"SIGQUIT", nullptr, SIGQUIT}, {"SIGHUP", nullptr, SIGHUP},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run zmp({.arguments = with_null_outputs({stalled}), .in = input::pty});
        // The keys are sent only after the play call appears in the log.
        ASSERT_TRUE(zmp.wait_for_log("libzmp_playlist_play -1 0 NULL")) << zmp.errors();
        ASSERT_TRUE(zmp.wait_until([&] { return line_mode(zmp) == false; }));
        std::string keys;
        // Fifteen right arrows, 75 s of offsets in all, are queued while nothing has been played
        // yet. Then the quit key or the signal must still end the run within the bound, with
        // status 0.
        for (int i = 0; i < 15; ++i)
            keys += "\x1b[C";
        ASSERT_TRUE(zmp.write_input(keys));
        if (r.key != nullptr)
            ASSERT_TRUE(zmp.write_input(r.key));
        else
            ASSERT_TRUE(zmp.send(r.signo));
        outcome result = zmp.wait_for_exit(bound);
        ASSERT_TRUE(result.exited) << "still running " << bound.count() << " s later";
        EXPECT_EQ(result.status, 0);
    }
}

TEST(Hotkeys, TerminalIsRestoredWhenTheRunEndsOtherwise)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    struct row {
        const char *name;
        std::vector<std::string> arguments;
        int signo; /* 0: the playlist ends the run */
    };
    // A signal of 0 means --play-and-exit ends the run once the item is over.
    const std::vector<row> rows = {
        {"interrupt", {files->long_ogg}, SIGINT},
        {"end of playlist", {"--play-and-exit", files->ogg}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run zmp({.arguments = with_null_outputs(r.arguments), .in = input::pty});
        ASSERT_TRUE(zmp.wait_for_log("event intf-started \"hotkeys\"")) << zmp.errors();
        ASSERT_TRUE(zmp.wait_until([&] { return line_mode(zmp) == false; }));
        if (r.signo != 0) {
            // Waiting until the item plays makes the signal arrive during playback. The item is
            // the last argument.
            ASSERT_TRUE(zmp.wait_for_log(playing_line(1, r.arguments.back())));
            ASSERT_TRUE(zmp.send(r.signo));
        }
        ASSERT_TRUE(zmp.wait_for_log("event released")) << zmp.errors();
        EXPECT_EQ(line_mode(zmp), true);
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
    }
}

// SetUp skips the test when Xvfb, xdotool or the media files are missing, then starts an X server
// and stores its display name. server_ owns that server's run for as long as the test lasts.
class GlobalHotkeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "xdotool"})
            if (find_program(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        std::string reason;
        files_ = media(&reason);
        if (files_ == nullptr)
            GTEST_SKIP() << reason;
        server_ = start_x_server({}, display_);
        // An empty display name means the server did not start; its errors are shown.
        ASSERT_NE(display_, "") << server_->errors();
    }

    // Presses one key on the test's display through xdotool. Returns true when command_output
    // returns a value.
    bool press(const std::string &key)
    {
        return command_output({find_program("xdotool"), "key", key}, {{"DISPLAY", display_}}).has_value();
    }

    const media_files *files_ = nullptr;
    std::string display_;
    std::unique_ptr<run> server_;
};

TEST_F(GlobalHotkeys, MediaKeysReachThePlayer)
{
    // DISPLAY points at the test's server, so the globalhotkeys interface can connect to it.
    run zmp({.arguments = with_null_outputs({files_->long_ogg, files_->wav}), .environment = {{"DISPLAY", display_}}});
    ASSERT_TRUE(zmp.wait_for_log("event intf-started \"globalhotkeys\"")) << zmp.errors();
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files_->long_ogg))) << zmp.errors();
    struct row {
        const char *key;
        std::string event;
    };
    // Play is pressed twice so the second press resumes. Stop comes last, because the run is then
    // ended with SIGTERM.
    const std::vector<row> rows = {
        {"XF86AudioPlay", "event paused"},
        {"XF86AudioPlay", "event resumed"},
        {"XF86AudioNext", playing_line(2, files_->wav)},
        {"XF86AudioPrev", playing_line(1, files_->long_ogg)},
        {"XF86AudioStop", "event stopped"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        // As with the terminal keys, only log lines after the press count, but here the match is
        // an exact line rather than a prefix.
        std::size_t before = zmp.log_lines().size();
        ASSERT_TRUE(press(r.key));
        EXPECT_TRUE(zmp.wait_until([&] {
            auto lines = zmp.log_lines();
            return std::find(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end(),
                             r.event) != lines.end();
        })) << zmp.errors();
    }
    ASSERT_TRUE(zmp.send(SIGTERM));
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

TEST_F(GlobalHotkeys, WithoutADisplayTheRunGoesOn)
{
    struct row {
        const char *name;
        std::optional<std::string> display;
        std::string message;
    };
    // The two rows cover DISPLAY having no value at all, and a display name that no server
    // answers.
    const std::vector<row> rows = {
        {"unset", std::nullopt, "morvane: globalhotkeys: no X display (DISPLAY is not set)"},
        {"no server", ":4321", "morvane: globalhotkeys: cannot connect to the X display :4321"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run zmp({.arguments = with_null_outputs({"--play-and-exit", files_->ogg}),
                 .environment = {{"DISPLAY", r.display}}});
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        std::string errors = zmp.errors();
        EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
        /* One line, and nothing else about it. */
        EXPECT_EQ(errors.find("globalhotkeys", errors.find(r.message) + r.message.size()), std::string::npos)
            << errors;
        auto lines = zmp.log_lines();
        // The interface list in the call names "none" after "globalhotkeys", and the very next log
        // line must be "none" starting.
        auto call = std::find(lines.begin(), lines.end(), "libzmp_add_intf \"globalhotkeys,none\"");
        ASSERT_NE(call, lines.end());
        ASSERT_NE(call + 1, lines.end());
        EXPECT_EQ(call[1], "event intf-started \"none\"");
        // The item is still played after the interface failed.
        EXPECT_TRUE(has_line_starting(zmp, playing_line(1, files_->ogg)));
    }
}

} // namespace
} // namespace gst_test
