/* The audio output chosen from what the system shows, without opening
 * every sound system in turn: playbin's default sink tries them all, and
 * on a machine with none each attempt writes its own complaints (and
 * makes calls that zmp's guards report). */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace {

/* A PulseAudio (or PipeWire's PulseAudio) server: named by PULSE_SERVER,
 * or listening on the user's socket. */
bool sound_server_present()
{
    const char *server = getenv("PULSE_SERVER");
    if (server != nullptr && server[0] != '\0')
        return true;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return false;
    gchar *socket_path = g_build_filename(runtime, "pulse", "native", nullptr);
    struct stat status;
    bool present = stat(socket_path, &status) == 0 && S_ISSOCK(status.st_mode);
    g_free(socket_path);
    return present;
}

/* An ALSA playback device: /dev/snd/pcmC<card>D<device>p. */
bool playback_device_present()
{
    DIR *folder = opendir("/dev/snd");
    if (folder == nullptr)
        return false;
    bool present = false;
    while (const dirent *entry = readdir(folder)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, "pcmC", 4) == 0 && std::strchr(name, 'D') != nullptr
            && name[std::strlen(name) - 1] == 'p') {
            present = true;
            break;
        }
    }
    (void) closedir(folder);
    return present;
}

} // namespace

GstElement *choose_audio_sink()
{
    bool server = sound_server_present();
    if (server)
        if (GstElement *sink = gst_element_factory_make("pulsesink", "audio-sink"))
            return sink;
    bool device = playback_device_present();
    if (device)
        if (GstElement *sink = gst_element_factory_make("alsasink", "audio-sink"))
            return sink;
    /* Something to play to, but not its sink (gstreamer1.0-alsa is a
     * package of its own): playbin looks further. */
    if (server || device)
        return nullptr;
    GstElement *sink = gst_element_factory_make("fakesink", "audio-sink");
    if (sink == nullptr)
        return nullptr;
    /* At the pace of real time, as a sound card would take it. */
    g_object_set(sink, "sync", TRUE, nullptr);
    say("no sound server or sound device: audio is discarded");
    return sink;
}

/* ---- Buffering for music on a sound server ----------------------------- */

namespace {

/* Found with bench/pulse_bench.sh: at these sizes the process wakes less
 * than half as often as with pulsesink's own (200 ms and 10 ms, with
 * decoders pushing every packet on), and larger ones gain little more. In
 * microseconds, as the sink counts. */
constexpr gint64 music_buffer_time = 1000000;
constexpr gint64 music_latency_time = 200000;
/* Decoded sound is pushed on in pieces of at least this much (ns): the
 * threads between the decoder and the sink then wake once a piece rather
 * than once a packet (every 23 ms for Vorbis at 44.1 kHz). */
constexpr gint64 music_piece_time = 200 * GST_MSECOND;

enum class item_kind { unknown, music, video };

} // namespace

struct music_buffering {
    GstElement *sink; /* playbin's: no reference of its own */
    gulong probe;
    gulong element_setup_handler;
    gint64 default_buffer_time;
    gint64 default_latency_time;
    /* Shared by the streaming threads and the loop thread. */
    GMutex lock;
    bool video;     /* the item has a video or picture decoder */
    item_kind kind; /* as decided when its sound reached the sink */
    GPtrArray *audio_decoders; /* the items' since the last reset (references) */
};

namespace {

gint64 property_default(GstElement *element, const char *name)
{
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    return spec != nullptr && G_IS_PARAM_SPEC_INT64(spec) ? G_PARAM_SPEC_INT64(spec)->default_value : -1;
}

bool klass_has(GstElement *element, const char *part)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    const char *klass =
        factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    return klass != nullptr && std::strstr(klass, part) != nullptr;
}

/* GstAudioDecoder's property: output gathered to at least this much. */
bool gathers_output(GstElement *element)
{
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "min-latency");
    return spec != nullptr && G_IS_PARAM_SPEC_INT64(spec) && (spec->flags & G_PARAM_WRITABLE) != 0;
}

void set_piece_time(GstElement *decoder, item_kind kind)
{
    g_object_set(decoder, "min-latency", kind == item_kind::music ? music_piece_time : gint64{0}, nullptr);
}

