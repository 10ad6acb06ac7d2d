/* Playlist items as they reach the audio output: zmp plays into a file
 * sink of the test's own, and every good item's samples, which say which
 * item and which sample they are, must arrive whole, once and in order,
 * whatever bad items sit around them; pipes and FIFOs as items, and the
 * termination signals while an item waits for a writer. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "harness.h"
#include "http_server.h"

namespace gst_test {
namespace {

constexpr int sample_rate = 8000;

/* Stereo frames: the left sample names the item (id << 12), the right one
 * counts the item's frames, so that a stretch lost, repeated or moved
 * shows. Anything quieter than an item's left sample is not an item's. */
struct frame {
    std::int16_t left;
    std::int16_t right;
    bool operator==(const frame &) const = default;
};

std::vector<frame> item_frames(int id, int count)
{
    std::vector<frame> frames;
    for (int n = 0; n < count; ++n)
        frames.push_back({static_cast<std::int16_t>(id << 12), static_cast<std::int16_t>(n)});
    return frames;
}

void put_le(std::string &out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string wav_bytes(const std::vector<frame> &frames)
{
    const std::uint32_t data_size = static_cast<std::uint32_t>(frames.size() * 4);
    std::string out = "RIFF";
    put_le(out, 36 + data_size, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2); /* PCM */
    put_le(out, 2, 2);
    put_le(out, sample_rate, 4);
    put_le(out, sample_rate * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data_size, 4);
    for (const frame &f : frames) {
        put_le(out, static_cast<std::uint16_t>(f.left), 2);
        put_le(out, static_cast<std::uint16_t>(f.right), 2);
    }
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<frame> read_frames(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<frame> frames;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        auto sample = [&](std::size_t i) {
            return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i])
                                             | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        };
        frames.push_back({sample(at), sample(at + 2)});
    }
    return frames;
}

/* The items' frames in what reached the sink, and how many others. */
std::pair<std::vector<frame>, std::size_t> split_frames(const std::vector<frame> &frames)
{
    std::vector<frame> items;
    std::size_t others = 0;
    for (const frame &f : frames) {
        if (f.left >= (1 << 12))
            items.push_back(f);
        else
            ++others;
    }
    return {items, others};
}

struct fixtures {
    std::string directory;
    std::string good[4];             /* good[i]: item id i + 1, short */
    std::vector<frame> good_frames[4];
    std::string long_good;           /* id 5, 3 s */
    std::string random_bytes, text, truncated, no_decoder, folder, missing;
    std::string video; /* Theora video with Vorbis silence, 1 s */
    int video_frames;  /* its audio at the sink's rate */
};

/* FLAC's decoders (GStreamer's own, and libav's where it is installed)
 * are ranked out of reach in every run here: FLAC stands for a format
 * this machine cannot decode. */
const std::vector<std::pair<std::string, std::optional<std::string>>> run_environment = {
    {"GST_PLUGIN_FEATURE_RANK", "flacdec:NONE,avdec_flac:NONE"}, {"DISPLAY", std::nullopt},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};

const fixtures *make_fixtures(std::string &reason)
{
    static fixtures f;
    std::string launch = find_program("gst-launch-1.0");
    if (launch.empty()) {
        reason = "gst-launch-1.0 is not installed";
        return nullptr;
    }
    f.directory = temporary_folder("zmp-gst-items-");
    if (f.directory.empty()) {
        reason = "cannot make a folder";
        return nullptr;
    }
    const int lengths[4] = {4000, 3000, 5000, 3500};
    for (int i = 0; i < 4; ++i) {
        f.good[i] = f.directory + "/good" + std::to_string(i + 1) + ".wav";
        f.good_frames[i] = item_frames(i + 1, lengths[i]);
        write_file(f.good[i], wav_bytes(f.good_frames[i]));
    }
    f.long_good = f.directory + "/long.wav";
    write_file(f.long_good, wav_bytes(item_frames(5, 3 * sample_rate)));
    std::mt19937 generator(7);
    std::string noise;
    for (int i = 0; i < 20000; ++i)
        noise.push_back(static_cast<char>(generator() & 0xff));
    f.random_bytes = f.directory + "/random.ogg";
    write_file(f.random_bytes, noise);
    f.text = f.directory + "/notes.txt";
    write_file(f.text, "These are notes, not sound.\n");
    f.truncated = f.directory + "/truncated.wav";
    /* Cut inside the format chunk. */
    write_file(f.truncated, wav_bytes(item_frames(6, 4000)).substr(0, 30));
    f.folder = f.directory + "/folder";
    std::filesystem::create_directory(f.folder);
    f.missing = f.directory + "/not-there.wav";
    f.no_decoder = f.directory + "/tone.flac";
    f.video = f.directory + "/picture.ogv";
    const std::vector<std::vector<std::string>> pipelines = {
        {"audiotestsrc", "num-buffers=20", "!", "audioconvert", "!", "flacenc", "!", "filesink",
         "location=" + f.no_decoder},
        {"oggmux", "name=mux", "!", "filesink", "location=" + f.video, "videotestsrc", "num-buffers=25", "!",
         "video/x-raw,width=160,height=120,framerate=25/1", "!", "theoraenc", "!", "mux.", "audiotestsrc",
         "wave=silence", "samplesperbuffer=800", "num-buffers=10", "!", "audio/x-raw,rate=8000,channels=2", "!",
         "audioconvert", "!", "vorbisenc", "!", "mux."},
    };
    reason = make_with_gst_launch(pipelines);
    if (!reason.empty())
        return nullptr;
    f.video_frames = sample_rate;
    return &f;
}

