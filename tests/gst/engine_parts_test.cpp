/* Pieces of the GStreamer engine tested in this process, where no run of
 * zmp shows every case: the values read from the options, the line for
 * each kind of missing plug-in, the audio output chosen from the
 * environment, and the keys that order a folder's names. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collection/names.h"
#include "engine.h"

/* options.cpp's version text asks the engine's exported functions. */
extern "C" const char *libzmp_get_version(void)
{
    // Fixed text that satisfies the version lookup the options code makes, so it links in this
    // test binary. None of the tests below compare it.
    return "test";
}

// Fixed text for the same reason as the version above.
extern "C" const char *libzmp_get_changeset(void)
{
    return "test";
}

namespace {

// The static initialiser runs gst_init_check once per process, and later calls reuse that first
// result. An ASSERT inside a void helper only returns from the helper, which is why callers wrap
// this in ASSERT_NO_FATAL_FAILURE.
void start_gstreamer()
{
    static bool started = gst_init_check(nullptr, nullptr, nullptr);
    ASSERT_TRUE(started);
}

// Builds a detail in the form missing_plugin_text parses. For example, detail("VP9
// decoder|decoder-video/x-vp9") gives "gstreamer|1.0|zmp|VP9 decoder|decoder-video/x-vp9": four
// fixed fields, then the description and the kind with its caps.
std::string detail(const std::string &what)
{
    return "gstreamer|1.0|zmp|" + what;
}

TEST(MissingPlugin, SaysWhatIsMissingAndWhichPackageHasIt)
{
    ASSERT_NO_FATAL_FAILURE(start_gstreamer());
    struct row {
        std::string detail;
        const char *text;
    };
    // Each row pairs a detail with the exact line expected. A package is named only for the kinds
    // the engine knows; other kinds end in the "no GStreamer plug-in installed here provides it"
    // note. A first field other than gstreamer, too few fields or an empty detail all give the
    // bare generic line.
    const std::vector<row> rows = {
        {detail("MPEG-4 AAC decoder|decoder-audio/mpeg, mpegversion=(int)4, stream-format=(string)raw"),
         "no decoder for MPEG-4 AAC audio; install gstreamer1.0-libav"},
        {detail("MP3 decoder|decoder-audio/mpeg, mpegversion=(int)1, layer=(int)3"),
         "no decoder for MPEG-1 Layer 3 (MP3) audio; install gstreamer1.0-plugins-good"},
        /* The description names the kind already. */
        {detail("FLAC decoder|decoder-audio/x-flac, framed=(boolean)true"),
         "no decoder for Free Lossless Audio Codec (FLAC); install gstreamer1.0-plugins-good"},
        {detail("H.264 decoder|decoder-video/x-h264, profile=(string)high"),
         "no decoder for H.264 (High Profile) video; install gstreamer1.0-libav"},
        {detail("VP9 decoder|decoder-video/x-vp9"), "no decoder for VP9 video; install gstreamer1.0-plugins-good"},
        {detail("Opus decoder|decoder-audio/x-opus"), "no decoder for Opus audio; install gstreamer1.0-plugins-base"},
        {detail("MPEG-2 decoder|decoder-video/mpeg, mpegversion=(int)2, systemstream=(boolean)false"),
         "no decoder for MPEG-2 Video; install gstreamer1.0-plugins-ugly"},
        {detail("AV1 decoder|decoder-video/x-av1"), "no decoder for AV1 video; install gstreamer1.0-plugins-bad"},
        /* A picture is not called video. */
        {detail("PNG decoder|decoder-image/png"), "no decoder for PNG images; install gstreamer1.0-plugins-good"},
        /* Containers. */
        {detail("Matroska demuxer|decoder-video/x-matroska"),
         "no demuxer for Matroska files; install gstreamer1.0-plugins-good"},
        {detail("MPEG-PS demuxer|decoder-video/mpeg, systemstream=(boolean)true"),
         "no demuxer for MPEG Video files; install gstreamer1.0-plugins-bad"},
        {detail("ASF demuxer|decoder-video/x-ms-asf"), "no demuxer for Advanced Streaming Format (ASF) files; install gstreamer1.0-plugins-ugly"},
        {detail("x|decoder-audio/x-unheard-of"),
         "no decoder for audio/x-unheard-of (no GStreamer plug-in installed here provides it)"},
        {detail("H.264 encoder|encoder-video/x-h264"), "no encoder for H.264 video; install gstreamer1.0-plugins-ugly"},
        {detail("GStreamer element pulsesink|element-pulsesink"),
         "the GStreamer element pulsesink is missing; install gstreamer1.0-plugins-good"},
        {detail("GStreamer element gtksink|element-gtksink"),
         "the GStreamer element gtksink is missing; install gstreamer1.0-gtk3"},
        {detail("GStreamer element frobsink|element-frobsink"),
         "the GStreamer element frobsink is missing (no GStreamer plug-in installed here provides it)"},
        {detail("HTTP protocol source|urisource-https"), "no source for https: URIs; install gstreamer1.0-plugins-good"},
        {detail("sftp protocol source|urisource-sftp"),
         "no source for sftp: URIs (no GStreamer plug-in installed here provides it)"},
        {detail("ftp protocol sink|urisink-ftp"), "no sink for ftp: URIs (no GStreamer plug-in installed here provides it)"},
        /* What cannot be read falls back on the description, then on
         * nothing. */
        {detail("Frobnicator|frobnicator-x"), "a GStreamer plug-in it needs is missing (Frobnicator)"},
        {detail("Odd caps|decoder-((not caps"), "a GStreamer plug-in it needs is missing (Odd caps)"},
        {detail("|decoder-"), "a GStreamer plug-in it needs is missing"},
        {"gstreamer|1.0|zmp|too few fields", "a GStreamer plug-in it needs is missing"},
        {"other|1.0|zmp|Description|decoder-audio/x-flac", "a GStreamer plug-in it needs is missing"},
        {"", "a GStreamer plug-in it needs is missing"},
    };
    // SCOPED_TRACE adds the detail to any failure inside the loop. Every returned text is released
    // with g_free, so missing_plugin_text hands back a GLib allocation even for the generic line.
    for (const row &r : rows) {
        SCOPED_TRACE(r.detail);
        char *text = missing_plugin_text(r.detail.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.text);
        g_free(text);
    }
    // A null detail is accepted and reads like the empty one.
    char *text = missing_plugin_text(nullptr);
    EXPECT_STREQ(text, "a GStreamer plug-in it needs is missing");
    g_free(text);
}

/* Standard error, written by the engine's say() straight to the
 * descriptor, captured while a call runs. */
class stderr_capture {
public:
    // The capture opens mkstemp's file and keeps a duplicate of descriptor 2. It then puts the
    // file on descriptor 2, so anything written to stderr during the call lands in the file. If
    // mkstemp fails, descriptor 2 is left as it was.
    stderr_capture()
    {
        char name[] = "/tmp/zmp-stderr-XXXXXX";
        file_ = mkstemp(name);
        path_ = name;
        saved_ = dup(2);
        if (file_ >= 0)
            (void) dup2(file_, 2);
    }
    // Restores descriptor 2 before closing the file, then removes the file, so nothing outlives
    // the capture.
    ~stderr_capture()
    {
        restore();
        if (file_ >= 0)
            (void) close(file_);
        (void) unlink(path_.c_str());
    }
    // Restores stderr before reading, so the text holds only what was written while the capture
    // was active. Output written after this call goes to the real stderr again.
    std::string text()
    {
        restore();
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    // Setting saved_ to -1 makes a second call do nothing, so text() and the destructor can both
    // call it.
    void restore()
    {
        if (saved_ >= 0) {
            (void) dup2(saved_, 2);
            (void) close(saved_);
            saved_ = -1;
        }
    }
    // The descriptor of the temporary file, or -1 when mkstemp failed.
    int file_ = -1;
    // The duplicate of the real stderr, or -1 once it has been put back.
    int saved_ = -1;
    std::string path_;
};

// Everything one call to parse_options produced: its verdict, the options it filled in, the
// arguments it left as items, and what it wrote on stderr.
struct parsed {
    bool accepted;
    engine_options options;
    std::vector<std::string> items;
    std::string said;
};

// The list holds options only, with no program name in front: the tests pass an option as element
// 0 and expect it read. The items array has one slot per argument plus one. parse_options sets
// count, and only the first count slots are copied into the result.
parsed parse(const std::vector<const char *> &list)
{
    parsed result;
    std::vector<const char *> items(list.size() + 1);
    int count = 0;
    // The capture exists only around the call, so anything parse_options says is caught before
    // text() restores stderr.
    stderr_capture errors;
    result.accepted = parse_options(static_cast<int>(list.size()), list.data(), result.options, items.data(), count);
    result.said = errors.text();
    result.items.assign(items.begin(), items.begin() + count);
    return result;
}

// One second in the nanoseconds that options.start is measured in.
constexpr std::int64_t second = 1000000000;

TEST(OptionValues, StartTimesAreReadToTheNanosecond)
{
    struct row {
        const char *option;
        std::int64_t start;
    };
    // Worked cases: "1:02:03" is 3600 + 120 + 3 = 3723 s, and "0:05.25" is 5 s plus a quarter
    // second. In "2.1234567891" the tenth decimal is cut off, not rounded. 1000000 hours, which is
    // 3.6e18 ns, still fits in int64 and is the largest value accepted; the next hour is refused
    // below.
    const row rows[] = {
        {"--start=0", 0},
        {"--start=90", 90 * second},
        {"--start=1.5", second + second / 2},
        {"--start=0.000000001", 1},
        {"--start=2.1234567891", 2 * second + 123456789}, /* past the nanosecond: dropped */
        {"--start=007", 7 * second},
        {"--start=1:30", 90 * second},
        {"--start=0:05.25", 5 * second + second / 4},
        {"--start=90:00", 5400 * second},
        {"--start=1:02:03", 3723 * second},
        {"--start=10:00:00.5", 36000 * second + second / 2},
        {"--start=0:00:59.999", 59 * second + 999000000},
        {"--start=1000000:00:00", 3600000000LL * second},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        parsed p = parse({r.option});
        ASSERT_TRUE(p.accepted) << p.said;
        EXPECT_EQ(p.options.start, r.start);
        EXPECT_EQ(p.said, "");
    }
    // A start of -1 stands for "not given".
    EXPECT_EQ(parse({"song.ogg"}).options.start, -1) << "unset unless given";
}

TEST(OptionValues, VolumesAreWholePercentsUpTo150)
{
    // Covers both ends of the range, 0 and 150, plus 1 and 100.
    for (int volume : {0, 1, 100, 150}) {
        SCOPED_TRACE(volume);
        std::string option = "--volume=" + std::to_string(volume);
        parsed p = parse({option.c_str()});
        ASSERT_TRUE(p.accepted) << p.said;
        EXPECT_EQ(p.options.volume, volume);
    }
    EXPECT_EQ(parse({"song.ogg"}).options.volume, -1) << "unset unless given";
}

TEST(OptionValues, InvalidValuesAreRefusedInOneLine)
{
    // Every refusal is exactly one line: a prefix, the option, the value in quotes (even when
    // empty), and this hint.
    const std::string start_line = "(seconds such as 90 or 1.5, M:SS or H:MM:SS)\n";
    const std::string volume_line = "(a whole number from 0 to 150)\n";
    struct row {
        const char *option;
        std::string line;
    };
    // After the first field, minutes and seconds must be two digits below 60, so "1:5", "1:60" and
    // "1:2:03" are refused. A fraction is allowed only on the last field and needs digits on both
    // sides of the point. More than three fields, signs, suffixes and values too large are refused
    // rather than wrapped.
    const std::vector<row> rows = {
        {"--start=", "morvane: invalid value for --start: '' " + start_line},
        {"--start=abc", "morvane: invalid value for --start: 'abc' " + start_line},
        {"--start=-5", "morvane: invalid value for --start: '-5' " + start_line},
        {"--start=1.", "morvane: invalid value for --start: '1.' " + start_line},
        {"--start=.5", "morvane: invalid value for --start: '.5' " + start_line},
        {"--start=1.5.2", "morvane: invalid value for --start: '1.5.2' " + start_line},
        {"--start=1:60", "morvane: invalid value for --start: '1:60' " + start_line},
        {"--start=1:5", "morvane: invalid value for --start: '1:5' " + start_line},
        {"--start=1:60:00", "morvane: invalid value for --start: '1:60:00' " + start_line},
        {"--start=1:2:03", "morvane: invalid value for --start: '1:2:03' " + start_line},
        {"--start=1:00:00:00", "morvane: invalid value for --start: '1:00:00:00' " + start_line},
        {"--start=:30", "morvane: invalid value for --start: ':30' " + start_line},
        {"--start=1.5:00", "morvane: invalid value for --start: '1.5:00' " + start_line},
        {"--start=1:30s", "morvane: invalid value for --start: '1:30s' " + start_line},
        {"--start=1000001:00:00", "morvane: invalid value for --start: '1000001:00:00' " + start_line},
        {"--start=99999999999999999999", "morvane: invalid value for --start: '99999999999999999999' " + start_line},
        {"--volume=", "morvane: invalid value for --volume: '' " + volume_line},
        {"--volume=151", "morvane: invalid value for --volume: '151' " + volume_line},
        {"--volume=-1", "morvane: invalid value for --volume: '-1' " + volume_line},
        {"--volume=+5", "morvane: invalid value for --volume: '+5' " + volume_line},
        {"--volume=50%", "morvane: invalid value for --volume: '50%' " + volume_line},
        {"--volume=1.5", "morvane: invalid value for --volume: '1.5' " + volume_line},
        {"--volume=99999999999999999999999", "morvane: invalid value for --volume: '99999999999999999999999' " + volume_line},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        // A file name comes first, so each row differs from an accepted command only by the bad
        // option. The whole stderr text must equal that single line.
        parsed p = parse({"song.ogg", r.option});
        EXPECT_FALSE(p.accepted);
        EXPECT_EQ(p.said, r.line);
    }
}

TEST(OptionValues, SwitchesAndTheShortHelp)
{
    // With no switch given, every flag stays false.
    parsed none = parse({"song.ogg"});
    ASSERT_TRUE(none.accepted);
    EXPECT_FALSE(none.options.loop || none.options.repeat || none.options.random || none.options.keep_open
                 || none.options.help);

    // Switches may follow an item. After "--", "--loop" and "-h" become items instead of switches,
    // and "-h" before "--" sets help.
    parsed all = parse({"--loop", "--repeat", "song.ogg", "--random", "--keep-open", "-h", "--", "--loop", "-h"});
    ASSERT_TRUE(all.accepted) << all.said;
    EXPECT_TRUE(all.options.loop);
    EXPECT_TRUE(all.options.repeat);
    EXPECT_TRUE(all.options.random);
    EXPECT_TRUE(all.options.keep_open);
    EXPECT_TRUE(all.options.help);
    EXPECT_EQ(all.items, (std::vector<std::string>{"song.ogg", "--loop", "-h"}));
}

/* Whether this machine has an ALSA playback device. */
bool has_playback_device()
{
    // The error_code overload makes a missing /dev/snd end the loop instead of throwing. ALSA
    // names playback nodes pcmC…D…p; capture nodes end in c, so the suffix tells them apart.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/snd", error)) {
        std::string name = entry.path().filename();
        if (name.starts_with("pcmC") && name.ends_with("p"))
            return true;
    }
    return false;
}

/* A listening socket at path; false when it cannot be made. */
bool make_socket(const std::string &path, int &fd)
{
    // fd is set before any check, so the caller gets the descriptor back even when the bind or
    // listen fails.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
    // more is refused before strcpy.
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path.c_str());
    return bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
}