/* playbin's element-setup, for every element of every item, on the thread
 * that adds it. decodebin exposes an item's streams only once each has
 * its decoder, so every decoder of an item is known before its sound
 * reaches the sink. */
void on_element_setup(GstElement *, GstElement *element, gpointer data)
{
    auto *buffering = static_cast<music_buffering *>(data);
    if (!klass_has(element, "Decoder"))
        return;
    bool video = klass_has(element, "Video") || klass_has(element, "Image");
    bool audio = !video && klass_has(element, "Audio") && gathers_output(element);
    if (!video && !audio)
        return;
    g_mutex_lock(&buffering->lock);
    if (video) {
        buffering->video = true;
    } else {
        /* Those of items played to their end, gone from the pipeline,
         * are let go: an album without gaps adds one an item. */
        for (guint i = buffering->audio_decoders->len; i-- > 0;) {
            GstObject *parent = gst_object_get_parent(GST_OBJECT(g_ptr_array_index(buffering->audio_decoders, i)));
            if (parent == nullptr)
                g_ptr_array_remove_index_fast(buffering->audio_decoders, i);
            else
                gst_object_unref(parent);
        }
        g_ptr_array_add(buffering->audio_decoders, gst_object_ref(element));
        /* An item that follows without a gap is music too: the sink
         * keeps its sizes and sees no new decision. */
        if (buffering->kind != item_kind::unknown)
            set_piece_time(element, buffering->kind);
    }
    g_mutex_unlock(&buffering->lock);
}

/* The sink's caps come before it sets up its buffer, which takes the
 * sizes then. */
GstPadProbeReturn on_sink_event(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *buffering = static_cast<music_buffering *>(data);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    g_mutex_lock(&buffering->lock);
    item_kind kind = buffering->video ? item_kind::video : item_kind::music;
    bool changed = kind != buffering->kind;
    buffering->kind = kind;
    for (guint i = 0; i < buffering->audio_decoders->len; ++i)
        set_piece_time(GST_ELEMENT(g_ptr_array_index(buffering->audio_decoders, i)), kind);
    g_mutex_unlock(&buffering->lock);
    bool music = kind == item_kind::music;
    g_object_set(buffering->sink, "buffer-time", music ? music_buffer_time : buffering->default_buffer_time,
                 "latency-time", music ? music_latency_time : buffering->default_latency_time, nullptr);
    if (changed)
        log_format("event audio-buffering %s", music ? "music" : "default");
    return GST_PAD_PROBE_OK;
}

} // namespace

void music_buffering_attach(libzmp_t *instance, GstElement *sink)
{
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    if (pad == nullptr)
        return;
    auto *buffering = g_new0(music_buffering, 1);
    buffering->sink = sink;
    buffering->default_buffer_time = property_default(sink, "buffer-time");
    buffering->default_latency_time = property_default(sink, "latency-time");
    g_mutex_init(&buffering->lock);
    buffering->kind = item_kind::unknown;
    buffering->audio_decoders = g_ptr_array_new_with_free_func(gst_object_unref);
    buffering->probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_sink_event, buffering, nullptr);
    gst_object_unref(pad);
    buffering->element_setup_handler =
        g_signal_connect(instance->playbin, "element-setup", G_CALLBACK(on_element_setup), buffering);
    instance->buffering = buffering;
}

void music_buffering_reset(libzmp_t *instance)
{
    music_buffering *buffering = instance->buffering;
    if (buffering == nullptr)
        return;
    g_mutex_lock(&buffering->lock);
    buffering->video = false;
    buffering->kind = item_kind::unknown;
    g_ptr_array_set_size(buffering->audio_decoders, 0);
    g_mutex_unlock(&buffering->lock);
}

void music_buffering_detach(libzmp_t *instance)
{
    music_buffering *buffering = instance->buffering;
    if (buffering == nullptr)
        return;
    g_signal_handler_disconnect(instance->playbin, buffering->element_setup_handler);
    if (GstPad *pad = gst_element_get_static_pad(buffering->sink, "sink")) {
        gst_pad_remove_probe(pad, buffering->probe);
        gst_object_unref(pad);
    }
    g_ptr_array_free(buffering->audio_decoders, TRUE);
    g_mutex_clear(&buffering->lock);
    g_free(buffering);
    instance->buffering = nullptr;
}