const fixtures *get_fixtures(std::string &reason)
{
    static std::once_flag once;
    static const fixtures *made = nullptr;
    static std::string why;
    std::call_once(once, [] { made = make_fixtures(why); });
    reason = why;
    return made;
}

#define ITEMS_FIXTURES_OR_SKIP(name)             \
    std::string fixture_reason_;                 \
    const fixtures *name = get_fixtures(fixture_reason_); \
    if (name == nullptr)                         \
        GTEST_SKIP() << fixture_reason_

/* The audio output of a run: a real-time sink that appends to path
 * (playbin takes the sink through READY between items). */
std::string recording_sink(const std::string &path)
{
    return "--audio-sink=audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=2,rate=8000 ! "
           "filesink sync=true append=true location="
        + path;
}

struct played {
    outcome result;
    std::string errors;
    std::vector<frame> frames;
    std::vector<std::string> log;
};

played play_recorded(const std::vector<std::string> &playlist, const std::string &folder)
{
    std::string recording = folder + "/sink.raw";
    std::vector<std::string> arguments{"--vout=null", "--play-and-exit", recording_sink(recording), "--"};
    arguments.insert(arguments.end(), playlist.begin(), playlist.end());
    run zmp({.arguments = arguments, .environment = run_environment});
    played outcome_of_run;
    if (!zmp.start_error().empty()) {
        outcome_of_run.errors = zmp.start_error();
        return outcome_of_run;
    }
    outcome_of_run.result = zmp.wait_for_exit(60s);
    outcome_of_run.errors = zmp.errors();
    outcome_of_run.log = zmp.log_lines();
    outcome_of_run.frames = read_frames(recording);
    std::filesystem::remove(recording);
    return outcome_of_run;
}

