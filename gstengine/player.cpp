/* Playback with playbin: the playlist in order, the next item queued from
 * about-to-finish so that items follow without a gap, items that cannot
 * be played reported and skipped, and the controls the interfaces use. All
 * of it runs on the loop thread except the about-to-finish handler. */
#include <fcntl.h>
#include <gst/base/gsttypefindhelper.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine.h"
#include "window/window.h"

namespace {

/* Enough of a file's start for GStreamer's type finders to tell media
 * from anything else. */
constexpr gsize type_probe_size = 64 * 1024;

constexpr GstSeekFlags seek_flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);

/* Whether GStreamer recognises what the file starts with. A file that
 * cannot be read is left to playbin, which says why. */
bool looks_like_media(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    auto *data = static_cast<guint8 *>(g_malloc(type_probe_size));
    ssize_t got;
    do
        got = read(fd, data, type_probe_size);
    while (got < 0 && errno == EINTR);
    (void) close(fd);
    bool media = true;
    if (got >= 0) {
        GstCaps *caps = gst_type_find_helper_for_data(nullptr, data, static_cast<gsize>(got), nullptr);
        media = caps != nullptr;
        if (caps != nullptr)
            gst_caps_unref(caps);
    }
    g_free(data);
    return media;
}

/* Whether the item may be handed to playbin; a local file that is not
 * there is reported here, the rest only once playbin has tried. */
bool can_try(libzmp_t *instance, int index)
{
    const playlist_item &item = instance->items[index];
    if (item.failed)
        return false;
    if (item.uri == nullptr) {
        say("cannot play %s: not a file name or URI", item.text);
        log_item_event("missing", index + 1, item.text);
        return false;
    }
    if (!item.local)
        return true;
    char *path = g_filename_from_uri(item.uri, nullptr, nullptr);
    struct stat status;
    int error = 0;
    if (path == nullptr)
        error = EINVAL;
    else if (stat(path, &status) != 0)
        error = errno;
    else if (S_ISDIR(status.st_mode))
        error = EISDIR;
    bool media = error == 0 && looks_like_media(path);
    g_free(path);
    if (error != 0) {
        say("cannot play %s: %s", item.text, error_text(error));
        log_item_event("missing", index + 1, item.text);
        return false;
    }
    if (!media) {
        /* Found here rather than by playbin, which would stop the item
         * still playing when this one is queued behind it. */
        say("cannot play %s: not a media file (its type cannot be determined)", item.text);
        log_item_event("cannot-play", index + 1, item.text);
        return false;
    }
    return true;
}

/* The first item from index on that may be tried, or -1. item_lock held. */
int first_candidate(libzmp_t *instance, int index)
{
    for (int i = index < 0 ? 0 : index; i < instance->item_count; ++i)
        if (can_try(instance, i))
            return i;
    return -1;
}

void set_state(libzmp_t *instance, GstState state)
{
    (void) gst_element_set_state(instance->playbin, state);
}

/* Drops what the bus still holds from a pipeline that was just stopped, so
 * that a failure is not charged to the item after it. */
void flush_bus(libzmp_t *instance)
{
    GstBus *bus = gst_element_get_bus(instance->playbin);
    gst_bus_set_flushing(bus, TRUE);
    gst_bus_set_flushing(bus, FALSE);
    gst_object_unref(bus);
}

void forget_seeks(libzmp_t *instance)
{
    instance->seek_in_flight = -1;
    instance->seek_waiting = false;
}

/* Whether the pipeline can take a seek now. During a state change (a
 * resume, the preroll of a new item or of an earlier seek, a stream that
 * stalls before its first buffer) it answers neither position queries nor
 * seeks; nothing waits for it on this thread, where every control and
 * every D-Bus call is served. */
bool ready_to_seek(libzmp_t *instance)
{
    if (instance->seek_in_flight >= 0)
        return false;
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    GstStateChangeReturn result = gst_element_get_state(instance->playbin, &state, &pending, 0);
    return (result == GST_STATE_CHANGE_SUCCESS || result == GST_STATE_CHANGE_NO_PREROLL)
        && state >= GST_STATE_PAUSED;
}

void wait_to_seek(libzmp_t *instance, bool relative, std::int64_t value)
{
    instance->seek_waiting = true;
    instance->seek_waiting_relative = relative;
    instance->seek_waiting_value = value;
}

bool send_seek(libzmp_t *instance, std::int64_t position)
{
    if (position < 0)
        position = 0;
    if (!gst_element_seek_simple(instance->playbin, GST_FORMAT_TIME, seek_flags, position))
        return false;
    instance->seek_in_flight = position;
    log_format("event seeked %lld ms", static_cast<long long>(position / GST_MSECOND));
    interfaces_seeked(instance, position);
    return true;
}

