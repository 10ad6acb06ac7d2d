/* zmp on a real sound server: a PulseAudio daemon of the test's own, with
 * a null sink, in a private runtime folder that zmp finds as a user's. What
 * the server reports of zmp's stream (pactl) shows the buffering zmp asked
 * for and whether the stream is corked. */
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "harness.h"

namespace gst_test {
namespace {

/* One sink-input as `pactl list sink-inputs` shows it. */
struct stream_report {
    bool corked = false;
    long buffer_latency_us = -1;
};

/* A video that plays long enough to be looked at: 20 s of a small Theora
 * picture with Vorbis sound, made once beside the other media. Empty, with
 * why in reason, when it cannot be made. */
std::string long_video(const media_files &files, std::string &reason)
{
    static std::string path;
    static std::string failure;
    if (path.empty() && failure.empty()) {
        std::string file = files.directory + "/long_video.ogv";
        failure = make_with_gst_launch({{"audiotestsrc", "num-buffers=862", "!", "audioconvert", "!", "vorbisenc", "!",
                                         "queue", "!", "mux.", "videotestsrc", "num-buffers=200", "!",
                                         "video/x-raw,width=64,height=48,framerate=10/1", "!", "theoraenc", "!",
                                         "queue", "!", "oggmux", "name=mux", "!", "filesink", "location=" + file}});
        if (failure.empty())
            path = file;
    }
    reason = failure;
    return path;
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (find_program("pulseaudio").empty())
            GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_NE(find_program("pactl"), "") << "pactl is missing (pulseaudio-utils)";
        files_ = media(&reason_);
        if (files_ == nullptr)
            GTEST_SKIP() << reason_;
        folder_ = temporary_folder("zmp-gst-pulse-");
        ASSERT_NE(folder_, "");
        runtime_ = folder_ + "/runtime";
        home_ = folder_ + "/home";
        std::filesystem::create_directories(runtime_);
        std::filesystem::create_directories(home_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        daemon_ = std::make_unique<run>(launch_options{
            .arguments = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disallow-exit",
                          "--log-target=stderr", "--load=module-native-protocol-unix auth-anonymous=1",
                          "--load=module-null-sink"},
            .environment = server_environment(),
            .executable = find_program("pulseaudio"),
            .plain = true});
        ASSERT_EQ(daemon_->start_error(), "");
        ASSERT_TRUE(daemon_->wait_until([&] { return pactl({"info"}).has_value(); })) << daemon_->errors();
    }

