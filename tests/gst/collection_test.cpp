/* What zmp makes of playlist files, folders and names that look like URIs:
 * the items it plays, in order, read from the call log, and the one line
 * it gives for each part it cannot read. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "http_server.h"

using namespace gst_test;

namespace {

// Put before the arguments of each play_all run: no real audio or video output, no interface, and
// an exit once the list is played through, so wait_for_exit ends without a signal.
const std::vector<std::string> null_outputs = {"--aout=null", "--vout=null", "--default-intf=silent",
                                               "--play-and-exit"};

/* Short sounds (0.05 s each), made once. */
struct short_media {
    std::string directory;
    std::string sound; /* a WAV file to copy */
};

// Makes the sound once per test process and remembers the outcome: later calls give the same
// pointer, or nullptr with the same reason, without trying again.
const short_media *short_sounds(std::string &reason)
{
    static short_media media;
    static std::string why;
    static bool made = false;
    if (!made) {
        // Set before the work is done, so a failure is cached as well and is not retried by later
        // tests.
        made = true;
        media.directory = temporary_folder("zmp-gst-collection-");
        media.sound = media.directory + "/sound.wav";
        // An empty reason means success; two buffers of 1102 samples give 2204 samples, the short
        // sound the struct describes.
        why = media.directory.empty()
            ? "cannot make a folder"
            : make_with_gst_launch({{"audiotestsrc", "num-buffers=2", "samplesperbuffer=1102", "!", "audioconvert",
                                     "!", "wavenc", "!", "filesink", "location=" + media.sound}});
    }
    reason = why;
    return why.empty() ? &media : nullptr;
}

// Declares a local named short_reason_, so it can be used once per scope; on failure the test is
// skipped with the reason, and the caller's semicolon ends the GTEST_SKIP statement.
#define SHORT_SOUNDS_OR_SKIP(name)                    \
    std::string short_reason_;                        \
    const short_media *name = short_sounds(short_reason_); \
    if (name == nullptr)                              \
    GTEST_SKIP() << short_reason_

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

/* The texts of the items played, in order. */
std::vector<std::string> played(const run &zmp)
{
    std::vector<std::string> texts;
    for (const std::string &line : zmp.log_lines()) {
        if (!line.starts_with("event playing "))
            continue;
        // The text runs from the first double quote to the character before the last: in event
        // playing 2 "a.wav" the quote is at index 16 and the text is the five characters a.wav; a
        // line with no quote, or with nothing after it, is skipped.
        std::size_t quote = line.find('"');
        if (quote != std::string::npos && line.size() > quote + 1)
            texts.push_back(line.substr(quote + 1, line.size() - quote - 2));
    }
    return texts;
}

struct finished {
    outcome result;
    std::vector<std::string> items;
    std::string errors;
};

// Runs zmp to its own end with null outputs and the given arguments in the given working
// directory; if it cannot start, only errors is filled, with the start error, and result and items
// keep their initial values.
finished play_all(const std::vector<std::string> &arguments, const std::string &working_directory = {})
{
    std::vector<std::string> all = null_outputs;
    all.insert(all.end(), arguments.begin(), arguments.end());
    run zmp({.arguments = all, .working_directory = working_directory});
    finished result;
    if (!zmp.start_error().empty()) {
        result.errors = zmp.start_error();
        return result;
    }
    result.result = zmp.wait_for_exit(60s);
    result.items = played(zmp);
    result.errors = zmp.errors();
    return result;
}

} // namespace