/* A target past the end of the item moves on to the next one, as the end
 * of the item would. */
bool seek_or_next(libzmp_t *instance, std::int64_t target)
{
    std::int64_t duration = player_duration(instance);
    if (duration >= 0 && target >= duration) {
        player_next(instance);
        return true;
    }
    return send_seek(instance, target);
}

/* Sends the seek that waited, once the pipeline can take it: after its
 * preroll (ASYNC_DONE), and after the state change that may still follow
 * it (to PLAYING), which posts no ASYNC_DONE of its own. */
void send_waiting_seek(libzmp_t *instance)
{
    if (!instance->seek_waiting || instance->status == play_status::stopped || !ready_to_seek(instance))
        return;
    instance->seek_waiting = false;
    std::int64_t target = instance->seek_waiting_value;
    if (instance->seek_waiting_relative) {
        std::int64_t position = player_position(instance);
        if (position < 0)
            return;
        target += position;
    }
    (void) seek_or_next(instance, target);
}

void end_of_playlist(libzmp_t *instance)
{
    forget_seeks(instance);
    set_state(instance, GST_STATE_READY);
    flush_bus(instance);
    bool was_ended = instance->ended;
    instance->ended = true;
    instance->status = play_status::stopped;
    interfaces_notify(instance, changed_status | changed_track);
    if (was_ended)
        return;
    say("end of playlist");
    log_format("event playlist-end");
    if (instance->options.play_and_exit)
        request_exit(instance);
}

void on_about_to_finish(GstElement *, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    /* playbin 1.22 can hang when an item with video is followed, without a
     * stop, by one without: after video, the next item starts afresh. */
    gint video_streams = 0;
    g_object_get(instance->playbin, "n-video", &video_streams, nullptr);
    g_mutex_lock(&instance->item_lock);
    if (video_streams > 0) {
        instance->queue_declined = true;
        g_mutex_unlock(&instance->item_lock);
        return;
    }
    int next = first_candidate(instance, instance->uri_index + 1);
    if (next >= 0) {
        g_object_set(instance->playbin, "uri", instance->items[next].uri, nullptr);
        instance->uri_index = next;
    }
    g_mutex_unlock(&instance->item_lock);
}

void on_source_setup(GstElement *, GstElement *source, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    if (instance->user_agent != nullptr
        && g_object_class_find_property(G_OBJECT_GET_CLASS(source), "user-agent") != nullptr)
        g_object_set(source, "user-agent", instance->user_agent, nullptr);
}

void on_stream_start(libzmp_t *instance)
{
    g_mutex_lock(&instance->item_lock);
    int index = instance->uri_index;
    g_mutex_unlock(&instance->item_lock);
    if (index < 0)
        return;
    bool quiet = instance->quiet_restart && index == instance->current;
    instance->quiet_restart = false;
    instance->current = index;
    instance->ended = false;
    if (quiet)
        return;
    const char *text = instance->items[index].text;
    say("playing \"%s\" (%d/%d)", text, index + 1, instance->item_count);
    log_item_event("playing", index + 1, text);
    interfaces_notify(instance, changed_track | changed_status | changed_duration);
}

void on_error(libzmp_t *instance, GstMessage *message)
{
    GError *error = nullptr;
    gchar *details = nullptr;
    gst_message_parse_error(message, &error, &details);
    g_mutex_lock(&instance->item_lock);
    int failed = instance->uri_index;
    if (failed >= 0)
        instance->items[failed].failed = true;
    g_mutex_unlock(&instance->item_lock);
    /* A failure of the item queued behind the current one: the current
     * one still has its end to play. */
    std::int64_t position = -1;
    if (failed >= 0 && failed != instance->current && instance->current >= 0
        && instance->status == play_status::playing)
        position = player_position(instance);
    set_state(instance, GST_STATE_NULL);
    flush_bus(instance);
    if (failed >= 0) {
        const char *text = instance->items[failed].text;
        say("cannot play %s: %s", text, error != nullptr ? error->message : "unknown error");
        log_item_event("cannot-play", failed + 1, text);
    } else {
        say("playback failed: %s", error != nullptr ? error->message : "unknown error");
    }
    g_clear_error(&error);
    g_free(details);
    if (position >= 0) {
        instance->quiet_restart = true;
        instance->resume_position = position;
        player_start(instance, instance->current);
    } else if (failed >= 0) {
        player_start(instance, failed + 1);
    } else {
        end_of_playlist(instance);
    }
}

/* Once a quietly restarted item has prerolled, it goes back to where it
 * was. */