TEST(Items, GoodItemsReachTheOutputWholeAndEachBadItemIsReportedOnce)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    /* Nothing of that name in the folder it serves: a 404. */
    http_server server(f->directory);
    ASSERT_EQ(server.start_error(), "");
    const std::string folder = temporary_folder("zmp-gst-record-");
    struct bad_kind {
        const char *name;
        std::string item;
        std::string reason; /* the start of the reason */
    };
    const std::vector<bad_kind> kinds = {
        {"random bytes", f->random_bytes, ""},
        {"text", f->text, "not a media file"},
        {"truncated", f->truncated, ""},
        {"no decoder", f->no_decoder, "no decoder for Free Lossless Audio Codec (FLAC); install"},
        {"unreachable", "http://127.0.0.1:9/stream.wav", ""},
        {"not found", server.url("/gone.wav"), ""},
        {"missing", f->missing, "No such file or directory"},
        {"folder with no media", f->folder, "the folder has no media files"},
        /* Would read a descriptor of zmp's own. */
        {"descriptor", "fd://0", "fd: URIs are not accepted"},
    };
    enum class place { first, between, last, twice, after_video };
    const char *place_names[] = {"first", "between", "last", "twice", "after video"};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        /* Every kind between two good items, and at one other place; the
         * files playbin finds bad also behind a video, whose elements are
         * still about when they fail. */
        const place second_places[] = {place::first, place::last, place::twice};
        std::vector<place> places{place::between, second_places[k % 3]};
        if (k <= 3)
            places.push_back(place::after_video);
        for (place where : places) {
            const bad_kind &bad = kinds[k];
            SCOPED_TRACE(std::string(bad.name) + ", " + place_names[static_cast<int>(where)]);
            std::vector<std::string> playlist;
            std::vector<frame> expected;
            int bad_count = 1;
            auto good = [&](int i) {
                playlist.push_back(f->good[i]);
                expected.insert(expected.end(), f->good_frames[i].begin(), f->good_frames[i].end());
            };
            switch (where) {
            case place::first:
                playlist.push_back(bad.item);
                good(0);
                good(1);
                break;
            case place::between:
                good(0);
                playlist.push_back(bad.item);
                good(1);
                break;
            case place::last:
                good(2);
                good(3);
                playlist.push_back(bad.item);
                break;
            case place::twice:
                good(3);
                playlist.push_back(bad.item);
                playlist.push_back(bad.item);
                good(2);
                bad_count = 2;
                break;
            case place::after_video:
                playlist.push_back(f->video);
                playlist.push_back(bad.item);
                good(0);
                break;
            }
            played run_result = play_recorded(playlist, folder);
            ASSERT_TRUE(run_result.result.exited) << run_result.errors;
            EXPECT_EQ(run_result.result.status, 0);
            EXPECT_EQ(count_of(run_result.errors, "morvane: cannot play " + bad.item + ": " + bad.reason),
                      static_cast<std::size_t>(bad_count))
                << run_result.errors;
            EXPECT_EQ(count_of(run_result.errors, "morvane: cannot play "), static_cast<std::size_t>(bad_count))
                << run_result.errors;
            auto [items, others] = split_frames(run_result.frames);
            EXPECT_EQ(items.size(), expected.size());
            EXPECT_TRUE(items == expected) << "the items' frames differ from what was played";
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(Items, AudioBeforeAndAfterVideoIsPlayedWhole)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    const std::string folder = temporary_folder("zmp-gst-record-");
    played run_result = play_recorded({f->long_good, f->video, f->good[1]}, folder);
    ASSERT_TRUE(run_result.result.exited) << run_result.errors;
    EXPECT_EQ(run_result.result.status, 0);
    EXPECT_EQ(count_of(run_result.errors, "morvane: cannot play "), 0u) << run_result.errors;
    std::vector<frame> expected = item_frames(5, 3 * sample_rate);
    expected.insert(expected.end(), f->good_frames[1].begin(), f->good_frames[1].end());
    auto [items, others] = split_frames(run_result.frames);
    EXPECT_EQ(items.size(), expected.size());
    EXPECT_TRUE(items == expected) << "the items' frames differ from what was played";
    /* The video's silence, not a few milliseconds of it. */
    EXPECT_GE(others, static_cast<std::size_t>(f->video_frames / 2));
    std::filesystem::remove_all(folder);
}

/* Items shorter than the look at what follows each one: playbin reads
 * such an item to its end before it is heard, and asks then for the next.
 * After the first, every one is taken without a stop, and none of their
 * samples is lost or repeated. */
TEST(Items, ShortItemsFollowOneAnotherWithoutAStop)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    const std::string folder = temporary_folder("zmp-gst-record-");
    const int count = 7, frames_each = 3 * sample_rate / 10;
    std::vector<std::string> playlist;
    std::vector<frame> expected;
    for (int id = 1; id <= count; ++id) {
        playlist.push_back(folder + "/short" + std::to_string(id) + ".wav");
        std::vector<frame> frames = item_frames(id, frames_each);
        write_file(playlist.back(), wav_bytes(frames));
        expected.insert(expected.end(), frames.begin(), frames.end());
    }
    played run_result = play_recorded(playlist, folder);
    ASSERT_TRUE(run_result.result.exited) << run_result.errors;
    EXPECT_EQ(run_result.result.status, 0);
    auto [items, others] = split_frames(run_result.frames);
    EXPECT_EQ(items.size(), expected.size());
    EXPECT_TRUE(items == expected) << "the items' frames differ from what was played";
    EXPECT_EQ(others, 0u);
    std::vector<int> queued;
    for (const std::string &line : run_result.log)
        if (line.starts_with("event queued "))
            queued.push_back(std::atoi(line.c_str() + std::strlen("event queued ")));
    /* The first join may come before anything after the first item could
     * be looked at; one more is allowed for a machine too busy to look
     * ahead in time. */
    EXPECT_GE(queued.size(), static_cast<std::size_t>(count - 3)) << testing::PrintToString(run_result.log);
    EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
    for (int index : queued) {
        SCOPED_TRACE(index);
        EXPECT_GE(index, 2);
        EXPECT_LE(index, count);
    }
    std::filesystem::remove_all(folder);
}

