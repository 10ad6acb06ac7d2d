/* The "dbus" interface with real clients: zmp on a private session bus,
 * driven and read by playerctl and gdbus. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "harness.h"
#include "http_server.h"

namespace gst_test {
namespace {

// The well-known name the player claims on the session bus; every call, Get and introspection in
// these tests is addressed to it, and a second running player is expected to take this name with
// ".instance" and its pid added.
constexpr char bus_name[] = "org.mpris.MediaPlayer2.zmp";

// Each test gets its own dbus-daemon in a fresh temporary folder, and every child process is given
// that daemon's address through DBUS_SESSION_BUS_ADDRESS, so players and clients meet only on this
// private bus.
class Mpris : public ::testing::Test {
protected:
    // The tools are checked before anything is created, so a missing tool skips the test with
    // nothing to clean up; a skip or failed assert here still leads to TearDown, which copes with
    // a folder never made.
    void SetUp() override
    {
        // dbus-send is not required here: only the stalled-stream test uses it, and that test
        // checks for it itself.
        for (const char *tool : {"dbus-daemon", "playerctl", "gdbus"})
            if (find_program(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        std::string reason;
        // A null result comes with a reason in the out-argument, which the skip reports.
        files_ = media(&reason);
        if (files_ == nullptr)
            GTEST_SKIP() << reason;

        // The folder holds the bus daemon's files and whatever a test writes, and TearDown removes
        // it all.
        folder_ = temporary_folder("zmp-gst-bus-");
        ASSERT_NE(folder_, "");
        // address_ is filled in only when the daemon came up; left empty, the assert below ends
        // the test with the daemon's start error and its error output.
        daemon_ = start_private_bus(folder_, "bus", address_);
        ASSERT_NE(address_, "") << daemon_->start_error() << daemon_->errors();
    }

    // The daemon is stopped before its folder is removed, and the error_code overload of
    // remove_all keeps a failed removal from throwing during teardown.
    void TearDown() override
    {
        daemon_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    // The arguments come by value so the caller's vector is untouched; the fixed options are put
    // first, so the caller's options and items follow them. Only the bus address is set in the
    // environment, and the wrapper (empty, or a valgrind command) runs the player under it.
    std::unique_ptr<run> start_zmp(std::vector<std::string> arguments, std::vector<std::string> wrapper = {})
    {
        /* Kept open at the end of the playlist, as a player that a client
         * drives usually is. */
        arguments.insert(arguments.begin(), {"--aout=null", "--vout=null", "--keep-open"});
        // The run is returned on the heap so a test can hold several players at once and decide
        // when each one ends.
        return std::make_unique<run>(launch_options{.arguments = arguments,
                                                    .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
                                                    .wrapper = wrapper});
    }

    /* Calls from any process of the user: bad arguments get an error (or,
     * where MPRIS says so, are ignored), and playback goes on untouched.
     * With a wrapper (valgrind), zmp runs under it. */
    void bad_calls(std::vector<std::string> wrapper, std::chrono::milliseconds start_timeout);

    // command[0] is replaced by the tool's full path. A nullopt from command_output is passed on
    // as is. One trailing newline is dropped, so output can be compared directly with expected
    // text such as "Playing".
    std::optional<std::string> client(std::vector<std::string> command)
    {
        command[0] = find_program(command[0]);
        auto text = command_output(command, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        if (text && !text->empty() && text->back() == '\n')
            text->pop_back();
        return text;
    }

    // --player=zmp makes playerctl talk to this player only, whatever else is on the bus.
    std::optional<std::string> playerctl(const std::vector<std::string> &arguments)
    {
        std::vector<std::string> command{"playerctl", "--player=zmp"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return client(command);
    }

    // The result is gdbus's text form of the reply, a tuple holding one variant, e.g.
    // "(<'Playing'>,)" or "(<2.0>,)", and the tests compare it with such strings.
    std::optional<std::string> property(const std::string &interface, const std::string &name)
    {
        return client({"gdbus", "call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                       "--method", "org.freedesktop.DBus.Properties.Get", interface, name});
    }

    // ok is true only when the client exited normally with status 0. A D-Bus error reply makes
    // gdbus and dbus-send exit non-zero and print the error's name to err, which bad_calls
    // searches.
    struct call_result {
        bool ok = false;
        std::string out;
        std::string err;
    };

    /* gdbus with its exit, output and error text (a D-Bus error's name). */
    call_result gdbus(const std::vector<std::string> &arguments)
    {
        // The client is waited for to its end, so its output and error text are complete when they
        // are read.
        run client({.arguments = arguments,
                    .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
                    .executable = find_program("gdbus"),
                    .plain = true});
        outcome result = client.wait_for_exit();
        return {result.exited && result.status == 0, client.output(), client.errors()};
    }

    // The method name is prefixed with the Player interface, and the arguments follow --method in
    // gdbus's own text syntax.
    call_result player_call(const std::string &method, const std::vector<std::string> &arguments = {})
    {
        std::vector<std::string> command{"call", "--session", "--dest", bus_name, "--object-path",
                                         "/org/mpris/MediaPlayer2", "--method",
                                         "org.mpris.MediaPlayer2.Player." + method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return gdbus(command);
    }

    /* dbus-send, which sends arguments of any type, the wrong ones too. */
    call_result send(const std::string &method, const std::vector<std::string> &arguments)
    {
        // --print-reply makes dbus-send wait for the reply and exit non-zero on an error reply.
        // Arguments are typed, as in "string:far" or "int64:5", so a test can send a type the
        // method does not take.
        std::vector<std::string> command{"--session", "--print-reply", "--dest=" + std::string(bus_name),
                                         "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player." + method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // The same run-and-wait as gdbus(), with dbus-send as the executable.
        run client({.arguments = command,
                    .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
                    .executable = find_program("dbus-send"),
                    .plain = true});
        outcome result = client.wait_for_exit();
        return {result.exited && result.status == 0, client.output(), client.errors()};
    }

    // value is a GVariant in text form, e.g. "<2.0>" or "<'Forever'>"; a rejected Set leaves ok
    // false.
    call_result set_property(const std::string &name, const std::string &value)
    {
        return gdbus({"call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                      "--method", "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player", name,
                      value});
    }

    // The name is searched for with its quotes, so "org.mpris.MediaPlayer2.zmp" does not also
    // match inside "'org.mpris.MediaPlayer2.zmp.instance123'". A failed ListNames call counts as
    // absent.
    bool name_on_bus(const std::string &name)
    {
        auto names = client({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
        return names && names->find("'" + name + "'") != std::string::npos;
    }

    // State changes reach the bus asynchronously, so playerctl is asked repeatedly, with the
    // player's run supplying the polling, until it gives the expected text or the wait runs out.
    bool playerctl_says(const run &zmp, const std::vector<std::string> &arguments, const std::string &expected)
    {
        return zmp.wait_until([&] { return playerctl(arguments) == expected; });
    }

    // Gives -1 when playerctl gave no output, so range checks such as ">= 20.0" fail. Text that is
    // not a number gives 0 from std::atof.
    double seconds_of(const std::optional<std::string> &text) { return text ? std::atof(text->c_str()) : -1.0; }

    // Points into media()'s result; the fixture does not own it.
    const media_files *files_ = nullptr;
    std::string folder_;
    // Owns the private bus's dbus-daemon, which ends when it is reset in TearDown.
    std::unique_ptr<run> daemon_;
    // The address every player and client is given.
    std::string address_;
};

// The name must appear while the player runs and be released once it has ended on SIGTERM with
// status 0.
TEST_F(Mpris, NameIsOnTheBusForTheRunOnly)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_EQ(zmp->start_error(), "");
    // Waiting for the interface's start log line makes sure the name has been requested before
    // ListNames is called.
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    EXPECT_TRUE(name_on_bus(bus_name));
    ASSERT_TRUE(zmp->send(SIGTERM));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(name_on_bus(bus_name));
}

/* The tags of the item playing, its cover art included, reach Metadata
 * and the console's item line. */
TEST_F(Mpris, TagsReachMetadataAndTheConsole)
{
    // The helper script writes a FLAC carrying the title, artist, album and track number given
    // here, plus a picture; any failure or a run past 120 s skips the test rather than failing it.
    const std::string tagged = folder_ + "/tagged.flac";
    if (!command_output({"/usr/bin/python3", GST_TEST_SOURCE_DIR "/covered_flac.py", tagged, "Song One", "The Band",
                         "First Album", "3"},
                        {}, 120s))
        GTEST_SKIP() << "covered_flac.py cannot make the file (python3-gi, gir1.2-gst-plugins-base-1.0)";
    (void) chmod(tagged.c_str(), 0644);
    // The cache folder is given to the player as XDG_CACHE_HOME, so the cover art is written under
    // the test's folder and not under the user's cache.
    const std::string cache = folder_ + "/cache";
    std::filesystem::create_directory(cache);
    (void) chmod(cache.c_str(), 0777);
    // The console interface is started alongside the bus one (the item line checked at the end
    // comes from it); stdin is a pipe.
    run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=console", tagged},
             .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_CACHE_HOME", cache}},
             .in = input::pipe});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log("event intf-started \"dbus\"")) << zmp.errors();
    // Metadata is read until the tags have arrived, since the first reads may come before the
    // stream's tags are known.
    EXPECT_TRUE(zmp.wait_until([&] {
        return playerctl({"metadata", "--format", "{{artist}} - {{title}}"}) == "The Band - Song One";
    })) << playerctl({"metadata"}).value_or("(none)");
    EXPECT_EQ(playerctl({"metadata", "xesam:album"}), "First Album");
    EXPECT_EQ(playerctl({"metadata", "xesam:trackNumber"}), "3");
    std::string art;
    // artUrl is polled separately because the art file may be written after the text tags are
    // published.
    EXPECT_TRUE(zmp.wait_until([&] {
        art = playerctl({"metadata", "mpris:artUrl"}).value_or("");
        return !art.empty();
    }));
    // Art must be stored under <cache>/zmp/art/ and given as a file URI.
    const std::string prefix = "file://" + cache + "/zmp/art/";
    ASSERT_TRUE(art.starts_with(prefix)) << art;
    /* The red square's PNG, as the tags carry it. */
    std::ifstream picture(art.substr(std::string("file://").size()), std::ios::binary);
    // Zero-filled so that a missing or short file fails the comparison instead of comparing unread
    // bytes.
    char signature[8] = {};
    picture.read(signature, sizeof signature);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The console's item line goes to the error stream and puts artist, title, album and track
    // number together.
    EXPECT_TRUE(zmp.wait_for_error_text("morvane: \"The Band - Song One\" from \"First Album\", track 3\n"))
        << zmp.errors();
}

/* LoopStatus, Shuffle and Rate are read and written through playerctl
 * and gdbus, and each change is signalled; Rate changes what reaches the
 * sound output: at twice the speed, about half the samples. */
TEST_F(Mpris, LoopShuffleAndRateAreReadAndWritten)
{
    // The sink converts everything to 8 kHz, 16-bit stereo, i.e. 32,000 bytes a second, so the
    // file's size measures how many samples were played. sync=true paces the sink by the clock,
    // and append=true makes the file gather what is written instead of starting over when it is
    // opened again.
    const std::string recording = folder_ + "/sink.raw";
    auto zmp = start_zmp({"--play-and-exit",
                          "--audio-sink=audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=2,rate=8000"
                          " ! filesink sync=true append=true location=" + recording,
                          files_->ogg, files_->wav});
    // Both waits must pass before playerctl is used: the first item is playing and the bus
    // interface is up.
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->ogg))) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\""));
    // One change made through playerctl, the property it must show through gdbus, and the log line
    // that confirms the player took it.
    struct row {
        std::vector<std::string> set; /* playerctl's arguments */
        std::string property, value;  /* as gdbus prints it */
        std::string logged;
    };
    // The rows run in order, and each one sets a value different from the one before, so every row
    // is a real change.
    const std::vector<row> rows = {
        {{"loop", "Playlist"}, "LoopStatus", "(<'Playlist'>,)", "event loop playlist"},
        {{"loop", "Track"}, "LoopStatus", "(<'Track'>,)", "event loop item"},
        {{"loop", "None"}, "LoopStatus", "(<'None'>,)", "event loop none"},
        {{"shuffle", "On"}, "Shuffle", "(<true>,)", "event random on"},
        {{"shuffle", "Off"}, "Shuffle", "(<false>,)", "event random off"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.logged);
        // Only checks that playerctl ran; the effect is checked through the log and the property.
        ASSERT_TRUE(playerctl(r.set));
        EXPECT_TRUE(zmp->wait_for_log(r.logged)) << zmp->errors();
        // Read after the log line, so the property must already hold the new value.
        EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", r.property), r.value);
    }
    // 'Forever' is not one of the LoopStatus values, so the Set must be refused.
    EXPECT_FALSE(set_property("LoopStatus", "<'Forever'>").ok);
    // 2.0 is the MaximumRate the player reports (see DescribesThePlayer), so it must be accepted.
    ASSERT_TRUE(set_property("Rate", "<2.0>").ok);
    // The rate is logged with two decimals.
    EXPECT_TRUE(zmp->wait_for_log("event rate 2.00")) << zmp->errors();
    EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", "Rate"), "(<2.0>,)");
    /* The second item starts at that speed too. */
    ASSERT_TRUE(zmp->wait_for_log(playing_line(2, files_->wav))) << zmp->errors();
    // --play-and-exit ends the run after the second item, so the file is complete once the player
    // has exited.
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited);
    /* Two items of 2 s at normal speed would be 4 s: 128,000 bytes at
     * 8 kHz, 16 bits, two channels. */
    auto bytes = std::filesystem::file_size(recording);
    // Worked bounds: 128,000 × 0.7 = 89,600 and 128,000 × 0.4 = 51,200. Everything at twice the
    // speed would be about 64,000 bytes; the upper margin leaves room for the part of the first
    // item played at normal speed before Rate was set.
    EXPECT_LT(bytes, 128000u * 7 / 10) << bytes;
    EXPECT_GT(bytes, 128000u * 4 / 10) << bytes;
}