// An empty string is set as an empty value, not removed. The "empty server name" rows depend on
// that difference.
void set_or_unset(const char *name, const std::optional<std::string> &value)
{
    if (value)
        (void) setenv(name, value->c_str(), 1);
    else
        (void) unsetenv(name);
}

TEST(AudioOutput, ChosenFromWhatTheEnvironmentShows)
{
    ASSERT_NO_FATAL_FAILURE(start_gstreamer());
    // gst_element_factory_find returns a reference, which is dropped at once; only the factory's
    // presence matters.
    if (GstElementFactory *factory = gst_element_factory_find("pulsesink"))
        gst_object_unref(factory);
    else
        GTEST_SKIP() << "pulsesink is not installed (gstreamer1.0-plugins-good)";

    // Three runtime folders share one pulse layout: one with a listening socket at pulse/native,
    // one with an ordinary file there, and one with nothing.
    char folder_name[] = "/tmp/zmp-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(folder_name), nullptr);
    const std::string with_server = std::string(folder_name) + "/with";
    const std::string with_file = std::string(folder_name) + "/file";
    const std::string empty = std::string(folder_name) + "/empty";
    for (const std::string &runtime : {with_server, with_file, empty})
        std::filesystem::create_directories(runtime + "/pulse");
    int listener = -1;
    ASSERT_TRUE(make_socket(with_server + "/pulse/native", listener));
    std::ofstream(with_file + "/pulse/native") << "not a socket";

    // The variables are saved now so that the end of the test can restore them, including their
    // absence.
    const std::optional<std::string> saved_server =
        getenv("PULSE_SERVER") != nullptr ? std::optional<std::string>(getenv("PULSE_SERVER")) : std::nullopt;
    const std::optional<std::string> saved_runtime =
        getenv("XDG_RUNTIME_DIR") != nullptr ? std::optional<std::string>(getenv("XDG_RUNTIME_DIR")) : std::nullopt;

    /* Without a server, a machine with a playback device gets ALSA's sink
     * or playbin's choice; the discarding sink is for the others. */
    const bool device = has_playback_device();
    struct row {
        const char *name;
        std::optional<std::string> server;
        std::optional<std::string> runtime;
        bool pulse;
    };
    // A pulse sink is expected when PULSE_SERVER is non-empty, even for an address nobody serves,
    // or when the runtime folder holds a socket at pulse/native. An empty server name counts as
    // unset. A relative XDG_RUNTIME_DIR, or a plain file where the socket would be, gives no pulse
    // sink.
    const std::vector<row> rows = {
        {"server named", "unix:/nowhere/native", empty, true},
        {"server named, no runtime folder", "tcp:127.0.0.1:4713", std::nullopt, true},
        {"socket in the runtime folder", std::nullopt, with_server, true},
        {"empty server name, socket", "", with_server, true},
        {"nothing", std::nullopt, empty, false},
        {"no runtime folder", std::nullopt, std::nullopt, false},
        {"a file where the socket would be", std::nullopt, with_file, false},
        {"empty server name", "", empty, false},
        {"runtime folder not absolute", std::nullopt, "relative", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_or_unset("PULSE_SERVER", r.server);
        set_or_unset("XDG_RUNTIME_DIR", r.runtime);
        stderr_capture errors;
        GstElement *sink = choose_audio_sink();
        std::string said = errors.text();
        // On a machine with a playback device the sink may be ALSA's, or null for playbin's own
        // choice. So only pulse is checked by name, along with the silence on stderr.
        if (r.pulse || device) {
            if (r.pulse) {
                ASSERT_NE(sink, nullptr);
                EXPECT_STREQ(gst_plugin_feature_get_name(gst_element_get_factory(sink)), "pulsesink");
            }
            EXPECT_EQ(said, "");
        } else {
            // With neither a server nor a device, the fakesink must exist, run in sync, and say so
            // in one line.
            ASSERT_NE(sink, nullptr);
            EXPECT_STREQ(gst_plugin_feature_get_name(gst_element_get_factory(sink)), "fakesink");
            gboolean sync = FALSE;
            g_object_get(sink, "sync", &sync, nullptr);
            EXPECT_TRUE(sync) << "discarded audio keeps real time";
            EXPECT_EQ(said, "morvane: no sound server or sound device: audio is discarded\n");
        }
        if (sink != nullptr) {
            // ref_sink takes the floating reference and the unref then frees the element, as
            // playbin would once it owned it.
            EXPECT_TRUE(g_object_is_floating(sink)) << "a new element, for playbin to take";
            gst_object_unref(gst_object_ref_sink(sink));
        }
    }
    // Restored after the loop, so rows that fail an ASSERT leave the environment changed for later
    // tests in this process.
    set_or_unset("PULSE_SERVER", saved_server);
    set_or_unset("XDG_RUNTIME_DIR", saved_runtime);
    (void) close(listener);
    std::filesystem::remove_all(folder_name);
}

} // namespace

