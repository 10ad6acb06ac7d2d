/* The engine's own code leaks nothing: whole runs of zmp under valgrind,
 * through playback, skipped items, the console and release. Suppressions
 * (valgrind.supp) cover only named one-time allocations outside it. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace gst_test {
namespace {

TEST(Leaks, NoneUnderValgrind)
{
    GST_TEST_MEDIA_OR_SKIP(files);
    std::string report = temporary_folder("zmp-gst-valgrind-") + "/report.txt";
    std::vector<std::string> wrapper = valgrind_wrapper({"--log-file=" + report});
    if (wrapper.empty())
        GTEST_SKIP() << "valgrind is not installed, or cannot run a sanitized build";
    /* A folder, and a playlist that plays another and includes itself:
     * the collection's worker, the parser and the items they make. */
    const std::string folder = report.substr(0, report.rfind('/'));
    std::filesystem::create_directory(folder + "/music");
    std::filesystem::copy_file(files->wav, folder + "/music/a.wav");
    std::ofstream(folder + "/outer.m3u") << "#EXTM3U\n#EXTINF:2,Titled\n" << files->ogg << "\ninner.m3u\n";
    std::ofstream(folder + "/inner.m3u") << "music/a.wav\nouter.m3u\n";
    run zmp({.arguments = {"--aout=null", "--vout=null", "--default-intf=console", "--play-and-exit", files->ogg,
                           files->text, files->directory + "/not-there.ogg", files->mkv, files->wav,
                           folder + "/music", folder + "/outer.m3u"},
             .environment = {{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
             .in = input::pipe,
             .wrapper = wrapper});
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files->ogg), 120s)) << zmp.errors();
    ASSERT_TRUE(zmp.write_input("status\nnext\n"));
    outcome result = zmp.wait_for_exit(180s);
    std::ostringstream text;
    text << std::ifstream(report).rdbuf();
    ASSERT_TRUE(result.exited) << text.str();
    EXPECT_EQ(result.status, 0) << text.str();
    EXPECT_EQ(zmp.log_lines().back(), "event released");
    std::filesystem::remove_all(report.substr(0, report.rfind('/')));
}

} // namespace
} // namespace gst_test