std::vector<std::string> playing_events(const run &zmp)
{
    std::vector<std::string> result;
    for (const auto &line : zmp.log_lines())
        if (line.starts_with("event playing ") || line.starts_with("event cannot-play ")
            || line.starts_with("event missing "))
            result.push_back(line);
    return result;
}

TEST(Items, PreviousStepsBackOverAnItemThatCannotBePlayed)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    struct row {
        const char *name;
        std::string bad; /* found by the engine's check, or by playbin */
    };
    for (const row &r : {row{"not media", f->text}, row{"no decoder", f->no_decoder}}) {
        SCOPED_TRACE(r.name);
        run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=console", f->good[0], r.bad,
                               f->long_good},
                 .environment = run_environment,
                 .in = input::pipe});
        ASSERT_EQ(zmp.start_error(), "");
        ASSERT_TRUE(zmp.wait_for_log(playing_line(3, f->long_good))) << zmp.errors();
        ASSERT_TRUE(zmp.write_input("prev\n"));
        ASSERT_TRUE(zmp.wait_until([&] {
            auto lines = zmp.log_lines();
            return std::count(lines.begin(), lines.end(), playing_line(1, f->good[0])) == 2;
        })) << zmp.errors();
        ASSERT_TRUE(zmp.write_input("quit\n"));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> events = playing_events(zmp);
        ASSERT_EQ(events.size(), 4u) << zmp.errors();
        EXPECT_EQ(events[0], playing_line(1, f->good[0]));
        EXPECT_TRUE(events[1].starts_with("event cannot-play 2 ")) << events[1];
        EXPECT_EQ(events[2], playing_line(3, f->long_good));
        EXPECT_EQ(events[3], playing_line(1, f->good[0]));
        EXPECT_EQ(count_of(zmp.errors(), "morvane: cannot play "), 1u) << zmp.errors();
    }
}

/* Whether the process has path open. */
bool has_open(pid_t pid, const std::string &path)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path)
            return true;
    }
    return false;
}

TEST(Items, TerminationSignalsEndARunWaitingForAFifo)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    const std::string folder = temporary_folder("zmp-gst-fifo-");
    const std::string fifo = folder + "/nobody-writes";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    (void) chmod(fifo.c_str(), 0666);
    struct place {
        const char *name;
        std::vector<std::string> playlist;
    };
    const std::vector<place> places = {
        {"alone", {fifo}},
        {"first", {fifo, f->good[0]}},
        {"after a good item", {f->good[1], fifo, f->good[0]}},
    };
    for (const place &p : places) {
        for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
            SCOPED_TRACE(std::string(p.name) + ", " + sigabbrev_np(signo));
            std::vector<std::string> arguments{"--aout=null", "--vout=null", "--"};
            arguments.insert(arguments.end(), p.playlist.begin(), p.playlist.end());
            run zmp({.arguments = arguments, .environment = run_environment});
            ASSERT_EQ(zmp.start_error(), "");
            /* Waiting for a writer, with the FIFO open. */
            ASSERT_TRUE(zmp.wait_until([&] { return has_open(zmp.pid(), fifo); })) << zmp.errors();
            ASSERT_TRUE(zmp.send(signo));
            outcome result = zmp.wait_for_exit();
            ASSERT_TRUE(result.exited) << zmp.errors();
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(zmp.log_lines().back(), "event released");
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(Items, PipesArePlayed)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    const std::string folder = temporary_folder("zmp-gst-pipe-");
    for (const char *item : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(item);
        std::string recording = folder + "/sink.raw";
        run zmp({.arguments = {"--play-and-exit", recording_sink(recording), item, f->good[1]},
                 .environment = run_environment,
                 .in = input::pipe});
        ASSERT_EQ(zmp.start_error(), "");
        std::string bytes = wav_bytes(f->good_frames[0]);
        EXPECT_TRUE(zmp.write_input(bytes));
        zmp.close_input();
        outcome result = zmp.wait_for_exit(60s);
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(count_of(zmp.errors(), "morvane: cannot play "), 0u) << zmp.errors();
        std::vector<frame> expected = f->good_frames[0];
        expected.insert(expected.end(), f->good_frames[1].begin(), f->good_frames[1].end());
        auto [items, others] = split_frames(read_frames(recording));
        EXPECT_EQ(items.size(), expected.size());
        EXPECT_TRUE(items == expected) << "the items' frames differ from what was played";
        std::filesystem::remove(recording);
    }
    std::filesystem::remove_all(folder);
}