/* A folder's order must be GLib's natural order exactly, whatever the
 * names: the keys are compared with GLib's own for names that stress each
 * rule (dots, numbers, leading zeros, runs of zeros, text that is not
 * ASCII) and for many made at random, in a UTF-8 locale and in C. */
TEST(NameKeys, AreGLibsNaturalOrderKeys)
{
    // The names include the empty name, names of 301 and 201 characters, and one number too big
    // for any integer type.
    const std::vector<std::string> names = {
        "", ".", "..", "a", "a.b", "a-b", "a.a", "aa.a", "a-.a", "a..b", ".hidden", "x.", "file1", "file01",
        "file001", "file10", "file:foo", "file.ext", "0", "00", "000", "a0", "a00", "a000b", "00a", "0.0", "1.10",
        "1.9", "track 1.ogg", "track 10.ogg", "track 2.ogg", "\u00c41", "\u00e9t\u00e9.wav", "x00y", "x0", "007",
        "0007x", "9999999999999999999999", "a1b2c3", "01 - Title.flac", "Disc 1/02.flac", std::string(300, 'a') + "1",
        std::string(200, '0') + "1"};
    // "0" appears three times, so random names often hold runs of zeros and leading zeros. Each
    // entry is a whole UTF-8 character, so every name built from them is valid UTF-8.
    const char *alphabet[] = {"a", "b", "B", ".", "0", "1", "9", "5", " ", "-", ":", "\u00e9", "\u00c4", "z", "0",
                              "0", "_", "\u00df", "\u65e5"};
    // A locale the system lacks is skipped. The previous LC_COLLATE is saved and set back at the
    // end of each round.
    for (const char *locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        std::string before = std::setlocale(LC_COLLATE, nullptr);
        if (std::setlocale(LC_COLLATE, locale) == nullptr)
            continue;
        // One name_keys object serves every check in a locale, so what it keeps between calls is
        // exercised too.
        name_keys *keys = name_keys_new();
        auto check = [&](const std::string &name) {
            char *ours = name_key(keys, name.c_str());
            char *glib = g_utf8_collate_key_for_filename(name.c_str(), -1);
            EXPECT_STREQ(ours, glib) << "for \"" << name << "\"";
            g_free(ours);
            g_free(glib);
        };
        for (const std::string &name : names)
            check(name);
        // The fixed seed makes the same 20000 names each run, so a failure repeats. Names have
        // from 0 to 13 pieces.
        std::mt19937 random(7);
        // The loop stops at the first failure instead of reporting thousands.
        for (int i = 0; i < 20000 && !HasFailure(); ++i) {
            std::string name;
            for (int length = static_cast<int>(random() % 14); length > 0; --length)
                name += alphabet[random() % std::size(alphabet)];
            check(name);
        }
        /* Again, with every piece remembered from the rounds before. */
        for (const std::string &name : names)
            check(name);
        // The keys object is freed before the locale changes, so the next locale starts with
        // nothing remembered.
        name_keys_free(keys);
        (void) std::setlocale(LC_COLLATE, before.c_str());
    }
}