/* --volume and --start, as MPRIS sees them. */
TEST_F(Mpris, VolumeAndStartOptionsTakeEffect)
{
    // --volume is a percentage, so 40 must become a Volume of 0.4; --start=0:20 starts the item 20
    // s in.
    auto zmp = start_zmp({"--volume=40", "--start=0:20", files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\""));
    auto volume = property("org.mpris.MediaPlayer2.Player", "Volume");
    ASSERT_TRUE(volume);
    // Skipping the two characters "(<" leaves atof reading the number: "(<0.4>,)" gives 0.4.
    EXPECT_NEAR(std::atof(volume->c_str() + 2), 0.4, 1e-6) << *volume;
    // 0:20 is 20 s, logged as 20000 ms.
    EXPECT_TRUE(zmp->wait_for_log("event seeked 20000 ms")) << zmp->errors();
    EXPECT_TRUE(zmp->wait_until([&] { return seconds_of(playerctl({"position"})) >= 20.0; }));
    ASSERT_TRUE(zmp->send(SIGTERM));
    EXPECT_TRUE(zmp->wait_for_exit().exited);
}

// Two players on one bus: the first keeps the plain name and the second registers one with
// ".instance" and its pid.
TEST_F(Mpris, SecondPlayerTakesANameOfItsOwn)
{
    auto first = start_zmp({files_->long_ogg});
    ASSERT_TRUE(first->wait_for_log("event intf-started \"dbus\"")) << first->errors();
    auto second = start_zmp({files_->long_ogg});
    ASSERT_TRUE(second->wait_for_log("event intf-started \"dbus\"")) << second->errors();
    /* As root the pid in the name is the one zmp sees, which is the same
     * in its user namespace. */
    EXPECT_TRUE(name_on_bus(std::string(bus_name) + ".instance" + std::to_string(second->pid())));
    EXPECT_TRUE(name_on_bus(bus_name));
}