TEST(Items, StandardInputOnATerminalIsRefused)
{
    ITEMS_FIXTURES_OR_SKIP(f);
    run zmp({.arguments = {"--aout=null", "--play-and-exit", "--default-intf=silent", "-", f->good[0]},
             .environment = run_environment,
             .in = input::pty});
    ASSERT_EQ(zmp.start_error(), "");
    outcome result = zmp.wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp.errors();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(count_of(zmp.errors(), "morvane: cannot play -: standard input is a terminal\n"), 1u) << zmp.errors();
    EXPECT_TRUE(zmp.wait_for_log(playing_line(2, f->good[0])));
}

/* An item checked while the one before it plays, for which a plug-in is
 * missing, is reported with what is missing and the package that has it.
 * Each format is made here with its encoder and played with its decoders
 * (or demuxer) ranked out of reach, libav's too where it is installed. */
TEST(Items, AMissingPluginIsNamedWithThePackageThatHasIt)
{
    GST_TEST_MEDIA_OR_SKIP(media_set);
    const std::string inspect = find_program("gst-inspect-1.0");
    const std::string folder = temporary_folder("zmp-gst-missing-");
    ASSERT_FALSE(folder.empty());
    struct row {
        const char *name;
        std::vector<std::string> encoding; /* the elements between the source and the file */
        std::string file;
        const char *ranked_out;
        const char *reason;
    };
    std::vector<row> rows = {
        {"FLAC", {"flacenc"}, folder + "/tone.flac", "flacdec:NONE,avdec_flac:NONE",
         "no decoder for Free Lossless Audio Codec (FLAC); install gstreamer1.0-plugins-good"},
        {"MP3", {"lamemp3enc"}, folder + "/tone.mp3",
         "mpg123audiodec:NONE,avdec_mp3:NONE,avdec_mp3float:NONE",
         "no decoder for MPEG-1 Layer 3 (MP3) audio; install gstreamer1.0-plugins-good"},
        {"MP4 container", {"lamemp3enc", "!", "mp4mux"}, folder + "/tone.mp4", "qtdemux:NONE",
         "no demuxer for Quicktime files; install gstreamer1.0-plugins-good"},
    };
    /* AAC, where an encoder for it is installed (gstreamer1.0-libav's, or
     * one of plugins-bad's). */
    for (const char *encoder : {"avenc_aac", "voaacenc", "fdkaacenc"}) {
        if (!inspect.empty() && command_output({inspect, "--exists", encoder})) {
            rows.push_back({"AAC", {encoder, "!", "mp4mux"}, folder + "/tone.m4a",
                            "avdec_aac:NONE,avdec_aac_fixed:NONE,faad:NONE,fdkaacdec:NONE",
                            "no decoder for MPEG-4 AAC audio; install gstreamer1.0-libav"});
            break;
        }
    }
    std::vector<std::vector<std::string>> pipelines;
    for (const row &r : rows) {
        std::vector<std::string> pipeline{"audiotestsrc", "num-buffers=20", "!", "audioconvert", "!"};
        pipeline.insert(pipeline.end(), r.encoding.begin(), r.encoding.end());
        pipeline.insert(pipeline.end(), {"!", "filesink", "location=" + r.file});
        pipelines.push_back(pipeline);
    }
    ASSERT_EQ(make_with_gst_launch(pipelines), "");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        /* Checked while a long item plays. */
        run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=silent", media_set->long_ogg, r.file},
                 .environment = {{"GST_PLUGIN_FEATURE_RANK", r.ranked_out},
                                 {"DISPLAY", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
        ASSERT_EQ(zmp.start_error(), "");
        const std::string line = "morvane: cannot play " + r.file + ": ";
        ASSERT_TRUE(zmp.wait_for_error_text(line)) << zmp.errors();
        /* Each line is written whole. */
        EXPECT_NE(zmp.errors().find(line + r.reason + "\n"), std::string::npos) << zmp.errors();
        ASSERT_TRUE(zmp.send(SIGTERM));
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(count_of(zmp.errors(), "morvane: cannot play "), 1u) << zmp.errors();
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace gst_test
