/* The one line for a plug-in that GStreamer found missing: what cannot be
 * done, in the words of GStreamer's own format descriptions, and which
 * Debian package provides it, from a small table of what the GStreamer
 * packages hold. */
#include <gst/pbutils/pbutils.h>

#include <cstring>
#include <string_view>

#include "engine.h"

namespace {

using namespace std::string_view_literals;

constexpr char base[] = "gstreamer1.0-plugins-base";
constexpr char good[] = "gstreamer1.0-plugins-good";
constexpr char bad[] = "gstreamer1.0-plugins-bad";
constexpr char ugly[] = "gstreamer1.0-plugins-ugly";
constexpr char libav[] = "gstreamer1.0-libav";

/* A media type, narrowed when field is set to the caps whose integer
 * field holds value (or, for a boolean field, is true when value is 1). */
struct package_row {
    const char *media_type;
    const char *field;
    int value;
    const char *package;
};

/* Decoders and demuxers. Where several packages decode a format, the one
 * named is the one the zmp package depends on or recommends. The first
 * row that matches counts. */
constexpr package_row decoder_packages[] = {
    {"application/ogg", nullptr, 0, base},
    {"audio/x-vorbis", nullptr, 0, base},
    {"audio/x-opus", nullptr, 0, base},
    {"video/x-theora", nullptr, 0, base},
    {"application/x-subtitle", nullptr, 0, base},
    {"application/x-subtitle-vtt", nullptr, 0, base},
    {"application/x-ssa", nullptr, 0, base},
    {"application/x-ass", nullptr, 0, base},
    {"audio/x-flac", nullptr, 0, good},
    {"audio/mpeg", "mpegversion", 1, good}, /* MP3, MP2 (mpg123) */
    {"audio/mpeg", nullptr, 0, libav},      /* AAC */
    {"audio/x-wavpack", nullptr, 0, good},
    {"audio/x-speex", nullptr, 0, good},
    {"audio/x-alaw", nullptr, 0, good},
    {"audio/x-mulaw", nullptr, 0, good},
    {"video/x-vp8", nullptr, 0, good},
    {"video/x-vp9", nullptr, 0, good},
    {"image/jpeg", nullptr, 0, good},
    {"image/png", nullptr, 0, good},
    {"video/x-dv", nullptr, 0, good},
    {"video/quicktime", nullptr, 0, good},
    {"audio/x-m4a", nullptr, 0, good},
    {"video/x-matroska", nullptr, 0, good},
    {"audio/x-matroska", nullptr, 0, good},
    {"video/webm", nullptr, 0, good},
    {"audio/webm", nullptr, 0, good},
    {"video/x-msvideo", nullptr, 0, good},
    {"video/x-flv", nullptr, 0, good},
    {"audio/x-wav", nullptr, 0, good},
    {"audio/x-au", nullptr, 0, good},
    {"application/x-id3", nullptr, 0, good},
    {"application/x-apetag", nullptr, 0, good},
    {"video/x-av1", nullptr, 0, bad},
    {"video/mpegts", nullptr, 0, bad},
    {"video/mpeg", "systemstream", 1, bad}, /* MPEG program streams */
    {"audio/x-aiff", nullptr, 0, bad},
    {"audio/x-dts", nullptr, 0, bad},
    {"audio/x-sbc", nullptr, 0, bad},
    {"audio/x-gsm", nullptr, 0, bad},
    {"application/x-hls", nullptr, 0, bad},
    {"application/dash+xml", nullptr, 0, bad},
    {"video/mpeg", "mpegversion", 4, libav},
    {"video/mpeg", nullptr, 0, ugly}, /* MPEG-1 and MPEG-2 video */
    {"audio/AMR", nullptr, 0, ugly},
    {"audio/AMR-WB", nullptr, 0, ugly},
    {"video/x-ms-asf", nullptr, 0, ugly},
    {"application/vnd.rn-realmedia", nullptr, 0, ugly},
    {"video/x-h264", nullptr, 0, libav},
    {"video/x-h265", nullptr, 0, libav},
    {"video/x-h263", nullptr, 0, libav},
    {"video/x-divx", nullptr, 0, libav},
    {"video/x-xvid", nullptr, 0, libav},
    {"video/x-msmpeg", nullptr, 0, libav},
    {"video/x-wmv", nullptr, 0, libav},
    {"audio/x-wma", nullptr, 0, libav},
    {"audio/x-ac3", nullptr, 0, libav},
    {"audio/x-eac3", nullptr, 0, libav},
    {"audio/x-alac", nullptr, 0, libav},
};

constexpr package_row encoder_packages[] = {
    {"audio/x-vorbis", nullptr, 0, base},
    {"audio/x-opus", nullptr, 0, base},
    {"video/x-theora", nullptr, 0, base},
    {"application/ogg", nullptr, 0, base},
    {"audio/x-flac", nullptr, 0, good},
    {"audio/mpeg", "mpegversion", 1, good}, /* MP3 (LAME) */
    {"audio/mpeg", nullptr, 0, libav},      /* AAC */
    {"audio/x-wavpack", nullptr, 0, good},
    {"audio/x-speex", nullptr, 0, good},
    {"video/x-vp8", nullptr, 0, good},
    {"video/x-vp9", nullptr, 0, good},
    {"image/jpeg", nullptr, 0, good},
    {"image/png", nullptr, 0, good},
    {"video/quicktime", nullptr, 0, good},
    {"video/x-matroska", nullptr, 0, good},
    {"video/webm", nullptr, 0, good},
    {"video/x-msvideo", nullptr, 0, good},
    {"video/x-flv", nullptr, 0, good},
    {"audio/x-wav", nullptr, 0, good},
    {"video/x-h264", nullptr, 0, ugly},
    {"video/x-h265", nullptr, 0, bad},
    {"video/x-av1", nullptr, 0, bad},
};

struct name_row {
    const char *name;
    const char *package;
};

/* Elements playback itself builds on. */
constexpr name_row element_packages[] = {
    {"playbin", base},      {"playbin3", base},      {"uridecodebin", base}, {"uridecodebin3", base},
    {"decodebin", base},    {"decodebin3", base},    {"playsink", base},     {"audioconvert", base},
    {"audioresample", base}, {"videoconvert", base}, {"videoscale", base},   {"giosrc", base},
    {"alsasink", "gstreamer1.0-alsa"}, {"autoaudiosink", good}, {"autovideosink", good},
    {"pulsesink", good},    {"souphttpsrc", good},   {"scaletempo", good},   {"gtksink", "gstreamer1.0-gtk3"},
    {"ximagesink", "gstreamer1.0-x"}, {"xvimagesink", "gstreamer1.0-x"},
};

constexpr name_row source_packages[] = {
    {"http", good}, {"https", good}, {"rtsp", good}, {"rtmp", bad}, {"rtmps", bad},
};

bool row_matches(const package_row &row, const GstStructure *structure)
{
    if (!gst_structure_has_name(structure, row.media_type))
        return false;
    if (row.field == nullptr)
        return true;
    int number = 0;
    gboolean truth = FALSE;
    if (gst_structure_get_int(structure, row.field, &number))
        return number == row.value;
    if (gst_structure_get_boolean(structure, row.field, &truth))
        return (truth ? 1 : 0) == row.value;
    return false;
}

template <std::size_t count>
const char *package_for_caps(const package_row (&rows)[count], const GstCaps *caps)
{
    if (gst_caps_get_size(caps) == 0)
        return nullptr;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    for (const package_row &row : rows)
        if (row_matches(row, structure))
            return row.package;
    return nullptr;
}

template <std::size_t count>
const char *package_for_name(const name_row (&rows)[count], const char *name)
{
    for (const name_row &row : rows)
        if (g_ascii_strcasecmp(row.name, name) == 0)
            return row.package;
    return nullptr;
}

struct kind_row {
    GstPbUtilsCapsDescriptionFlags flag;
    const char *word; /* as it stands in a description */
    const char *text;
};

/* Images before video: GStreamer flags a still picture format as both. */
constexpr kind_row kinds[] = {
    {GST_PBUTILS_CAPS_DESCRIPTION_FLAG_IMAGE, "image", "images"},
    {GST_PBUTILS_CAPS_DESCRIPTION_FLAG_VIDEO, "video", "video"},
    {GST_PBUTILS_CAPS_DESCRIPTION_FLAG_AUDIO, "audio", "audio"},
    {GST_PBUTILS_CAPS_DESCRIPTION_FLAG_SUBTITLE, "subtitle", "subtitles"},
};

/* "audio", "video", ... to follow name, or null: for what is none of
 * these, and where name says it already ("MPEG-2 Video"). */
const char *kind_after(GstPbUtilsCapsDescriptionFlags flags, const char *name)
{
    for (const kind_row &kind : kinds) {
        if ((flags & kind.flag) == 0)
            continue;
        gchar *lower = g_ascii_strdown(name, -1);
        bool said = std::strstr(lower, kind.word) != nullptr;
        g_free(lower);
        return said ? nullptr : kind.text;
    }
    return nullptr;
}

/* "no decoder for MPEG-4 AAC audio", "no demuxer for Matroska files",
 * "no encoder for ...". */
char *codec_phrase(const GstCaps *caps, bool encoder)
{
    gchar *description = gst_pb_utils_get_codec_description(caps);
    const char *name = description != nullptr ? description : gst_structure_get_name(gst_caps_get_structure(caps, 0));
    GstPbUtilsCapsDescriptionFlags flags = gst_pb_utils_get_caps_description_flags(caps);
    const char *kind = kind_after(flags, name);
    char *phrase;
    if ((flags & GST_PBUTILS_CAPS_DESCRIPTION_FLAG_CONTAINER) != 0)
        phrase = g_strdup_printf("no %s for %s files", encoder ? "muxer" : "demuxer", name);
    else if (kind != nullptr)
        phrase = g_strdup_printf("no %s for %s %s", encoder ? "encoder" : "decoder", name, kind);
    else
        phrase = g_strdup_printf("no %s for %s", encoder ? "encoder" : "decoder", name);
    g_free(description);
    return phrase;
}

/* What is missing, as a phrase, and the package that has it (null when
 * none is known); false when the detail's own part cannot be read. */
bool describe(std::string_view detail, char **phrase, const char **package)
{
    *package = nullptr;
    *phrase = nullptr;
    gchar *rest = nullptr;
    bool known = true;
    if (starts_with(detail, "decoder-"sv) || starts_with(detail, "encoder-"sv)) {
        bool encoder = detail[0] == 'e';
        rest = g_strndup(detail.data() + 8, detail.size() - 8);
        GstCaps *caps = gst_caps_from_string(rest);
        if (caps != nullptr && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps)) {
            *phrase = codec_phrase(caps, encoder);
            *package = encoder ? package_for_caps(encoder_packages, caps) : package_for_caps(decoder_packages, caps);
        }
        if (caps != nullptr)
            gst_caps_unref(caps);
    } else if (starts_with(detail, "element-"sv) && detail.size() > 8) {
        rest = g_strndup(detail.data() + 8, detail.size() - 8);
        *phrase = g_strdup_printf("the GStreamer element %s is missing", rest);
        *package = package_for_name(element_packages, rest);
    } else if (starts_with(detail, "urisource-"sv) && detail.size() > 10) {
        rest = g_strndup(detail.data() + 10, detail.size() - 10);
        *phrase = g_strdup_printf("no source for %s: URIs", rest);
        *package = package_for_name(source_packages, rest);
    } else if (starts_with(detail, "urisink-"sv) && detail.size() > 8) {
        rest = g_strndup(detail.data() + 8, detail.size() - 8);
        *phrase = g_strdup_printf("no sink for %s: URIs", rest);
    } else {
        known = false;
    }
    g_free(rest);
    return known && *phrase != nullptr;
}

} // namespace

char *missing_plugin_text(const char *installer_detail)
{
    constexpr char general[] = "a GStreamer plug-in it needs is missing";
    if (installer_detail == nullptr)
        return g_strdup(general);
    /* "gstreamer|1.0|APP|DESCRIPTION|DETAIL"; GStreamer keeps '|' out of
     * the description, and the detail is the rest of the line. */
    gchar **fields = g_strsplit(installer_detail, "|", 5);
    char *text = nullptr;
    if (g_strv_length(fields) == 5 && std::strcmp(fields[0], "gstreamer") == 0) {
        char *phrase = nullptr;
        const char *package = nullptr;
        if (describe(fields[4], &phrase, &package)) {
            if (package != nullptr)
                text = g_strdup_printf("%s; install %s", phrase, package);
            else
                text = g_strdup_printf("%s (no GStreamer plug-in installed here provides it)", phrase);
        } else if (fields[3][0] != '\0') {
            text = g_strdup_printf("%s (%s)", general, fields[3]);
        }
        g_free(phrase);
    }
    g_strfreev(fields);
    return text != nullptr ? text : g_strdup(general);
}