TEST_F(Mpris, PlayerctlReadsAndControlsPlayback)
{
    // Two items, so Next has somewhere to go later in the test.
    auto zmp = start_zmp({files_->long_ogg, files_->wav});
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\""));

    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    // An untagged file's title is its file name.
    EXPECT_EQ(playerctl({"metadata", "title"}), "long.ogg");
    EXPECT_EQ(playerctl({"metadata", "xesam:url"}), "file://" + files_->long_ogg);
    /* 1292 buffers of 1024 samples at 44.1 kHz, in microseconds. */
    EXPECT_TRUE(zmp->wait_until([&] {
        double length = seconds_of(playerctl({"metadata", "mpris:length"}));
        return length > 29.9e6 && length < 30.1e6;
    })) << playerctl({"metadata", "mpris:length"}).value_or("(none)");

    // play-pause toggles: this one pauses, and the one further down resumes.
    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Paused"));
    double paused_at = seconds_of(playerctl({"position"}));
    EXPECT_GE(paused_at, 0.0);
    // The pause must come before the item's end (about 30 s).
    EXPECT_LT(paused_at, 29.0);

    // An absolute position in seconds. The position is then polled because the seek takes effect
    // asynchronously.
    ASSERT_TRUE(playerctl({"position", "20"}));
    EXPECT_TRUE(zmp->wait_until([&] { return seconds_of(playerctl({"position"})) >= 19.9; }));
    // "5-" asks playerctl for a step of 5 s back, so from 20 s the position should be about 15 s;
    // the player is still paused, so it does not move on past the window.
    ASSERT_TRUE(playerctl({"position", "5-"}));
    EXPECT_TRUE(zmp->wait_until([&] {
        double position = seconds_of(playerctl({"position"}));
        return position >= 14.9 && position < 15.5;
    })) << playerctl({"position"}).value_or("(none)");

    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    // Next goes to the second item, whose file is named tone.wav.
    ASSERT_TRUE(playerctl({"next"}));
    EXPECT_TRUE(zmp->wait_for_log(playing_line(2, files_->wav))) << zmp->errors();
    EXPECT_TRUE(playerctl_says(*zmp, {"metadata", "title"}, "tone.wav"));
    // After a stop, play must start playback again.
    ASSERT_TRUE(playerctl({"stop"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Stopped"));
    ASSERT_TRUE(playerctl({"play"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
}

TEST_F(Mpris, DescribesThePlayer)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    // gdbus's text form of introspection; the fragments below are matched in that form, with its
    // two spaces after "in".
    auto introspection = client({"gdbus", "introspect", "--session", "--dest", bus_name, "--object-path",
                                 "/org/mpris/MediaPlayer2"});
    ASSERT_TRUE(introspection);
    for (const char *part : {"interface org.mpris.MediaPlayer2 {", "interface org.mpris.MediaPlayer2.Player {",
                             "Seek(in  x Offset)", "SetPosition(in  o TrackId,", "OpenUri(in  s Uri)",
                             "readwrite d Volume", "Seeked(x Position)", "interface org.freedesktop.DBus.Properties"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(introspection->find(part), std::string::npos) << *introspection;
    }
    struct row {
        const char *interface;
        const char *name;
        const char *value;
    };
    // Expected values for a player given one item: no other item to go to, so neither Next nor
    // Previous is offered; Rate, LoopStatus and Shuffle are at their starting values.
    const row rows[] = {
        {"org.mpris.MediaPlayer2", "Identity", "(<'ZMP media player'>,)"},
        {"org.mpris.MediaPlayer2", "DesktopEntry", "(<'org.Zorbatek.ZMP'>,)"},
        {"org.mpris.MediaPlayer2", "CanQuit", "(<true>,)"},
        {"org.mpris.MediaPlayer2", "CanRaise", "(<false>,)"},
        {"org.mpris.MediaPlayer2", "HasTrackList", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanControl", "(<true>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanGoNext", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanGoPrevious", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "Rate", "(<1.0>,)"},
        {"org.mpris.MediaPlayer2.Player", "MinimumRate", "(<0.5>,)"},
        {"org.mpris.MediaPlayer2.Player", "MaximumRate", "(<2.0>,)"},
        {"org.mpris.MediaPlayer2.Player", "LoopStatus", "(<'None'>,)"},
        {"org.mpris.MediaPlayer2.Player", "Shuffle", "(<false>,)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(property(r.interface, r.name), r.value);
    }
    // Only the file scheme is required to be present; other schemes may be listed too.
    auto schemes = property("org.mpris.MediaPlayer2", "SupportedUriSchemes");
    ASSERT_TRUE(schemes);
    EXPECT_NE(schemes->find("'file'"), std::string::npos);
    // The types offered on the bus are those the desktop entry offers.
    std::ifstream entry(GST_TEST_SOURCE_DIR "/../../data/org.Zorbatek.ZMP.desktop");
    std::string line, types;
    // "MimeType=" is 9 characters, so the scan starts at 9. Each ';'-terminated entry is quoted
    // and joined with ", " as gdbus prints string arrays: "MimeType=audio/ogg;audio/x-wav;" gives
    // "'audio/ogg', 'audio/x-wav'". A last entry with no ';' after it is not taken, and the order
    // must match the player's list.
    while (std::getline(entry, line))
        if (line.rfind("MimeType=", 0) == 0)
            for (std::size_t start = 9, end; (end = line.find(';', start)) != std::string::npos; start = end + 1)
                types += (types.empty() ? "'" : ", '") + line.substr(start, end - start) + "'";
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(property("org.mpris.MediaPlayer2", "SupportedMimeTypes"), "(<[" + types + "]>,)");

    // Volume can be written through a plain Properties.Set and must read back exactly as 0.25.
    ASSERT_TRUE(client({"gdbus", "call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player", "Volume",
                        "<0.25>"}));
    EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", "Volume"), "(<0.25>,)");

    // Quit must end the run with status 0.
    ASSERT_TRUE(client({"gdbus", "call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                        "--method", "org.mpris.MediaPlayer2.Quit"}));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

TEST_F(Mpris, SignalsChangesToWatchers)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    ASSERT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    // The monitor runs in the background and gathers every signal the player sends for the rest of
    // the test.
    run monitor({.arguments = {"monitor", "--session", "--dest", bus_name},
                 .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
                 .executable = find_program("gdbus"),
                 .plain = true});
    ASSERT_TRUE(monitor.wait_for_output_text("Monitoring signals")) << monitor.errors();
    /* gdbus monitor says so before its match rule is in place: the pause
     * is repeated until a change is seen. */
    EXPECT_TRUE(monitor.wait_until([&] {
        (void) playerctl({"pause"});
        (void) playerctl({"play"});
        return monitor.output().find("'PlaybackStatus': <'Paused'>") != std::string::npos;
    })) << monitor.output();
    // The pause must reach watchers as a PropertiesChanged signal on the Player interface.
    EXPECT_NE(monitor.output().find("org.freedesktop.DBus.Properties.PropertiesChanged "
                                    "('org.mpris.MediaPlayer2.Player'"),
              std::string::npos)
        << monitor.output();

    // A seek to 10 s must be announced as Seeked with the position in microseconds: 10 × 1,000,000
    // = 10,000,000.
    ASSERT_TRUE(playerctl({"position", "10"}));
    EXPECT_TRUE(monitor.wait_for_output_text("org.mpris.MediaPlayer2.Player.Seeked (int64 10000000,)"))
        << monitor.output();
}

/* A stream that stalls before its first buffer: the position stays
 * unknown and the pipeline never settles. Seeks asked for meanwhile must
 * hold up neither the calls behind them nor the end of the run. */
TEST_F(Mpris, SeeksOnAStalledStreamHoldUpNeitherCallsNorTheEnd)
{
    // Only this test needs dbus-send, so it checks for it here.
    if (find_program("dbus-send").empty())
        GTEST_SKIP() << "dbus-send is not installed";
    // The server serves the media folder; paths under "/stall/" name a file whose stream stalls
    // before its first buffer.
    http_server server(files_->directory);
    ASSERT_EQ(server.start_error(), "");
    const std::string stalled = server.url("/stall/" + std::filesystem::path(files_->long_ogg).filename().string());
    /* Well inside the shutdown window, and well under the 20 s that twenty
     * seeks waiting a second each once took. */
    constexpr auto bound = 5s;
    // Each signal gets a player of its own, started and ended within one pass of the loop.
    for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signo);
        auto zmp = start_zmp({stalled});
        // The player has been told to play the first item, though no data will arrive.
        ASSERT_TRUE(zmp->wait_for_log("libzmp_playlist_play -1 0 NULL")) << zmp->errors();
        // PlaybackStatus already says Playing even though no buffer has come.
        ASSERT_TRUE(zmp->wait_until([&] { return property("org.mpris.MediaPlayer2.Player", "PlaybackStatus")
                                                      == "(<'Playing'>,)"; }));
        // Without --print-reply dbus-send does not wait for a reply, so the twenty 1 s seeks
        // (1,000,000 µs each) reach the player back to back.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(command_output({find_program("dbus-send"), "--session", "--type=method_call",
                                        "--dest=" + std::string(bus_name),
                                        "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Seek",
                                        "int64:1000000"},
                                       {{"DBUS_SESSION_BUS_ADDRESS", address_}}));
        // Position is read with the bound as a timeout: if the seeks were holding up the calls
        // behind them, this call would time out and give no output.
        auto position = command_output({find_program("gdbus"), "call", "--session", "--dest", bus_name,
                                         "--object-path", "/org/mpris/MediaPlayer2", "--method",
                                         "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player",
                                         "Position"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", address_}}, bound);
        // Called through command_output directly, so the trailing newline is kept. With no
        // position known, the player reports 0.
        EXPECT_EQ(position, "(<int64 0>,)\n");
        ASSERT_TRUE(zmp->send(signo));
        // The run must end by itself within the bound, with status 0, whichever of the four
        // signals it was given.
        outcome result = zmp->wait_for_exit(bound);
        ASSERT_TRUE(result.exited) << "still running " << bound.count() << " s after the signal";
        EXPECT_EQ(result.status, 0);
    }
}

/* The MPRIS 2.2 interfaces as freedesktop.org publishes them: every member
 * with its signature, access and whether it signals its changes. Members
 * marked optional may be missing, but when offered must be as written. */
struct mpris_member {
    // The interface the member belongs to: root_if or player_if.
    const char *interface;
    const char *kind; /* method, property, signal */
    const char *name;
    const char *signature; /* in-arguments of a method, the type of a property, a signal's arguments */
    const char *access;    /* properties: read, readwrite */
    // Whether the property's changes come with PropertiesChanged; it is compared for properties
    // only.
    bool emits_changes;    /* properties */
    // An optional member may be absent, but if offered it must match its row.
    bool optional;
};

// The root and Player interface names, used to keep the table's rows short.
constexpr const char *root_if = "org.mpris.MediaPlayer2";
constexpr const char *player_if = "org.mpris.MediaPlayer2.Player";

// The table's rows are looked up as "interface.name" in the map built by members_of.
const mpris_member mpris_2_2[] = {
    {root_if, "method", "Raise", "", "", false, false},
    {root_if, "method", "Quit", "", "", false, false},
    {root_if, "property", "CanQuit", "b", "read", true, false},
    {root_if, "property", "Fullscreen", "b", "readwrite", true, true},
    {root_if, "property", "CanSetFullscreen", "b", "read", true, true},
    {root_if, "property", "CanRaise", "b", "read", true, false},
    {root_if, "property", "HasTrackList", "b", "read", true, false},
    {root_if, "property", "Identity", "s", "read", true, false},
    {root_if, "property", "DesktopEntry", "s", "read", true, true},
    {root_if, "property", "SupportedUriSchemes", "as", "read", true, false},
    {root_if, "property", "SupportedMimeTypes", "as", "read", true, false},
    {player_if, "method", "Next", "", "", false, false},
    {player_if, "method", "Previous", "", "", false, false},
    {player_if, "method", "Pause", "", "", false, false},
    {player_if, "method", "PlayPause", "", "", false, false},
    {player_if, "method", "Stop", "", "", false, false},
    {player_if, "method", "Play", "", "", false, false},
    {player_if, "method", "Seek", "x", "", false, false},
    {player_if, "method", "SetPosition", "ox", "", false, false},
    {player_if, "method", "OpenUri", "s", "", false, false},
    {player_if, "signal", "Seeked", "x", "", false, false},
    {player_if, "property", "PlaybackStatus", "s", "read", true, false},
    {player_if, "property", "LoopStatus", "s", "readwrite", true, true},
    {player_if, "property", "Rate", "d", "readwrite", true, false},
    {player_if, "property", "Shuffle", "b", "readwrite", true, true},
    {player_if, "property", "Metadata", "a{sv}", "read", true, false},
    {player_if, "property", "Volume", "d", "readwrite", true, false},
    {player_if, "property", "Position", "x", "read", false, false},
    {player_if, "property", "MinimumRate", "d", "read", true, false},
    {player_if, "property", "MaximumRate", "d", "read", true, false},
    {player_if, "property", "CanGoNext", "b", "read", true, false},
    {player_if, "property", "CanGoPrevious", "b", "read", true, false},
    {player_if, "property", "CanPlay", "b", "read", true, false},
    {player_if, "property", "CanPause", "b", "read", true, false},
    {player_if, "property", "CanSeek", "b", "read", true, false},
    {player_if, "property", "CanControl", "b", "read", false, false},
};

/* What introspection says of one member. */
struct offered_member {
    // emits_changes starts true, the D-Bus default for a property without an EmitsChangedSignal
    // annotation.
    std::string kind, signature, access;
    bool emits_changes = true;
};

/* Reads the members of the introspection XML that GDBus writes: element
 * by element, attributes in double quotes. */
std::map<std::string, offered_member> members_of(const std::string &xml)
{
    // Keys are "interface.member", e.g. "org.mpris.MediaPlayer2.Player.Seek", the same form the
    // table's rows are turned into.
    std::map<std::string, offered_member> members;
    // Groups: 1 is the '/' of a closing tag, 2 the element name, 3 the attribute text, 4 the '/'
    // of a self-closing tag. Only lowercase names match, so "<!DOCTYPE" and comments are passed
    // over, and tags such as node are matched but ignored.
    std::regex tag_pattern(R"(<(/?)([a-z]+)([^>]*?)(/?)>)");
    // An attribute is a lowercase name and a value in double quotes; single-quoted values would
    // not be read.
    std::regex attribute_pattern(R"(([a-z]+)="([^"]*)\")");
    // The enclosing interface and member as the tags are walked; member stays empty outside a
    // method, signal or property.
    std::string interface, member;
    for (auto tag = std::sregex_iterator(xml.begin(), xml.end(), tag_pattern); tag != std::sregex_iterator(); ++tag) {
        std::string element = (*tag)[2];
        bool closing = (*tag)[1] == "/";
        std::map<std::string, std::string> attributes;
        std::string text = (*tag)[3];
        for (auto a = std::sregex_iterator(text.begin(), text.end(), attribute_pattern); a != std::sregex_iterator(); ++a)
            attributes[(*a)[1]] = (*a)[2];
        // arg and annotation end inside a member, so closing them leaves the member open; any
        // other closing tag (method, signal, property, node) ends it.
        if (closing) {
            if (element == "interface")
                interface.clear();
            else if (element != "arg" && element != "annotation")
                member.clear();
            continue;
        }
        // A member with no args or annotations may be written as a single self-closing tag, which
        // ends it at once.
        bool self_closing = (*tag)[4] == "/";
        if (element == "interface") {
            interface = attributes["name"];
        } else if (element == "method" || element == "signal" || element == "property") {
            member = interface + "." + attributes["name"];
            // A member named twice under one interface is merged into a single entry.
            offered_member &m = members[member];
            m.kind = element;
            // A property's type and access come from its own attributes; a method's or signal's
            // signature is built from its args.
            if (element == "property") {
                m.signature = attributes["type"];
                m.access = attributes["access"];
            }
            if (self_closing)
                member.clear();
        } else if (element == "arg" && !member.empty()) {
            // A signal's args are all taken; a method's are taken unless they are out-args, so an
            // arg with no direction counts as an in-arg. SetPosition's args o and x give "ox".
            if (members[member].kind == "signal" || attributes["direction"] != "out")
                members[member].signature += attributes["type"];
        } else if (element == "annotation" && !member.empty()
                   && attributes["name"] == "org.freedesktop.DBus.Property.EmitsChangedSignal") {
            // Only the value "true" counts; "false", "const" and "invalidates" all read as no
            // change signal.
            members[member].emits_changes = attributes["value"] == "true";
        }
    }
    return members;
}

// Every member of the table must be offered as written, unless it is optional and absent; whatever
// is left over may not be in an org.mpris. interface.
TEST_F(Mpris, OffersTheMpris22Interfaces)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    // --xml gives the introspection data that members_of reads.
    call_result xml = gdbus({"introspect", "--session", "--dest", bus_name, "--object-path",
                             "/org/mpris/MediaPlayer2", "--xml"});
    ASSERT_TRUE(xml.ok) << xml.err;
    auto offered = members_of(xml.out);
    for (const mpris_member &expected : mpris_2_2) {
        std::string key = std::string(expected.interface) + "." + expected.name;
        SCOPED_TRACE(key);
        // A row and the offered member are matched by interface and name; the kind and signature
        // are then checked.
        auto found = offered.find(key);
        if (found == offered.end()) {
            EXPECT_TRUE(expected.optional) << "missing";
            continue;
        }
        EXPECT_EQ(found->second.kind, expected.kind);
        EXPECT_EQ(found->second.signature, expected.signature);
        if (std::string_view(expected.kind) == "property") {
            EXPECT_EQ(found->second.access, expected.access);
            EXPECT_EQ(found->second.emits_changes, expected.emits_changes);
        }
        // Matched members are removed, so what is left after the loop is what the player offers
        // beyond the table.
        offered.erase(found);
    }
    for (const auto &[key, member] : offered) {
        SCOPED_TRACE(key);
        // The standard D-Bus interfaces (Properties and the like) are allowed; anything extra
        // under org.mpris. is not.
        EXPECT_FALSE(key.starts_with("org.mpris.")) << "not in MPRIS 2.2";
    }
}

// Every wait uses start_timeout, since under valgrind the player starts and answers far more
// slowly.
void Mpris::bad_calls(std::vector<std::string> wrapper, std::chrono::milliseconds start_timeout)
{
    const std::string folder = folder_;
    // Two items, so the seek far past the end below has a second item to move to.
    auto zmp = start_zmp({files_->long_ogg, files_->wav}, wrapper);
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg), start_timeout)) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"", start_timeout)) << zmp->errors();
    // Status and title are checked first, so every row below is compared with a known state.
    ASSERT_TRUE(zmp->wait_until([&] { return playerctl({"status"}) == "Playing"; }, start_timeout));
    const std::string title = "long.ogg";
    ASSERT_EQ(playerctl({"metadata", "title"}), title);

    struct row {
        const char *name;
        std::function<call_result()> call;
        const char *error; /* nullptr: succeeds (and is ignored) */
    };
    // Rows either fail with the named D-Bus error or succeed with no effect (nullptr). "--" ends
    // gdbus's options so a negative number passes as an argument; 9223372036854775807 and
    // -9223372036854775808 are the largest and smallest int64. The dbus-send rows send a string to
    // Seek, and SetPosition with no track at all.
    const std::vector<row> rows = {
        {"OpenUri empty", [&] { return player_call("OpenUri", {""}); }, "InvalidArgs"},
        {"OpenUri garbage", [&] { return player_call("OpenUri", {"not a uri at all"}); }, "InvalidArgs"},
        {"OpenUri a descriptor", [&] { return player_call("OpenUri", {"fd://9"}); }, "InvalidArgs"},
        {"OpenUri another scheme", [&] { return player_call("OpenUri", {"ftp://127.0.0.1/x.ogg"}); }, "InvalidArgs"},
        {"OpenUri http without host", [&] { return player_call("OpenUri", {"http:///x.ogg"}); }, "InvalidArgs"},
        {"OpenUri a device", [&] { return player_call("OpenUri", {"file:///dev/zero"}); }, "InvalidArgs"},
        {"OpenUri a folder", [&] { return player_call("OpenUri", {"file://" + folder}); }, "InvalidArgs"},
        {"OpenUri a missing file", [&] { return player_call("OpenUri", {"file://" + folder + "/none.ogg"}); },
         "FileNotFound"},
        {"Volume NaN", [&] { return set_property("Volume", "<nan>"); }, "InvalidArgs"},
        {"Volume infinite", [&] { return set_property("Volume", "<inf>"); }, "InvalidArgs"},
        {"Rate above the maximum", [&] { return set_property("Rate", "<5.0>"); }, "InvalidArgs"},
        {"Rate below the minimum", [&] { return set_property("Rate", "<0.25>"); }, "InvalidArgs"},
        {"Rate negative", [&] { return set_property("Rate", "<-1.0>"); }, "InvalidArgs"},
        {"Rate NaN", [&] { return set_property("Rate", "<nan>"); }, "InvalidArgs"},
        {"Rate of another type", [&] { return set_property("Rate", "<'fast'>"); }, "InvalidArgs"},
        {"Position set", [&] { return set_property("Position", "<int64 5>"); }, "InvalidArgs"},
        {"unknown property", [&] { return set_property("Loudness", "<1.0>"); }, "InvalidArgs"},
        {"Seek with a text", [&] { return send("Seek", {"string:far"}); }, "InvalidArgs"},
        {"SetPosition without a track", [&] { return send("SetPosition", {"int64:5"}); }, "InvalidArgs"},
        {"SetPosition for another track",
         [&] { return player_call("SetPosition", {"/org/Zorbatek/ZMP/track/7", "5000000"}); }, nullptr},
        {"SetPosition past the end",
         [&] { return player_call("SetPosition", {"/org/Zorbatek/ZMP/track/0", "9223372036854775807"}); }, nullptr},
        {"SetPosition negative",
         [&] { return player_call("SetPosition", {"--", "/org/Zorbatek/ZMP/track/0", "-5000000"}); }, nullptr},
        {"Seek to before the start", [&] { return player_call("Seek", {"--", "-9223372036854775808"}); }, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        call_result result = r.call();
        // Rows without an error name must succeed; the others must fail with a name such as
        // "org.freedesktop.DBus.Error.InvalidArgs" in gdbus's or dbus-send's error text.
        if (r.error == nullptr) {
            EXPECT_TRUE(result.ok) << result.err;
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.err.find(std::string("org.freedesktop.DBus.Error.") + r.error), std::string::npos)
                << result.err;
        }
        // After every row, bad or ignored, the player must still be playing the same item.
        EXPECT_EQ(playerctl({"status"}), "Playing");
        EXPECT_EQ(playerctl({"metadata", "title"}), title);
    }
    /* Still on the first item, near its start (the seek before the start
     * took it to 0; SetPosition past the end or negative did nothing). */
    EXPECT_LT(seconds_of(playerctl({"position"})), 10.0);

    /* A seek however far past the end acts as Next. */
    ASSERT_TRUE(player_call("Seek", {"9223372036854775807"}).ok);
    // The largest int64 offset is far past any item's end, so the player must move on to item 2.
    EXPECT_TRUE(zmp->wait_for_log(playing_line(2, files_->wav), start_timeout)) << zmp->errors();
    /* Good URIs are each added and played, every time. */
    for (int item = 3; item <= 5; ++item) {
        SCOPED_TRACE(item);
        const std::string uri = "file://" + files_->ogg;
        ASSERT_TRUE(player_call("OpenUri", {uri}).ok);
        EXPECT_TRUE(zmp->wait_for_log(playing_line(item, files_->ogg), start_timeout)) << zmp->errors();
    }
    // GLib's CRITICAL and WARNING messages must not appear on the error stream at any point of the
    // run.
    EXPECT_EQ(zmp->errors().find("CRITICAL"), std::string::npos) << zmp->errors();
    EXPECT_EQ(zmp->errors().find("WARNING"), std::string::npos) << zmp->errors();
    ASSERT_TRUE(gdbus({"call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                       "--method", "org.mpris.MediaPlayer2.Quit"})
                    .ok);
    // Quit must end the run within the timeout and with status 0.
    outcome result = zmp->wait_for_exit(start_timeout);
    ASSERT_TRUE(result.exited);
    // The error stream is printed on failure because that is where valgrind writes its report when
    // the player runs under it.
    EXPECT_EQ(result.status, 0) << "valgrind's report: " << zmp->errors();
}

TEST_F(Mpris, BadCallsGetErrorsAndPlaybackGoesOn)
{
    // Without a wrapper, the usual timeout applies.
    bad_calls({}, default_timeout);
}

// The 180 s timeout leaves room for the player's slower start and calls under valgrind.
TEST_F(Mpris, BadCallsUnderValgrind)
{
    std::vector<std::string> wrapper = valgrind_wrapper();
    if (wrapper.empty())
        GTEST_SKIP() << "valgrind is not installed, or cannot run a sanitized build";
    bad_calls(wrapper, 180s);
}

TEST_F(Mpris, TitlesAreDisplayNames)
{
    http_server server(files_->directory);
    ASSERT_EQ(server.start_error(), "");
    /* A file name in Latin-1, not UTF-8, and a URL whose name is escaped. */
    const std::string latin1 = folder_ + "/caf\xe9.ogg";
    std::filesystem::copy_file(files_->ogg, latin1);
    // "%6C" is the percent-escape of "l", so the unescaped name is long.ogg.
    const std::string escaped = server.url("/%6Cong.ogg");
    auto zmp = start_zmp({latin1, escaped});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    // The Latin-1 byte does not reach the bus as it is: the title expected has other bytes in its
    // place, so the string is valid UTF-8.
    EXPECT_TRUE(playerctl_says(*zmp, {"metadata", "title"}, "caf\xef\xbf\xbd.ogg"))
        << playerctl({"metadata", "title"}).value_or("(none)");
    ASSERT_TRUE(playerctl({"next"}));
    // The escaped URL's title is its unescaped file name.
    EXPECT_TRUE(playerctl_says(*zmp, {"metadata", "title"}, "long.ogg"))
        << playerctl({"metadata", "title"}).value_or("(none)");
    EXPECT_EQ(zmp->errors().find("CRITICAL"), std::string::npos) << zmp->errors();
}

/* Watchers hear exactly what changed: a pause is a status, not new
 * Metadata; a seek is Seeked alone; a stop takes the track away. */
TEST_F(Mpris, SignalsExactlyWhatChanged)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    ASSERT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    // The length being known means Metadata has settled before the monitor starts, so any Metadata
    // heard later is a real change.
    ASSERT_TRUE(zmp->wait_until([&] { return seconds_of(playerctl({"metadata", "mpris:length"})) > 0; }));
    run monitor({.arguments = {"monitor", "--session", "--dest", bus_name},
                 .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
                 .executable = find_program("gdbus"),
                 .plain = true});
    // The monitor must print its first line before the pause loop starts.
    ASSERT_TRUE(monitor.wait_for_output_text("Monitoring signals")) << monitor.errors();
    /* The monitor's match rule may come after its first line: the pause
     * is repeated until it is heard. */
    ASSERT_TRUE(monitor.wait_until([&] {
        (void) playerctl({"pause"});
        (void) playerctl({"play"});
        return monitor.output().find("'PlaybackStatus': <'Paused'>") != std::string::npos;
    })) << monitor.output();
    // The seek is made while playing, and its Seeked signal must come before the next step.
    ASSERT_TRUE(playerctl({"position", "10"}));
    ASSERT_TRUE(monitor.wait_for_output_text("Seeked (int64 10000000,)")) << monitor.output();
    ASSERT_TRUE(playerctl({"pause"}));
    // The last Paused status must come after the Seeked signal, i.e. the pause below has been
    // heard; an earlier Paused from the loop above always exists, so rfind never gives npos here.
    ASSERT_TRUE(monitor.wait_until([&] {
        std::string out = monitor.output();
        return out.rfind("'PlaybackStatus': <'Paused'>") > out.find("Seeked");
    })) << monitor.output();
    // None of the pauses, plays or the seek may bring a Metadata signal, and Position must never
    // be signalled.
    EXPECT_EQ(monitor.output().find("'Metadata'"), std::string::npos) << monitor.output();
    EXPECT_EQ(monitor.output().find("'Position'"), std::string::npos) << monitor.output();

    /* Stopped, the item's length is no longer known: the Metadata heard is
     * the one a client reads. */
    ASSERT_TRUE(playerctl({"stop"}));
    // The stop's status must be heard before the Metadata that follows it is looked for.
    ASSERT_TRUE(monitor.wait_for_output_text("'PlaybackStatus': <'Stopped'>")) << monitor.output();
    std::string out = monitor.output();
    // "'Metadata': " is 12 characters, so heard + 12 is the start of the variant, which runs to
    // the first "}>" closing its dictionary. A signal with "<{'xesam:title': <'long.ogg'>}>" must
    // match a Get reply of "(<{'xesam:title': <'long.ogg'>}>,)".
    std::size_t heard = out.find("'Metadata': ", out.find("'PlaybackStatus': <'Stopped'>"));
    ASSERT_NE(heard, std::string::npos) << out;
    std::string heard_value = out.substr(heard + 12, out.find("}>", heard) + 2 - heard - 12);
    EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", "Metadata"), "(" + heard_value + ",)");
}

/* MPRIS: "If playback is paused or stopped, it remains that way" for Next
 * and Previous, and a seek past the end acts as Next. */
TEST_F(Mpris, NextPreviousAndSeeksKeepAPausedOrStoppedPlayerSo)
{
    // Two items, paused at the start, so Next and Previous each have an item to move to.
    auto zmp = start_zmp({files_->long_ogg, files_->wav});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    ASSERT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    ASSERT_TRUE(playerctl({"pause"}));
    ASSERT_TRUE(playerctl_says(*zmp, {"status"}, "Paused"));
    struct row {
        const char *name;
        std::function<bool()> call;
        const char *title;
        const char *status;
    };
    // The rows run in order and each starts from the state the one before left: after Stop the
    // player is on tone.wav, so Previous goes back to long.ogg and Next forward again. Only Play
    // may change the status.
    const std::vector<row> rows = {
        {"Next while paused", [&] { return player_call("Next").ok; }, "tone.wav", "Paused"},
        {"Previous while paused", [&] { return player_call("Previous").ok; }, "long.ogg", "Paused"},
        {"Seek past the end while paused", [&] { return player_call("Seek", {"9223372036854775807"}).ok; },
         "tone.wav", "Paused"},
        {"Stop", [&] { return player_call("Stop").ok; }, "tone.wav", "Stopped"},
        {"Previous while stopped", [&] { return player_call("Previous").ok; }, "long.ogg", "Stopped"},
        {"Next while stopped", [&] { return player_call("Next").ok; }, "tone.wav", "Stopped"},
        {"Play", [&] { return player_call("Play").ok; }, "tone.wav", "Playing"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each call must succeed before its effect on title and status is polled.
        ASSERT_TRUE(r.call());
        EXPECT_TRUE(playerctl_says(*zmp, {"metadata", "title"}, r.title))
            << playerctl({"metadata", "title"}).value_or("(none)");
        EXPECT_TRUE(playerctl_says(*zmp, {"status"}, r.status)) << playerctl({"status"}).value_or("(none)");
    }
}

/* In random order every item plays once a pass, also when Next comes
 * while the item chosen to follow has been handed to the pipeline and has
 * not started yet. */
TEST_F(Mpris, NextInRandomOrderLeavesNoItemOutOfThePass)
{
    // Three copies of one file under different names, so each play can be told apart by its file
    // name.
    std::vector<std::string> items;
    for (const char *name : {"a.wav", "b.wav", "c.wav"}) {
        items.push_back(folder_ + "/" + name);
        std::filesystem::copy_file(files_->wav, items.back());
    }
    std::vector<std::string> arguments{"--random"};
    arguments.insert(arguments.end(), items.begin(), items.end());
    // --random plays the items in random order.
    auto zmp = start_zmp(arguments);
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    auto lines_starting = [&](const std::string &start) {
        std::vector<std::string> found;
        for (const std::string &line : zmp->log_lines())
            if (line.starts_with(start))
                found.push_back(line);
        return found;
    };
    // Next is sent once an item chosen to follow has been handed to the pipeline, which is the
    // case the test is about.
    ASSERT_TRUE(zmp->wait_until([&] { return !lines_starting("event queued ").empty(); })) << zmp->errors();
    ASSERT_TRUE(player_call("Next").ok);
    // The whole pass may take up to 60 s; the end of the playlist is logged even though the player
    // stays open.
    ASSERT_TRUE(zmp->wait_for_log("event playlist-end", 60s)) << zmp->errors();
    std::set<std::string> played;
    for (const std::string &line : lines_starting("event playing "))
        played.insert(line.substr(line.find('"')));
    EXPECT_EQ(played.size(), items.size()) << testing::PrintToString(zmp->log_lines());
}

/* A seek, or a new speed, once the item after the one playing has been
 * handed to the pipeline: the item plays on from there, and the next one
 * after it (the pipeline once stalled for good here). */
TEST_F(Mpris, SeeksAfterTheNextItemWasQueuedLeavePlaybackGoingOn)
{
    // Each row changes playback once the second item has been handed to the pipeline: a seek
    // forward, a seek back, or a new rate.
    struct row {
        const char *name;
        std::vector<std::string> call; /* a player method and its arguments, or a property to set */
    };
    const std::vector<row> rows = {
        {"Seek forward", {"Seek", "300000"}},
        /* As one word: gdbus would take a leading minus for an option. */
        {"Seek back", {"Seek", "int64 -300000"}},
        {"Rate", {"Rate", "1.5"}},
    };
    // Every row runs on a fresh player.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto zmp = start_zmp({files_->ogg, files_->wav});
        ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
        ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->ogg))) << zmp->errors();
        // "event queued 2 " means item 2 has been handed to the pipeline while item 1 is still
        // playing.
        ASSERT_TRUE(zmp->wait_until([&] {
            for (const std::string &line : zmp->log_lines())
                if (line.starts_with("event queued 2 "))
                    return true;
            return false;
        })) << zmp->errors();
        // Rate is a property, so it is set through Properties.Set with "<1.5>"; the seeks are
        // Player methods called through player_call.
        if (r.call[0] == "Rate")
            ASSERT_TRUE(client({"gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.zmp", "--object-path",
                                "/org/mpris/MediaPlayer2", "--method", "org.freedesktop.DBus.Properties.Set",
                                "org.mpris.MediaPlayer2.Player", "Rate", "<" + r.call[1] + ">"}));
        else
            ASSERT_TRUE(player_call(r.call[0], {r.call[1]}).ok);
        // Item 2 must still start, within 30 s, after the change.
        EXPECT_TRUE(zmp->wait_for_log(playing_line(2, files_->wav), 30s)) << zmp->errors();
        /* The item went on: one start said, one seek (a speed is none). */
        std::vector<std::string> lines = zmp->log_lines();
        // Counts the log lines taken once item 2 had started.
        auto count = [&](const std::string &start) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(start); });
        };
        // Item 1 must have been announced once only: it went on rather than starting again.
        EXPECT_EQ(count(playing_line(1, files_->ogg)), 1) << testing::PrintToString(lines);
        // A seek is logged once as seeked; a rate change must not be logged as a seek.
        EXPECT_EQ(count("event seeked "), r.call[0] == "Rate" ? 0 : 1) << testing::PrintToString(lines);
    }
}

// With no session bus the bus interface fails, the run falls back to the next interface and plays
// to its end with status 0.
TEST(MprisWithoutBus, FailsCleanlyAndTheRunGoesOn)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    // The bus address points to a path where no bus can be.
    run zmp({.arguments = {"--aout=null", "--vout=null", "--play-and-exit", files->ogg},
             .environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}});
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::string errors = zmp.errors();
    // The failure must be reported once: no "dbus" may appear after the end of this first line.
    auto first = errors.find("morvane: dbus: no session bus: ");
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("dbus", errors.find('\n', first)), std::string::npos) << errors;
    std::vector<std::string> lines = zmp.log_lines();
    // The interfaces are asked for as "dbus,none", so when dbus fails, "none" must be the very
    // next interface started.
    auto call = std::find(lines.begin(), lines.end(), "libzmp_add_intf \"dbus,none\"");
    ASSERT_NE(call, lines.end());
    ASSERT_NE(call + 1, lines.end());
    EXPECT_EQ(call[1], "event intf-started \"none\"");
    // The first item must play even though the bus could not be reached.
    EXPECT_NE(std::find(lines.begin(), lines.end(), playing_line(1, files->ogg)), lines.end());
}

} // namespace
} // namespace gst_test
