/* Pieces of the GStreamer engine tested in this process, where no run of
 * zmp shows every case: the line for each kind of missing plug-in. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"

namespace {

void start_gstreamer()
{
    static bool started = gst_init_check(nullptr, nullptr, nullptr);
    ASSERT_TRUE(started);
}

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
    for (const row &r : rows) {
        SCOPED_TRACE(r.detail);
        char *text = missing_plugin_text(r.detail.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.text);
        g_free(text);
    }
    char *text = missing_plugin_text(nullptr);
    EXPECT_STREQ(text, "a GStreamer plug-in it needs is missing");
    g_free(text);
}

} // namespace