TEST(Collection, PlaylistFilesPlayTheirEntriesInPlace)
{
    SHORT_SOUNDS_OR_SKIP(media);
    const std::string folder = temporary_folder("zmp-gst-playlists-");
    ASSERT_FALSE(folder.empty());
    std::filesystem::create_directory(folder + "/sub");
    // The name is not valid UTF-8; the row for it expects the log to show its bytes escaped as
    // \xe9.
    const std::string latin1_name = "\xe9t\xe9.wav"; /* "été" in ISO 8859-1: not UTF-8 */
    for (const std::string name : {"a.wav", "b.wav", "c.wav", "sub/d.wav", latin1_name.c_str()})
        std::filesystem::copy_file(media->sound, folder + "/" + name);
    http_server server(folder);
    ASSERT_EQ(server.start_error(), "");
    const std::string a = folder + "/a.wav", b = folder + "/b.wav", c = folder + "/c.wav", d = folder + "/sub/d.wav";
    const std::string file_uri = "file://" + folder;

    struct row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; /* name in folder, contents */
        std::vector<std::string> arguments;                      /* in folder */
        std::vector<std::string> expected;
        std::string line; /* a line said once, if any */
    };
    // Entries read from a playlist appear as absolute paths resolved against the playlist's
    // folder, and URLs unchanged, while names given on the command line keep their text as typed,
    // as the last two rows show.
    const std::vector<row> rows = {
        {"m3u, relative paths and a title", {{"list.m3u", "#EXTM3U\n#EXTINF:1,First\na.wav\nsub/d.wav\n"}},
         {"list.m3u"}, {a, d}, ""},
        {"m3u8, absolute path", {{"list.m3u8", "#EXTM3U\n" + b + "\n"}}, {"list.m3u8"}, {b}, ""},
        {"URL", {{"list.m3u", "#EXTM3U\n" + server.url("/c.wav") + "\na.wav\n"}}, {"list.m3u"}, {server.url("/c.wav"), a}, ""},
        {"missing entry", {{"list.m3u", "a.wav\nnot-there.wav\nb.wav\n"}}, {"list.m3u"},
         {a, b}, "cannot play " + folder + "/not-there.wav: No such file or directory"},
        {"nested", {{"outer.m3u", "a.wav\ninner.m3u\nc.wav\n"}, {"inner.m3u", "b.wav\n"}}, {"outer.m3u"},
         {a, b, c}, ""},
        {"includes itself", {{"self.m3u", "a.wav\nself.m3u\nb.wav\n"}}, {"self.m3u"}, {a, b}, "it includes itself"},
        {"includes itself through another", {{"x.m3u", "a.wav\ny.m3u\n"}, {"y.m3u", "b.wav\nx.m3u\nc.wav\n"}},
         {"x.m3u"}, {a, b, c}, "it includes itself"},
        {"entry not UTF-8", {{"list.m3u", latin1_name + "\na.wav\n"}}, {"list.m3u"},
         {folder + "/\\xe9t\\xe9.wav", a}, ""},
        {"CRLF line ends", {{"list.m3u", "#EXTM3U\r\na.wav\r\nb.wav\r\n"}}, {"list.m3u"}, {a, b}, ""},
        {"byte order mark", {{"list.m3u", "\xef\xbb\xbf" "a.wav\nb.wav\n"}}, {"list.m3u"}, {a, b}, ""},
        {"pls", {{"list.pls", "[playlist]\nFile1=b.wav\nTitle1=Bee\nFile2=a.wav\nNumberOfEntries=2\nVersion=2\n"}},
         {"list.pls"}, {b, a}, ""},
        {"xspf",
         {{"list.xspf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><trackList>"
                        "<track><location>" + file_uri + "/c.wav</location><title>See</title></track>"
                        "<track><location>" + file_uri + "/a.wav</location></track>"
                        "</trackList></playlist>\n"}},
         {"list.xspf"}, {c, a}, ""},
        {"one that cannot be read, then a file", {{"locked.m3u", "b.wav\n"}}, {"locked.m3u", "a.wav"}, {"a.wav"},
         "cannot read playlist \"locked.m3u\""},
        {"beside files", {{"list.m3u", "b.wav\n"}}, {"c.wav", "list.m3u", "a.wav"}, {"c.wav", b, "a.wav"}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Only the row's playlist files are written here and removed afterwards; the sounds stay
        // for every row.
        for (const auto &[name, contents] : r.files)
            write_text(folder + "/" + name, contents);
        // front() needs at least one file in each row, and every row has one; mode 0 makes the
        // locked playlist unreadable.
        if (r.files.front().first == "locked.m3u") {
            ASSERT_EQ(chmod((folder + "/locked.m3u").c_str(), 0), 0);
        }
        finished result = play_all(r.arguments, folder);
        ASSERT_TRUE(result.result.exited) << result.errors;
        EXPECT_EQ(result.result.status, 0);
        EXPECT_EQ(result.items, r.expected) << result.errors;
        // When the row names a line, count_of must find it exactly once in the error output.
        if (!r.line.empty()) {
            EXPECT_EQ(count_of(result.errors, r.line), 1u) << result.errors;
        }
        for (const auto &[name, contents] : r.files)
            std::filesystem::remove(folder + "/" + name);
    }
    std::filesystem::remove_all(folder);
}

/* A long folder or playlist is made in two parts, the first items before
 * playback starts and the rest once the first plays: nothing may be lost
 * or reordered where the parts meet, nor held back when none of the first
 * items plays. */