void resume(libzmp_t *instance)
{
    if (instance->resume_position < 0)
        return;
    std::int64_t position = instance->resume_position;
    instance->resume_position = -1;
    (void) gst_element_seek_simple(instance->playbin, GST_FORMAT_TIME, seek_flags, position);
}

gboolean on_bus_message(GstBus *, GstMessage *message, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_STREAM_START:
        on_stream_start(instance);
        break;
    case GST_MESSAGE_EOS: {
        g_mutex_lock(&instance->item_lock);
        bool declined = instance->queue_declined;
        instance->queue_declined = false;
        int next = instance->uri_index + 1;
        g_mutex_unlock(&instance->item_lock);
        if (declined)
            player_start(instance, next);
        else
            end_of_playlist(instance);
        break;
    }
    case GST_MESSAGE_ERROR:
        on_error(instance, message);
        break;
    case GST_MESSAGE_ASYNC_DONE:
        resume(instance);
        /* The seek in flight, if any, is done. */
        instance->seek_in_flight = -1;
        send_waiting_seek(instance);
        interfaces_notify(instance, changed_duration);
        break;
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(instance->playbin))
            send_waiting_seek(instance);
        break;
    case GST_MESSAGE_DURATION_CHANGED:
        interfaces_notify(instance, changed_duration);
        break;
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

GstElement *null_sink(const char *name)
{
    GstElement *sink = gst_element_factory_make("fakesink", name);
    if (sink != nullptr)
        g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
}

} // namespace

bool player_create(libzmp_t *instance)
{
    GstElement *playbin = gst_element_factory_make("playbin", "player");
    if (playbin == nullptr) {
        say("cannot create the player: GStreamer's playbin is missing (gstreamer1.0-plugins-base)");
        return false;
    }
    instance->playbin = GST_ELEMENT(gst_object_ref_sink(playbin));
    if (instance->options.audio_null)
        if (GstElement *sink = null_sink("audio-sink"))
            g_object_set(playbin, "audio-sink", sink, nullptr);
    if (instance->options.video_null)
        if (GstElement *sink = null_sink("video-sink"))
            g_object_set(playbin, "video-sink", sink, nullptr);

    GstBus *bus = gst_element_get_bus(playbin);
    instance->bus_watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(instance->bus_watch, G_SOURCE_FUNC(on_bus_message), instance, nullptr);
    (void) g_source_attach(instance->bus_watch, instance->context);

    instance->about_to_finish_handler =
        g_signal_connect(playbin, "about-to-finish", G_CALLBACK(on_about_to_finish), instance);
    instance->source_setup_handler = g_signal_connect(playbin, "source-setup", G_CALLBACK(on_source_setup), instance);
    return true;
}

void player_destroy(libzmp_t *instance)
{
    if (instance->playbin == nullptr)
        return;
    /* Joins GStreamer's streaming threads of this pipeline. */
    set_state(instance, GST_STATE_NULL);
    g_signal_handler_disconnect(instance->playbin, instance->about_to_finish_handler);
    g_signal_handler_disconnect(instance->playbin, instance->source_setup_handler);
    if (instance->bus_watch != nullptr) {
        g_source_destroy(instance->bus_watch);
        g_source_unref(instance->bus_watch);
        instance->bus_watch = nullptr;
    }
    gst_object_unref(instance->playbin);
    instance->playbin = nullptr;
}

void player_start(libzmp_t *instance, int item)
{
    forget_seeks(instance);
    set_state(instance, GST_STATE_READY);
    flush_bus(instance);
    g_mutex_lock(&instance->item_lock);
    instance->queue_declined = false;
    int index = first_candidate(instance, item);
    if (index >= 0) {
        g_object_set(instance->playbin, "uri", instance->items[index].uri, nullptr);
        instance->uri_index = index;
    }
    g_mutex_unlock(&instance->item_lock);
    if (index < 0) {
        end_of_playlist(instance);
        return;
    }
    instance->current = index;
    instance->ended = false;
    instance->status = play_status::playing;
    set_state(instance, GST_STATE_PLAYING);
    interfaces_notify(instance, changed_status);
}

void player_next(libzmp_t *instance)
{
    if (!instance->play_started)
        return;
    if (instance->ended || instance->current + 1 >= instance->item_count)
        end_of_playlist(instance);
    else
        player_start(instance, instance->current + 1);
}

void player_previous(libzmp_t *instance)
{
    if (!instance->play_started || instance->item_count == 0)
        return;
    int target = instance->ended ? instance->item_count - 1 : instance->current - 1;
    player_start(instance, target < 0 ? 0 : target);
}

