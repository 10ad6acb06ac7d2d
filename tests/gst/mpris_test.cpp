/* The "dbus" interface with real clients: zmp on a private session bus,
 * driven and read by playerctl and gdbus. */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "harness.h"
#include "http_server.h"

namespace gst_test {
namespace {

constexpr char bus_name[] = "org.mpris.MediaPlayer2.zmp";

/* Anonymous clients are let in: as root, zmp runs under another uid in a
 * user namespace of its own, which the bus cannot match to its peer
 * credentials. */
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

class Mpris : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"dbus-daemon", "playerctl", "gdbus"})
            if (find_program(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        std::string reason;
        files_ = media(&reason);
        if (files_ == nullptr)
            GTEST_SKIP() << reason;

        folder_ = temporary_folder("zmp-gst-bus-");
        ASSERT_NE(folder_, "");
        std::string config = bus_configuration;
        config.replace(config.find("@SOCKET@"), 8, folder_ + "/bus");
        std::ofstream(folder_ + "/bus.conf") << config;
        daemon_ = std::make_unique<run>(launch_options{
            .arguments = {"--config-file=" + folder_ + "/bus.conf", "--nofork", "--print-address"},
            .executable = find_program("dbus-daemon"),
            .plain = true});
        ASSERT_EQ(daemon_->start_error(), "");
        ASSERT_TRUE(daemon_->wait_for_output_text("\n")) << daemon_->errors();
        address_ = daemon_->output().substr(0, daemon_->output().find('\n'));
    }

    void TearDown() override
    {
        daemon_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    std::unique_ptr<run> start_zmp(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--aout=null", "--vout=null"});
        return std::make_unique<run>(
            launch_options{.arguments = arguments, .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
    }

    std::optional<std::string> client(std::vector<std::string> command)
    {
        command[0] = find_program(command[0]);
        auto text = command_output(command, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        if (text && !text->empty() && text->back() == '\n')
            text->pop_back();
        return text;
    }

    std::optional<std::string> playerctl(const std::vector<std::string> &arguments)
    {
        std::vector<std::string> command{"playerctl", "--player=zmp"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return client(command);
    }

    std::optional<std::string> property(const std::string &interface, const std::string &name)
    {
        return client({"gdbus", "call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                       "--method", "org.freedesktop.DBus.Properties.Get", interface, name});
    }

    bool name_on_bus(const std::string &name)
    {
        auto names = client({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
        return names && names->find("'" + name + "'") != std::string::npos;
    }

    bool playerctl_says(const run &zmp, const std::vector<std::string> &arguments, const std::string &expected)
    {
        return zmp.wait_until([&] { return playerctl(arguments) == expected; });
    }

    double seconds_of(const std::optional<std::string> &text) { return text ? std::atof(text->c_str()) : -1.0; }

    const media_files *files_ = nullptr;
    std::string folder_;
    std::unique_ptr<run> daemon_;
    std::string address_;
};

TEST_F(Mpris, NameIsOnTheBusForTheRunOnly)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_EQ(zmp->start_error(), "");
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
    EXPECT_TRUE(name_on_bus(bus_name));
    ASSERT_TRUE(zmp->send(SIGTERM));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(name_on_bus(bus_name));
}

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
    auto zmp = start_zmp({files_->long_ogg, files_->wav});
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\""));

    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    EXPECT_EQ(playerctl({"metadata", "title"}), "long.ogg");
    EXPECT_EQ(playerctl({"metadata", "xesam:url"}), "file://" + files_->long_ogg);
    /* 1292 buffers of 1024 samples at 44.1 kHz, in microseconds. */
    EXPECT_TRUE(zmp->wait_until([&] {
        double length = seconds_of(playerctl({"metadata", "mpris:length"}));
        return length > 29.9e6 && length < 30.1e6;
    })) << playerctl({"metadata", "mpris:length"}).value_or("(none)");

    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Paused"));
    double paused_at = seconds_of(playerctl({"position"}));
    EXPECT_GE(paused_at, 0.0);
    EXPECT_LT(paused_at, 29.0);

    ASSERT_TRUE(playerctl({"position", "20"}));
    EXPECT_TRUE(zmp->wait_until([&] { return seconds_of(playerctl({"position"})) >= 19.9; }));
    ASSERT_TRUE(playerctl({"position", "5-"}));
    EXPECT_TRUE(zmp->wait_until([&] {
        double position = seconds_of(playerctl({"position"}));
        return position >= 14.9 && position < 15.5;
    })) << playerctl({"position"}).value_or("(none)");

    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
    ASSERT_TRUE(playerctl({"next"}));
    EXPECT_TRUE(zmp->wait_for_log(playing_line(2, files_->wav))) << zmp->errors();
    EXPECT_TRUE(playerctl_says(*zmp, {"metadata", "title"}, "tone.wav"));
    ASSERT_TRUE(playerctl({"stop"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Stopped"));
    ASSERT_TRUE(playerctl({"play"}));
    EXPECT_TRUE(playerctl_says(*zmp, {"status"}, "Playing"));
}

TEST_F(Mpris, DescribesThePlayer)
{
    auto zmp = start_zmp({files_->long_ogg});
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"dbus\"")) << zmp->errors();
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
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(property(r.interface, r.name), r.value);
    }
    auto schemes = property("org.mpris.MediaPlayer2", "SupportedUriSchemes");
    ASSERT_TRUE(schemes);
    EXPECT_NE(schemes->find("'file'"), std::string::npos);
    // The types offered on the bus are those the desktop entry offers.
    std::ifstream entry(GST_TEST_SOURCE_DIR "/../../data/org.Zorbatek.ZMP.desktop");
    std::string line, types;
    while (std::getline(entry, line))
        if (line.rfind("MimeType=", 0) == 0)
            for (std::size_t start = 9, end; (end = line.find(';', start)) != std::string::npos; start = end + 1)
                types += (types.empty() ? "'" : ", '") + line.substr(start, end - start) + "'";
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(property("org.mpris.MediaPlayer2", "SupportedMimeTypes"), "(<[" + types + "]>,)");

    ASSERT_TRUE(client({"gdbus", "call", "--session", "--dest", bus_name, "--object-path", "/org/mpris/MediaPlayer2",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player", "Volume",
                        "<0.25>"}));
    EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", "Volume"), "(<0.25>,)");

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
    EXPECT_NE(monitor.output().find("org.freedesktop.DBus.Properties.PropertiesChanged "
                                    "('org.mpris.MediaPlayer2.Player'"),
              std::string::npos)
        << monitor.output();

    ASSERT_TRUE(playerctl({"position", "10"}));
    EXPECT_TRUE(monitor.wait_for_output_text("org.mpris.MediaPlayer2.Player.Seeked (int64 10000000,)"))
        << monitor.output();
}

/* A stream that stalls before its first buffer: the position stays
 * unknown and the pipeline never settles. Seeks asked for meanwhile must
 * hold up neither the calls behind them nor the end of the run. */
TEST_F(Mpris, SeeksOnAStalledStreamHoldUpNeitherCallsNorTheEnd)
{
    if (find_program("dbus-send").empty())
        GTEST_SKIP() << "dbus-send is not installed";
    http_server server(files_->directory);
    ASSERT_EQ(server.start_error(), "");
    const std::string stalled = server.url("/stall/" + std::filesystem::path(files_->long_ogg).filename().string());
    /* Well inside the shutdown window, and well under the 20 s that twenty
     * seeks waiting a second each once took. */
    constexpr auto bound = 5s;
    for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signo);
        auto zmp = start_zmp({stalled});
        ASSERT_TRUE(zmp->wait_for_log("libzmp_playlist_play -1 0 NULL")) << zmp->errors();
        ASSERT_TRUE(zmp->wait_until([&] { return property("org.mpris.MediaPlayer2.Player", "PlaybackStatus")
                                                      == "(<'Playing'>,)"; }));
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(command_output({find_program("dbus-send"), "--session", "--type=method_call",
                                        "--dest=" + std::string(bus_name),
                                        "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Seek",
                                        "int64:1000000"},
                                       {{"DBUS_SESSION_BUS_ADDRESS", address_}}));
        auto position = command_output({find_program("gdbus"), "call", "--session", "--dest", bus_name,
                                         "--object-path", "/org/mpris/MediaPlayer2", "--method",
                                         "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player",
                                         "Position"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", address_}}, bound);
        EXPECT_EQ(position, "(<int64 0>,)\n");
        ASSERT_TRUE(zmp->send(signo));
        outcome result = zmp->wait_for_exit(bound);
        ASSERT_TRUE(result.exited) << "still running " << bound.count() << " s after the signal";
        EXPECT_EQ(result.status, 0);
    }
}

TEST(MprisWithoutBus, FailsCleanlyAndTheRunGoesOn)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    run zmp({.arguments = {"--aout=null", "--vout=null", "--play-and-exit", files->ogg},
             .environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}});
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::string errors = zmp.errors();
    auto first = errors.find("morvane: dbus: no session bus: ");
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("dbus", errors.find('\n', first)), std::string::npos) << errors;
    std::vector<std::string> lines = zmp.log_lines();
    auto call = std::find(lines.begin(), lines.end(), "libzmp_add_intf \"dbus,none\"");
    ASSERT_NE(call, lines.end());
    ASSERT_NE(call + 1, lines.end());
    EXPECT_EQ(call[1], "event intf-started \"none\"");
    EXPECT_NE(std::find(lines.begin(), lines.end(), playing_line(1, files->ogg)), lines.end());
}

} // namespace
} // namespace gst_test