TEST(Collection, LongListsPlayWholeAcrossTheirStart)
{
    SHORT_SOUNDS_OR_SKIP(media);
    struct row {
        const char *name;
        int count;
        int failing; /* the first ones are not media, though named so */
        bool playlist;
    };
    // With 40 failing entries, only the last 6 of 46 should play, which checks that the rest is
    // not held back when none of the first items plays.
    const std::vector<row> rows = {
        {"folder", 70, 0, false},
        {"playlist", 70, 0, true},
        {"folder whose first 40 are not media", 46, 40, false},
        {"playlist whose first 40 are not media", 46, 40, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string folder = temporary_folder("zmp-gst-long-");
        ASSERT_FALSE(folder.empty());
        std::filesystem::create_directory(folder + "/items");
        std::string list;
        std::vector<std::string> expected;
        // Files are numbered from 1 to count and listed in that order; the failing ones hold text
        // instead of sound but keep the .wav name.
        for (int i = 1; i <= r.count; ++i) {
            const std::string name = "items/" + std::to_string(i) + ".wav";
            if (i <= r.failing)
                write_text(folder + "/" + name, "not a sound\n");
            else
                std::filesystem::copy_file(media->sound, folder + "/" + name);
            list += name + "\n";
            if (i > r.failing)
                expected.push_back(folder + "/" + name);
        }
        write_text(folder + "/list.m3u", list);
        // The same files are played either through list.m3u or by naming the items folder, both
        // relative to the working directory.
        finished result = play_all({r.playlist ? "list.m3u" : "items"}, folder);
        // A folder's items are shown as the path typed plus the names below it, so the expected
        // paths lose the folder prefix: folder + "/items/7.wav" becomes items/7.wav.
        if (!r.playlist)
            for (std::string &item : expected)
                item = item.substr(folder.size() + 1);
        ASSERT_TRUE(result.result.exited) << result.errors;
        EXPECT_EQ(result.result.status, 0);
        EXPECT_EQ(result.items, expected) << result.errors;
        std::filesystem::remove_all(folder);
    }
}

TEST(Collection, FoldersPlayTheirMediaInNaturalOrder)
{
    SHORT_SOUNDS_OR_SKIP(media);
    const std::string folder = temporary_folder("zmp-gst-folders-");
    ASSERT_FALSE(folder.empty());
    const std::string music = folder + "/Music";
    // Besides media, the tree holds hidden entries, an unreadable folder, an empty one, non-media
    // files and a symlink back to the parent, and each must be left out of the items.
    for (const char *sub : {"/Music", "/Music/album", "/Music/.hidden", "/Music/locked", "/Music/empty"})
        std::filesystem::create_directory(folder + sub);
    /* Byte order would put "10" before "2", and "album 10" before "album 9". */
    for (const char *name : {"10 x.wav", "2 x.wav", "b.wav", "album/1 first.wav", "album/9 b.wav",
                             "album/10 a.wav", ".secret.wav",
                             ".hidden/h.wav", "locked/l.wav"})
        std::filesystem::copy_file(media->sound, music + "/" + name);
    /* A sound whose name says nothing: its content type says what it is. */
    std::filesystem::copy_file(media->sound, music + "/album/2 untitled");
    write_text(music + "/notes.txt", "not sound\n");
    write_text(music + "/cover.jpg", "\xff\xd8\xff\xe0 not really a picture");
    std::filesystem::create_directory_symlink("..", music + "/album/back");
    // Mode 0 makes Music/locked unreadable, which must give exactly one Permission denied line.
    ASSERT_EQ(chmod((music + "/locked").c_str(), 0), 0);

    finished result = play_all({"Music"}, folder);
    ASSERT_TRUE(result.result.exited) << result.errors;
    EXPECT_EQ(result.result.status, 0);
    // A subfolder's items come at its name's place: album's items fall between 10 x.wav and b.wav,
    // and 2 untitled is played because of its content; .secret.wav, .hidden, empty, notes.txt and
    // cover.jpg give no item.
    const std::vector<std::string> expected = {"Music/2 x.wav",          "Music/10 x.wav",
                                               "Music/album/1 first.wav", "Music/album/2 untitled",
                                               "Music/album/9 b.wav",     "Music/album/10 a.wav",
                                               "Music/b.wav"};
    EXPECT_EQ(result.items, expected) << result.errors;
    // The symlink to .. is skipped with one message instead of being walked back into Music.
    EXPECT_EQ(count_of(result.errors, "skipping folder \"Music/album/back\""), 1u) << result.errors;
    EXPECT_EQ(count_of(result.errors, "cannot read folder \"Music/locked\": Permission denied"), 1u)
        << result.errors;
    // Files that are not media are passed over quietly, not reported as unplayable.
    EXPECT_EQ(count_of(result.errors, "cannot play"), 0u) << result.errors;
    (void) chmod((music + "/locked").c_str(), 0700);
    std::filesystem::remove_all(folder);
}

TEST(Collection, AnExistingFileIsThatFileWhateverItsNameLooksLike)
{
    SHORT_SOUNDS_OR_SKIP(media);
    const std::string folder = temporary_folder("zmp-gst-names-");
    ASSERT_FALSE(folder.empty());
    const std::vector<std::string> names = {"track:1.wav", "http:song.wav", "file:x.wav"};
    for (const std::string &name : names)
        std::filesystem::copy_file(media->sound, folder + "/" + name);
    // Each name has a colon, as a URI scheme would, yet it exists in the working directory and
    // must be played as that file, with its text unchanged.
    finished result = play_all(names, folder);
    ASSERT_TRUE(result.result.exited) << result.errors;
    EXPECT_EQ(result.result.status, 0);
    EXPECT_EQ(result.items, names) << result.errors;
    EXPECT_EQ(count_of(result.errors, "cannot play"), 0u) << result.errors;
    std::filesystem::remove_all(folder);
}

/* The order of play that --loop, --repeat and --random ask for, read from
 * the items started; a run that would go on for ever is ended once enough
 * has been seen. */
TEST(Collection, PlayOrderFollowsLoopRepeatAndRandom)
{
    SHORT_SOUNDS_OR_SKIP(media);
    const std::string folder = temporary_folder("zmp-gst-order-");
    ASSERT_FALSE(folder.empty());
    const std::vector<std::string> names = {"a.wav", "b.wav", "c.wav", "d.wav"};
    for (const std::string &name : names)
        std::filesystem::copy_file(media->sound, folder + "/" + name);
    // Unlike play_all, this leaves out --play-and-exit, since loop and repeat never end on their
    // own; it waits for enough started items, ends the run with SIGTERM, and cuts off any items
    // started before the signal took effect.
    auto starts = [&](std::vector<std::string> options, std::size_t enough) {
        std::vector<std::string> arguments = {"--aout=null", "--vout=null", "--default-intf=silent"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), names.begin(), names.end());
        run zmp({.arguments = arguments, .working_directory = folder});
        // EXPECT is used rather than ASSERT, since ASSERT returns from the lambda without a value
        // and the lambda must return the items.
        EXPECT_EQ(zmp.start_error(), "");
        EXPECT_TRUE(zmp.wait_until([&] { return played(zmp).size() >= enough; }, 60s)) << zmp.errors();
        (void) zmp.send(SIGTERM);
        outcome result = zmp.wait_for_exit();
        EXPECT_TRUE(result.exited);
        std::vector<std::string> items = played(zmp);
        if (items.size() > enough)
            items.resize(enough);
        return items;
    };
    {
        SCOPED_TRACE("loop");
        // Loop goes round the list in order: ten starts are two full passes and the first two
        // items of a third.
        EXPECT_EQ(starts({"--loop"}, 10), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "a.wav",
                                                                     "b.wav", "c.wav", "d.wav", "a.wav", "b.wav"}));
    }
    {
        SCOPED_TRACE("repeat");
        EXPECT_EQ(starts({"--repeat"}, 4), (std::vector<std::string>{"a.wav", "a.wav", "a.wav", "a.wav"}));
    }
    {
        SCOPED_TRACE("random, once");
        // With --play-and-exit the random run ends by itself; sorting shows that each item played
        // exactly once, whatever the order.
        finished once = play_all({"--random", "a.wav", "b.wav", "c.wav", "d.wav"}, folder);
        ASSERT_TRUE(once.result.exited) << once.errors;
        std::vector<std::string> sorted = once.items;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, names) << once.errors;
    }
    {
        SCOPED_TRACE("random, looped: every pass plays each item once");
        std::vector<std::string> items = starts({"--random", "--loop"}, 12);
        ASSERT_EQ(items.size(), 12u);
        // The twelve items are cut into three passes of four; pass 2, for example, is items 8 to
        // 11, and each pass, once sorted, must equal names.
        for (std::size_t pass = 0; pass < 3; ++pass) {
            std::vector<std::string> one(items.begin() + static_cast<long>(pass * 4),
                                         items.begin() + static_cast<long>(pass * 4 + 4));
            std::sort(one.begin(), one.end());
            EXPECT_EQ(one, names) << pass;
        }
    }
    std::filesystem::remove_all(folder);
}