    void TearDown() override
    {
        daemon_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> server_environment() const
    {
        return {{"XDG_RUNTIME_DIR", runtime_}, {"HOME", home_}, {"PULSE_SERVER", std::nullopt}};
    }

    std::optional<std::string> pactl(const std::vector<std::string> &arguments) const
    {
        std::vector<std::string> command{find_program("pactl")};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command_output(command, {{"XDG_RUNTIME_DIR", runtime_}, {"HOME", home_}}, 5s);
    }

    /* The streams playing to the server, by index. */
    std::map<int, stream_report> streams() const
    {
        std::map<int, stream_report> found;
        std::istringstream text(pactl({"list", "sink-inputs"}).value_or(""));
        stream_report *current = nullptr;
        for (std::string line; std::getline(text, line);) {
            std::size_t start = line.find_first_not_of(" \t");
            std::string field = start == std::string::npos ? "" : line.substr(start);
            if (field.rfind("Sink Input #", 0) == 0)
                current = &found[std::atoi(field.c_str() + 12)];
            else if (current != nullptr && field.rfind("Corked: ", 0) == 0)
                current->corked = field == "Corked: yes";
            else if (current != nullptr && field.rfind("Buffer Latency: ", 0) == 0)
                current->buffer_latency_us = std::atol(field.c_str() + 16);
        }
        return found;
    }

    /* The one stream, once it plays with what condition asks of it. */
    bool stream_plays_with(const run &zmp, const std::function<bool(const stream_report &)> &condition) const
    {
        return zmp.wait_until([&] {
            auto now = streams();
            return now.size() == 1 && !now.begin()->second.corked && condition(now.begin()->second);
        });
    }

    std::string describe_streams() const { return pactl({"list", "sink-inputs"}).value_or("(pactl failed)"); }

    std::unique_ptr<run> start_zmp(const std::vector<std::string> &items, input in = input::null) const
    {
        std::vector<std::string> arguments{"--vout=null", "--keep-open"};
        arguments.insert(arguments.end(), items.begin(), items.end());
        return std::make_unique<run>(
            launch_options{.arguments = arguments, .environment = server_environment(), .in = in});
    }

    std::string reason_;
    const media_files *files_ = nullptr;
    std::string folder_;
    std::string runtime_;
    std::string home_;
    std::unique_ptr<run> daemon_;
};

/* pulsesink's own buffer is 200 ms, of which the stream holds about half
 * (the sink the rest); music asks for a second, of which the stream holds
 * 500-800 ms. */
constexpr long default_buffer_most_us = 300000;
constexpr long music_buffer_least_us = 500000;

TEST_F(SoundServer, MusicGetsADeepBufferAndVideoKeepsTheSinksOwn)
{
    struct item_case {
        const char *name;
        std::string file;
        bool music;
    };
    std::string video = long_video(*files_, reason_);
    ASSERT_NE(video, "") << reason_;
    const item_case cases[] = {
        {"Vorbis alone", files_->long_ogg, true},
        {"Theora video with Vorbis sound", video, false},
    };
    for (const item_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto zmp = start_zmp({c.file});
        ASSERT_TRUE(zmp->wait_for_log(playing_line(1, c.file))) << zmp->errors();
        EXPECT_TRUE(zmp->wait_for_log(c.music ? "event audio-buffering music" : "event audio-buffering default"))
            << zmp->errors();
        if (c.music) {
            EXPECT_TRUE(stream_plays_with(*zmp, [](const stream_report &s) {
                return s.buffer_latency_us >= music_buffer_least_us;
            })) << describe_streams();
        } else {
            /* A loaded server lets the stream's share grow for a moment;
             * the sink's own buffer soon shows below what music's ever
             * drains to while it plays. */
            EXPECT_TRUE(stream_plays_with(*zmp, [](const stream_report &s) {
                return s.buffer_latency_us > 0 && s.buffer_latency_us <= default_buffer_most_us;
            })) << describe_streams();
        }
        EXPECT_EQ(zmp->errors().find("failed"), std::string::npos) << zmp->errors();
        ASSERT_TRUE(zmp->send(SIGTERM));
        EXPECT_TRUE(zmp->wait_for_exit().exited);
        EXPECT_TRUE(zmp->wait_until([&] { return streams().empty(); }, 5s)) << describe_streams();
    }
}

/* A deep buffer must not hold up the controls: pause corks the stream on
 * the server, resume uncorks it, a seek leaves it playing. */
TEST_F(SoundServer, PauseCorksTheMusicStream)
{
    auto zmp = start_zmp({files_->long_ogg}, input::pty);
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event audio-buffering music")) << zmp->errors();
    ASSERT_TRUE(stream_plays_with(*zmp, [](const stream_report &s) {
        return s.buffer_latency_us >= music_buffer_least_us;
    })) << describe_streams();

    ASSERT_TRUE(zmp->write_input(" "));
    ASSERT_TRUE(zmp->wait_for_log("event paused"));
    EXPECT_TRUE(zmp->wait_until([&] {
        auto now = streams();
        return now.size() == 1 && now.begin()->second.corked;
    })) << describe_streams();

    ASSERT_TRUE(zmp->write_input(" "));
    ASSERT_TRUE(zmp->wait_for_log("event resumed"));
    EXPECT_TRUE(stream_plays_with(*zmp, [](const stream_report &) { return true; })) << describe_streams();

    /* Right: 5 s on. */
    ASSERT_TRUE(zmp->write_input("\x1b[C"));
    ASSERT_TRUE(zmp->wait_until([&] {
        for (const std::string &line : zmp->log_lines())
            if (line.rfind("event seeked ", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_TRUE(stream_plays_with(*zmp, [](const stream_report &s) {
        return s.buffer_latency_us >= music_buffer_least_us;
    })) << describe_streams();
    ASSERT_TRUE(zmp->write_input("q"));
    EXPECT_TRUE(zmp->wait_for_exit().exited);
}

} // namespace
} // namespace gst_test