void player_play(libzmp_t *instance)
{
    if (!instance->play_started)
        return;
    switch (instance->status) {
    case play_status::playing:
        return;
    case play_status::paused:
        set_state(instance, GST_STATE_PLAYING);
        instance->status = play_status::playing;
        log_format("event resumed");
        interfaces_notify(instance, changed_status);
        return;
    case play_status::stopped:
        player_start(instance, instance->ended || instance->current < 0 ? 0 : instance->current);
        return;
    }
}

void player_pause(libzmp_t *instance)
{
    if (instance->status != play_status::playing)
        return;
    set_state(instance, GST_STATE_PAUSED);
    instance->status = play_status::paused;
    log_format("event paused");
    interfaces_notify(instance, changed_status);
}

void player_toggle_pause(libzmp_t *instance)
{
    if (instance->status == play_status::playing)
        player_pause(instance);
    else
        player_play(instance);
}

void player_stop(libzmp_t *instance)
{
    if (instance->status == play_status::stopped)
        return;
    forget_seeks(instance);
    set_state(instance, GST_STATE_READY);
    flush_bus(instance);
    instance->status = play_status::stopped;
    log_format("event stopped");
    interfaces_notify(instance, changed_status);
}

std::int64_t player_position(libzmp_t *instance)
{
    gint64 position = -1;
    if (instance->playbin == nullptr || instance->status == play_status::stopped
        || !gst_element_query_position(instance->playbin, GST_FORMAT_TIME, &position))
        return -1;
    return position;
}

std::int64_t player_duration(libzmp_t *instance)
{
    gint64 duration = -1;
    if (instance->playbin == nullptr || instance->status == play_status::stopped
        || !gst_element_query_duration(instance->playbin, GST_FORMAT_TIME, &duration))
        return -1;
    return duration;
}

bool player_seek_to(libzmp_t *instance, std::int64_t position)
{
    if (instance->status == play_status::stopped)
        return false;
    if (position < 0)
        position = 0;
    if (!ready_to_seek(instance)) {
        wait_to_seek(instance, false, position);
        return true;
    }
    return send_seek(instance, position);
}

bool player_seek_by(libzmp_t *instance, std::int64_t offset)
{
    if (instance->status == play_status::stopped)
        return false;
    if (instance->seek_waiting) {
        /* Merged with the seek that waits: offsets add up. */
        std::int64_t value = instance->seek_waiting_value + offset;
        if (!instance->seek_waiting_relative && value < 0)
            value = 0;
        instance->seek_waiting_value = value;
        return true;
    }
    std::int64_t base = instance->seek_in_flight >= 0 ? instance->seek_in_flight : player_position(instance);
    if (base < 0) {
        wait_to_seek(instance, true, offset);
        return true;
    }
    std::int64_t target = base + offset;
    if (target < 0)
        target = 0;
    if (!ready_to_seek(instance)) {
        wait_to_seek(instance, false, target);
        return true;
    }
    return seek_or_next(instance, target);
}

void player_open_uri(libzmp_t *instance, const char *uri)
{
    g_mutex_lock(&instance->item_lock);
    auto *items = static_cast<playlist_item *>(
        g_realloc_n(instance->items, static_cast<gsize>(instance->item_count) + 1, sizeof *instance->items));
    instance->items = items;
    playlist_item &item = items[instance->item_count];
    item = playlist_item{};
    item.uri = g_strdup(uri);
    /* The text lives as long as the item: it is the URI itself. */
    item.text = item.uri;
    gchar *scheme = g_uri_parse_scheme(uri);
    item.local = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
    g_free(scheme);
    int index = instance->item_count++;
    g_mutex_unlock(&instance->item_lock);
    instance->play_started = true;
    player_start(instance, index);
}

double player_volume(libzmp_t *instance)
{
    gdouble volume = 1.0;
    if (instance->playbin != nullptr)
        g_object_get(instance->playbin, "volume", &volume, nullptr);
    return volume;
}

void player_set_volume(libzmp_t *instance, double volume)
{
    if (instance->playbin == nullptr)
        return;
    g_object_set(instance->playbin, "volume", CLAMP(volume, 0.0, 10.0), nullptr);
    interfaces_notify(instance, changed_volume);
}

void player_set_video_sink(libzmp_t *instance, GstElement *sink)
{
    if (instance->playbin != nullptr && !instance->options.video_null)
        g_object_set(instance->playbin, "video-sink", sink, nullptr);
}

void interfaces_notify(libzmp_t *instance, unsigned changes)
{
    terminal_notify(instance, changes);
    mpris_notify(instance, changes);
    window_notify(instance, changes);
}

void interfaces_seeked(libzmp_t *instance, std::int64_t position)
{
    mpris_seeked(instance, position);
}
