/* Playback with playbin: the playlist in order, items checked on worker
 * threads before they are handed to playbin, the next item queued from
 * about-to-finish when it was found in advance to follow without a gap,
 * items that cannot be played reported once and skipped, and the controls
 * the interfaces use. All of it runs on the loop thread except the
 * about-to-finish and source-setup handlers and the checks' workers. */
#include <fcntl.h>
#include <gio/gio.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/pbutils/pbutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <limits>

#include "engine.h"
#include "collection/collection.h"
#include "window/window.h"

namespace {

/* Enough of a file's start for GStreamer's type finders to tell media
 * from anything else. */
constexpr gsize type_probe_size = 64 * 1024;

/* How long a check of the next item may take; one that takes longer only
 * means that the item starts after the end of the current one. */
constexpr GstClockTime discover_timeout = 10 * GST_SECOND;

/* Speeds offered, as MPRIS's MinimumRate and MaximumRate. */
constexpr double minimum_rate = player_minimum_rate;
constexpr double maximum_rate = player_maximum_rate;

/* How many times in a row a refused seek is tried again, seek_retry_ms
 * apart. */
constexpr int seek_refusals_most = 40;

/* How often a waiting seek looks whether the pipeline has settled. */
constexpr guint seek_retry_ms = 50;

constexpr GstSeekFlags seek_flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);

/* Which item a source and its uridecodebin read for, as index + 1: an
 * error is charged to the item whose stream produced it. */
GQuark item_quark()
{
    return g_quark_from_static_string("morvane-item");
}

/* ---- Checks on worker threads ----------------------------------------- */

/* What a worker needs and finds; it owns copies of everything, so that a
 * worker still blocked at release (a stalled network mount) touches
 * nothing of the instance. */
struct item_check {
    int index;
    unsigned serial;
    bool ahead;  /* the item after the one playing: also discovered */
    int after;   /* for ahead: the item it would follow */
    bool standard_input;
    char *uri;
    char *path;  /* null for standard input */
    /* Results */
    int error;   /* an errno value, 0 */
    char *reason; /* why it cannot be played, or null */
    int fd;      /* for playbin's fdsrc, -1: read by playbin itself */
    bool gapless; /* known playable, a regular file and audio only */
    GstClockTime duration; /* for ahead: as discovered, or GST_CLOCK_TIME_NONE */
};

void free_check(gpointer data)
{
    auto *check = static_cast<item_check *>(data);
    if (check->fd >= 0)
        (void) close(check->fd);
    g_free(check->uri);
    g_free(check->path);
    g_free(check->reason);
    g_free(check);
}

/* Whether GStreamer recognises what the opened regular file starts with;
 * a file that cannot be read is left to playbin, which says why. */
bool looks_like_media(int fd)
{
    auto *data = static_cast<guint8 *>(g_malloc(type_probe_size));
    ssize_t got;
    do
        got = read(fd, data, type_probe_size);
    while (got < 0 && errno == EINTR);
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

/* Whether what playbin would find is playable and has no video (cover
 * art aside); fills reason when it cannot be played at all. */
void discover(item_check *check)
{
    GError *error = nullptr;
    GstDiscoverer *discoverer = gst_discoverer_new(discover_timeout, &error);
    if (discoverer == nullptr) {
        g_clear_error(&error);
        return;
    }
    GstDiscovererInfo *info = gst_discoverer_discover_uri(discoverer, check->uri, &error);
    GstDiscovererResult result = info != nullptr ? gst_discoverer_info_get_result(info) : GST_DISCOVERER_ERROR;
    if (result == GST_DISCOVERER_OK) {
        bool video = false;
        GList *streams = gst_discoverer_info_get_video_streams(info);
        for (GList *stream = streams; stream != nullptr; stream = stream->next)
            if (!gst_discoverer_video_info_is_image(GST_DISCOVERER_VIDEO_INFO(stream->data)))
                video = true;
        gst_discoverer_stream_info_list_free(streams);
        GList *audio = gst_discoverer_info_get_audio_streams(info);
        check->gapless = !video && audio != nullptr;
        gst_discoverer_stream_info_list_free(audio);
        check->duration = gst_discoverer_info_get_duration(info);
    } else if (result == GST_DISCOVERER_MISSING_PLUGINS) {
        const gchar **details = gst_discoverer_info_get_missing_elements_installer_details(info);
        check->reason = missing_plugin_text(details != nullptr ? details[0] : nullptr);
    } else if (result == GST_DISCOVERER_ERROR) {
        check->reason = g_strdup(error != nullptr ? error->message : "not a media file GStreamer can read");
    }
    /* A timeout or a busy discoverer tells nothing: the item starts after
     * the current one and playbin says what it finds. */
    g_clear_error(&error);
    if (info != nullptr)
        gst_discoverer_info_unref(info);
    g_object_unref(discoverer);
}

void run_check(GTask *task, gpointer, gpointer data, GCancellable *)
{
    auto *check = static_cast<item_check *>(data);
    if (check->standard_input) {
        /* The keys typed at a terminal are the console's, not media. */
        if (isatty(0) == 1)
            check->reason = g_strdup("standard input is a terminal");
        else if (!check->ahead && (check->fd = fcntl(0, F_DUPFD_CLOEXEC, 3)) < 0)
            check->error = errno;
        g_task_return_boolean(task, TRUE);
        return;
    }
    struct stat status;
    if (stat(check->path, &status) != 0)
        check->error = errno;
    else if (S_ISDIR(status.st_mode))
        check->error = EISDIR;
    else if (S_ISREG(status.st_mode)) {
        /* O_NONBLOCK: a file that became a FIFO since the stat. */
        int fd = open(check->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            bool media = looks_like_media(fd);
            (void) close(fd);
            if (!media)
                check->reason = g_strdup("not a media file (its type cannot be determined)");
            else if (check->ahead)
                discover(check);
        }
    } else if (!check->ahead) {
        /* A FIFO, a pipe or a device: opened without waiting for a writer,
         * read by fdsrc, whose wait a state change interrupts. */
        check->fd = open(check->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (check->fd < 0)
            check->error = errno;
    }
    g_task_return_boolean(task, TRUE);
}

/* Reports the item once and marks it failed. */
void report_failure(libzmp_t *instance, int index, const char *reason, const char *event)
{
    playlist_item &item = instance->items[index];
    if (item.failed)
        return;
    g_mutex_lock(&instance->item_lock);
    item.failed = true;
    g_mutex_unlock(&instance->item_lock);
    say("cannot play %s: %s", item.text, reason);
    log_item_event(event, index + 1, item.text);
}

/* A check's outcome: false when the item cannot be played (reported). */
bool check_passed(libzmp_t *instance, const item_check *check)
{
    if (check->error != 0) {
        report_failure(instance, check->index, error_text(check->error),
                       check->error == ENOENT || check->error == EISDIR || check->error == ENOTDIR ? "missing"
                                                                                                : "cannot-play");
        return false;
    }
    if (check->reason != nullptr) {
        report_failure(instance, check->index, check->reason, "cannot-play");
        return false;
    }
    return true;
}

void start_check(libzmp_t *instance, int index, unsigned serial, bool ahead, GAsyncReadyCallback done,
                 int after = -1)
{
    const playlist_item &item = instance->items[index];
    auto *check = g_new0(item_check, 1);
    check->index = index;
    check->serial = serial;
    check->ahead = ahead;
    check->after = after;
    check->standard_input = item.standard_input;
    check->uri = g_strdup(item.uri);
    check->path = item.standard_input ? nullptr : g_filename_from_uri(item.uri, nullptr, nullptr);
    check->fd = -1;
    check->duration = GST_CLOCK_TIME_NONE;
    if (check->path == nullptr && !check->standard_input)
        check->error = EINVAL;
    /* The task's result comes back to the loop's context, the thread's
     * default while the loop runs (or the caller's before). */
    GTask *task = g_task_new(nullptr, nullptr, done, instance);
    g_task_set_task_data(task, check, free_check);
    g_task_run_in_thread(task, run_check);
    g_object_unref(task);
}

/* ---- Playing ---------------------------------------------------------- */

void look_again(libzmp_t *instance);

/* Sets the state asked for last, unless the pipeline is still changing
 * state; then it waits. Whether it still waits. */
bool settle_state(libzmp_t *instance)
{
    if (instance->wanted_state == GST_STATE_VOID_PENDING)
        return false;
    if (gst_element_get_state(instance->playbin, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC) {
        look_again(instance);
        return true;
    }
    GstState state = instance->wanted_state;
    instance->wanted_state = GST_STATE_VOID_PENDING;
    (void) gst_element_set_state(instance->playbin, state);
    return false;
}

/* A state set just as one of playbin's asynchronous changes commits on a
 * streaming thread (a pause, a seek or an item prerolling) leaves it
 * waiting for good: the change that was to follow is dropped, and the new
 * one is taken as under way. So PAUSED and PLAYING are set only between
 * such changes, and the last one asked for meanwhile once the pipeline has
 * settled. Going down to READY or NULL needs no wait. */
void set_state(libzmp_t *instance, GstState state)
{
    if (state <= GST_STATE_READY) {
        instance->wanted_state = GST_STATE_VOID_PENDING;
        (void) gst_element_set_state(instance->playbin, state);
        return;
    }
    instance->wanted_state = state;
    (void) settle_state(instance);
}

/* The state an item starts in: paused when the player is, or when it is
 * held for a seek. */
GstState start_state(const libzmp_t *instance)
{
    return instance->status == play_status::paused || instance->held_for_seek ? GST_STATE_PAUSED : GST_STATE_PLAYING;
}

/* A seek has been sent, or given up, for an item held for it: it plays
 * now, unless the player was paused meanwhile. */
void release_held(libzmp_t *instance)
{
    if (!instance->held_for_seek)
        return;
    instance->held_for_seek = false;
    if (instance->status == play_status::playing)
        set_state(instance, GST_STATE_PLAYING);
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
    instance->seek_refusals = 0;
    instance->seek_in_flight = -1;
    instance->seek_waiting = false;
    instance->rate_waiting = false;
    if (instance->seek_retry != nullptr) {
        g_source_destroy(instance->seek_retry);
        g_source_unref(instance->seek_retry);
        instance->seek_retry = nullptr;
    }
}

void send_waiting_seek(libzmp_t *instance);

/* ---- The plan: what follows, checked in advance ----------------------- */

/* Enough planned ahead: this much media known to follow without a gap, or
 * this many items, whichever comes first. An item that follows without a
 * gap has to be checked before the one before it has been read to its
 * end, which for items of a fraction of a second is well before that one
 * is heard; one the length of a song is planned alone, as before. */
constexpr GstClockTime plan_ahead_time = 2 * GST_SECOND;
constexpr guint plan_most_items = 32;

/* Empties the plan and lets go of its checks; with keep, the entries are
 * handed back, the one under check left out, instead of forgotten. */
GArray *take_plan(libzmp_t *instance, bool keep)
{
    GArray *taken = keep ? g_array_new(FALSE, FALSE, sizeof(plan_entry)) : nullptr;
    if (instance->plan == nullptr)
        return taken;
    g_mutex_lock(&instance->item_lock);
    if (keep) {
        for (guint i = 0; i < instance->plan->len; ++i) {
            const plan_entry &entry = g_array_index(instance->plan, plan_entry, i);
            if (entry.checked)
                g_array_append_val(taken, entry);
        }
    }
    /* An item chosen in random order and not played after all is still
     * to be played in this pass. */
    for (guint i = 0; i < instance->plan->len; ++i) {
        const plan_entry &entry = g_array_index(instance->plan, plan_entry, i);
        bool kept = keep && entry.checked;
        if (entry.marked && !kept && entry.index < instance->item_count)
            instance->items[entry.index].played = false;
    }
    g_array_set_size(instance->plan, 0);
    g_mutex_unlock(&instance->item_lock);
    instance->plan_checking = false;
    ++instance->ahead_serial;
    return taken;
}

void drop_plan(libzmp_t *instance)
{
    (void) take_plan(instance, false);
}

/* Whether the plan, or what was handed to playbin and has not started,
 * holds an item chosen in random order: counted as played, it is not yet. */
bool plan_holds_unplayed(libzmp_t *instance)
{
    bool found = false;
    if (instance->plan == nullptr)
        return false;
    g_mutex_lock(&instance->item_lock);
    for (guint i = 0; i < instance->plan->len && !found; ++i)
        found = g_array_index(instance->plan, plan_entry, i).marked;
    for (guint i = 0; i < instance->stream_order->len && !found; ++i)
        found = g_array_index(instance->stream_order, plan_entry, i).marked;
    g_mutex_unlock(&instance->item_lock);
    return found;
}

void extend_plan(libzmp_t *instance);

gboolean on_seek_retry(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    bool state_waiting = settle_state(instance);
    send_waiting_seek(instance);
    if (state_waiting || instance->seek_waiting || instance->rate_waiting)
        return G_SOURCE_CONTINUE;
    g_source_unref(instance->seek_retry);
    instance->seek_retry = nullptr;
    return G_SOURCE_REMOVE;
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

/* Looks again every seek_retry_ms while a state, a seek or a speed waits. */
void look_again(libzmp_t *instance)
{
    if (instance->seek_retry == nullptr) {
        instance->seek_retry = g_timeout_source_new(seek_retry_ms);
        g_source_set_callback(instance->seek_retry, on_seek_retry, instance, nullptr);
        (void) g_source_attach(instance->seek_retry, instance->context);
    }
}

void wait_to_seek(libzmp_t *instance, bool relative, std::int64_t value)
{
    instance->seek_waiting = true;
    instance->seek_waiting_relative = relative;
    instance->seek_waiting_value = value;
    instance->seek_waiting_quiet = false;
    look_again(instance);
}

void wait_to_seek(libzmp_t *instance, bool relative, std::int64_t value);
void begin_item(libzmp_t *instance, int index, int direction);
void halt(libzmp_t *instance, GstState state);

enum class seek_outcome { refused, sent, deferred };

/* A seek at the speed chosen: every seek carries it, and a new item gets
 * it from one (a stream starts at normal speed). Deferred: the item starts
 * again first, and the seek is sent, and announced, once it has. */
seek_outcome seek_at_rate(libzmp_t *instance, std::int64_t position, bool quiet = false)
{
    if (position < 0)
        position = 0;
    g_mutex_lock(&instance->item_lock);
    bool next_queued = instance->current_started && instance->stream_order->len > 0;
    /* Until the seek has landed, an item playbin asks for starts after the
     * end of this one instead. */
    instance->seeking = !next_queued;
    g_mutex_unlock(&instance->item_lock);
    if (next_queued) {
        /* playbin 1.22 stalls for good on a flushing seek once the item
         * after the one playing has been handed to it: the item playing
         * starts again, and the seek waits for it. */
        int item = instance->current;
        halt(instance, GST_STATE_READY);
        /* Held paused until the seek is sent: its start is not heard. */
        instance->held_for_seek = true;
        instance->restarted_for_seek = true;
        /* Nothing is handed over meanwhile, or the seek would find the
         * next item queued again. */
        g_mutex_lock(&instance->item_lock);
        instance->seeking = true;
        g_mutex_unlock(&instance->item_lock);
        begin_item(instance, item, 1);
        wait_to_seek(instance, false, position);
        /* For a new speed, the way back to where the item was is no seek
         * to announce. */
        instance->seek_waiting_quiet = quiet;
        return seek_outcome::deferred;
    }
    if (!gst_element_seek(instance->playbin, instance->rate, GST_FORMAT_TIME, seek_flags, GST_SEEK_TYPE_SET, position,
                          GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE)) {
        g_mutex_lock(&instance->item_lock);
        instance->seeking = false;
        g_mutex_unlock(&instance->item_lock);
        return seek_outcome::refused;
    }
    instance->seek_in_flight = position;
    instance->rate_waiting = false;
    release_held(instance);
    return seek_outcome::sent;
}

bool send_seek(libzmp_t *instance, std::int64_t position)
{
    if (position < 0)
        position = 0;
    seek_outcome outcome = seek_at_rate(instance, position);
    if (outcome == seek_outcome::deferred)
        return true;
    if (outcome == seek_outcome::refused) {
        /* Refused while the pipeline settles after a state change: tried
         * again for a while, then given up (a stream that cannot seek). */
        if (++instance->seek_refusals < seek_refusals_most) {
            wait_to_seek(instance, false, position);
            return true;
        }
        instance->seek_refusals = 0;
        log_format("event seek-refused");
        release_held(instance);
        return false;
    }
    instance->seek_refusals = 0;
    log_format("event seeked %lld ms", static_cast<long long>(position / GST_MSECOND));
    interfaces_seeked(instance, position);
    return true;
}

/* a + b, held at the ends of the range instead of overflowing: a seek by
 * any offset from any client stays a seek in its direction. */
std::int64_t add_held(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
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
    if ((!instance->seek_waiting && !instance->rate_waiting) || instance->status == play_status::stopped
        || !ready_to_seek(instance))
        return;
    if (!instance->seek_waiting) {
        /* Only the speed: where the item is now, without a Seeked. */
        std::int64_t position = player_position(instance);
        if (position >= 0)
            (void) seek_at_rate(instance, position, true);
        else
            look_again(instance);
        return;
    }
    std::int64_t target = instance->seek_waiting_value;
    if (instance->seek_waiting_relative) {
        /* Settled, yet the position may not be known for a moment: the
         * seek goes on waiting rather than being dropped. */
        std::int64_t position = player_position(instance);
        if (position < 0) {
            look_again(instance);
            return;
        }
        target = add_held(target, position);
    }
    instance->seek_waiting = false;
    if (instance->seek_waiting_quiet)
        (void) seek_at_rate(instance, target, true);
    else
        (void) seek_or_next(instance, target);
}

/* Stops the pipeline and lets go of what the item had open. */
void halt(libzmp_t *instance, GstState state)
{
    forget_seeks(instance);
    set_state(instance, state);
    flush_bus(instance);
    music_buffering_reset(instance);
    if (instance->item_fd >= 0)
        (void) close(instance->item_fd);
    instance->item_fd = -1;
    g_mutex_lock(&instance->item_lock);
    instance->uri_index = -1;
    /* Handed over in random order but never started: still to be played
     * in this pass. */
    for (guint i = 0; i < instance->stream_order->len; ++i) {
        const plan_entry &entry = g_array_index(instance->stream_order, plan_entry, i);
        if (entry.marked && entry.index < instance->item_count)
            instance->items[entry.index].played = false;
    }
    g_array_set_size(instance->stream_order, 0);
    instance->queue_declined = false;
    instance->seeking = false;
    g_mutex_unlock(&instance->item_lock);
    instance->held_for_seek = false;
    instance->restarted_for_seek = false;
    instance->pending_start = -1;
    drop_plan(instance);
    /* Checks begun for the item that was playing no longer count. */
    ++instance->start_serial;
}

void end_of_playlist(libzmp_t *instance)
{
    halt(instance, GST_STATE_READY);
    bool was_ended = instance->ended;
    instance->ended = true;
    instance->status = play_status::stopped;
    interfaces_notify(instance, changed_status | changed_track);
    if (was_ended)
        return;
    say("end of playlist");
    log_format("event playlist-end");
    if (instance->options.play_and_exit || !instance->keeps_open)
        request_exit(instance);
}

void begin_item(libzmp_t *instance, int index, int direction);
int following(libzmp_t *instance, int index, bool automatic);

/* After an item that cannot be played: back, the one before it; forward,
 * the one that follows it in the play order. */
void go_on_after(libzmp_t *instance, int index, int direction)
{
    if (direction < 0) {
        begin_item(instance, index - 1, direction);
        return;
    }
    int next = following(instance, index, false);
    if (next < 0)
        end_of_playlist(instance);
    else
        begin_item(instance, next, 1);
}

void on_item_checked(GObject *, GAsyncResult *result, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    auto *check = static_cast<item_check *>(g_task_get_task_data(G_TASK(result)));
    if (instance->closing || check->serial != instance->start_serial)
        return;
    if (!check_passed(instance, check)) {
        drop_plan(instance);
        /* A seek asked for this item is not for the one after it. */
        forget_seeks(instance);
        instance->held_for_seek = false;
        go_on_after(instance, check->index, instance->direction);
        return;
    }
    gchar *uri = nullptr;
    if (check->fd >= 0) {
        instance->item_fd = check->fd;
        check->fd = -1;
        uri = g_strdup_printf("fd://%d", instance->item_fd);
    }
    g_mutex_lock(&instance->item_lock);
    g_object_set(instance->playbin, "uri", uri != nullptr ? uri : instance->items[check->index].uri, nullptr);
    instance->uri_index = check->index;
    plan_entry started{};
    started.index = check->index;
    g_array_append_val(instance->stream_order, started);
    g_mutex_unlock(&instance->item_lock);
    g_free(uri);
    set_state(instance, start_state(instance));
}

/* Starts the first item that may be tried from index on, in direction;
 * going back past the first item turns forward. */
void begin_item(libzmp_t *instance, int index, int direction)
{
    for (;; index += direction) {
        if (index < 0) {
            index = 0;
            direction = 1;
        }
        if (index >= instance->item_count) {
            /* Folders and playlists are still being read: the item
             * starts when it comes. */
            if (instance->collecting) {
                /* Past the first item, the worker may be resting. */
                if (instance->item_count > 0)
                    collection_resume(instance);
                instance->pending_start = index;
                if (instance->status != play_status::paused)
                    instance->status = play_status::playing;
                interfaces_notify(instance, changed_status);
            } else {
                end_of_playlist(instance);
            }
            return;
        }
        const playlist_item &item = instance->items[index];
        if (item.failed)
            continue;
        if (item.uri == nullptr) {
            report_failure(instance, index, "not a file name or URI", "missing");
            continue;
        }
        /* A descriptor of the engine's own (its D-Bus connection, say) is
         * not for a playlist, least of all one a session-bus client adds. */
        if (!item.local && g_ascii_strncasecmp(item.uri, "fd:", 3) == 0) {
            report_failure(instance, index, "fd: URIs are not accepted (use - or /dev/fd/N)", "cannot-play");
            continue;
        }
        break;
    }
    instance->direction = direction;
    instance->current = index;
    instance->current_started = false;
    instance->ended = false;
    if (instance->rate != 1.0) {
        instance->rate_waiting = true;
        look_again(instance);
    }
    /* A paused player stays paused on another item (MPRIS asks it of Next
     * and Previous, and a seek past the end is a Next). */
    if (instance->status != play_status::paused)
        instance->status = play_status::playing;
    const playlist_item &item = instance->items[index];
    if (item.local) {
        start_check(instance, index, instance->start_serial, false, on_item_checked);
    } else {
        g_mutex_lock(&instance->item_lock);
        g_object_set(instance->playbin, "uri", item.uri, nullptr);
        instance->uri_index = index;
        plan_entry started{};
        started.index = index;
        g_array_append_val(instance->stream_order, started);
        g_mutex_unlock(&instance->item_lock);
        set_state(instance, start_state(instance));
    }
    interfaces_notify(instance, changed_status);
}

/* The first item after index that is not known to fail, or -1. */
int next_untried(libzmp_t *instance, int index)
{
    for (int i = index + 1; i < instance->item_count; ++i)
        if (!instance->items[i].failed)
            return i;
    return -1;
}

/* In random order, an item not yet played in this pass (nor known to
 * fail), or -1. */
int random_unplayed(libzmp_t *instance, int besides)
{
    int candidates = 0;
    for (int i = 0; i < instance->item_count; ++i)
        if (!instance->items[i].failed && !instance->items[i].played && i != besides)
            ++candidates;
    if (candidates == 0)
        return -1;
    int pick = g_random_int_range(0, candidates);
    for (int i = 0; i < instance->item_count; ++i)
        if (!instance->items[i].failed && !instance->items[i].played && i != besides && pick-- == 0)
            return i;
    return -1;
}

/* The item to play after index: at the end of one (automatic), the same
 * one again when it repeats; in random order, one not played in this pass,
 * a new pass when the playlist loops; else the next, the first again when
 * it loops. -1: the end; item_count: one still to come. */
int following(libzmp_t *instance, int index, bool automatic)
{
    if (automatic && instance->repeat_item && index >= 0 && !instance->items[index].failed)
        return index;
    if (instance->shuffle) {
        int pick = random_unplayed(instance, index);
        if (pick >= 0 || instance->collecting)
            return pick >= 0 ? pick : instance->item_count;
        if (!instance->loop_playlist)
            return -1;
        for (int i = 0; i < instance->item_count; ++i)
            instance->items[i].played = false;
        pick = random_unplayed(instance, index);
        return pick >= 0 ? pick : (index >= 0 && !instance->items[index].failed ? index : -1);
    }
    int next = next_untried(instance, index);
    if (next >= 0)
        return next;
    if (instance->collecting)
        return instance->item_count;
    if (instance->loop_playlist)
        return next_untried(instance, -1);
    return -1;
}

void on_ahead_checked(GObject *, GAsyncResult *result, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    auto *check = static_cast<item_check *>(g_task_get_task_data(G_TASK(result)));
    if (instance->closing || check->serial != instance->ahead_serial)
        return;
    instance->plan_checking = false;
    bool passed = check_passed(instance, check);
    /* The entry under check is the plan's last: entries are taken from the
     * front only, and never one still under check. */
    g_mutex_lock(&instance->item_lock);
    guint last = instance->plan->len - 1;
    if (instance->plan->len > 0 && g_array_index(instance->plan, plan_entry, last).index == check->index) {
        plan_entry &entry = g_array_index(instance->plan, plan_entry, last);
        if (passed) {
            entry.checked = true;
            entry.gapless = check->gapless;
            entry.duration = check->duration;
        } else {
            /* Reported: what follows is chosen again after the entry
             * before it. */
            g_array_remove_index(instance->plan, last);
        }
    }
    g_mutex_unlock(&instance->item_lock);
    extend_plan(instance);
}

/* Plans what follows the last item planned (or the one playbin has) while
 * there is less than enough ahead, one check at a time, each on a worker;
 * what is not a local file, or cannot follow without a gap, ends the plan:
 * it starts after the end of the item before it. */
void extend_plan(libzmp_t *instance)
{
    if (instance->plan_checking || instance->closing)
        return;
    g_mutex_lock(&instance->item_lock);
    guint length = instance->plan->len;
    int last = instance->uri_index;
    bool open_ended = true;
    GstClockTime ahead = 0;
    for (guint i = 0; i < length; ++i) {
        const plan_entry &entry = g_array_index(instance->plan, plan_entry, i);
        last = entry.index;
        open_ended = entry.gapless;
        ahead += GST_CLOCK_TIME_IS_VALID(entry.duration) ? entry.duration : plan_ahead_time;
    }
    g_mutex_unlock(&instance->item_lock);
    if (last < 0 || !open_ended || ahead >= plan_ahead_time || length >= plan_most_items)
        return;
    /* In random order a new pass is chosen only once every item of this
     * one has started: counted as played before, an item of this pass
     * still to start would be counted in the next one too. */
    if (instance->shuffle && !instance->repeat_item && (length > 0 || last != instance->current)
        && random_unplayed(instance, last) < 0)
        return;
    int next = following(instance, last, true);
    while (next >= 0 && next < instance->item_count && instance->items[next].uri == nullptr) {
        report_failure(instance, next, "not a file name or URI", "missing");
        next = following(instance, last, true);
    }
    if (next < 0 || next >= instance->item_count)
        return;
    const playlist_item &item = instance->items[next];
    plan_entry entry{};
    entry.index = next;
    entry.duration = GST_CLOCK_TIME_NONE;
    entry.marked = instance->shuffle && !item.played;
    bool check = item.local && !item.standard_input;
    entry.checked = !check;
    g_mutex_lock(&instance->item_lock);
    if (entry.marked)
        instance->items[next].played = true;
    g_array_append_val(instance->plan, entry);
    g_mutex_unlock(&instance->item_lock);
    if (check) {
        instance->plan_checking = true;
        start_check(instance, next, instance->ahead_serial, true, on_ahead_checked, last);
    }
}

void on_about_to_finish(GstElement *, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    /* playbin 1.22 can hang when an item with video is followed, without a
     * stop, by one without, and cuts an item short when one with video
     * follows it: only an item known to be playable audio follows audio
     * without a gap; everything else starts after the end of this one. */
    gint video_streams = 0;
    g_object_get(instance->playbin, "n-video", &video_streams, nullptr);
    g_mutex_lock(&instance->item_lock);
    const plan_entry *next = instance->plan->len > 0 ? &g_array_index(instance->plan, plan_entry, 0) : nullptr;
    /* At another speed, the next item starts with a seek of its own. */
    if (video_streams == 0 && instance->rate_for_queue == 1.0 && !instance->seeking && next != nullptr && next->gapless
        && next->index < instance->item_count && !instance->items[next->index].failed) {
        int index = next->index;
        g_object_set(instance->playbin, "uri", instance->items[index].uri, nullptr);
        instance->uri_index = index;
        g_array_append_val(instance->stream_order, *next);
        g_array_remove_index(instance->plan, 0);
        /* The item follows the one before it with no stop between. */
        log_item_event("queued", index + 1, instance->items[index].text);
    } else {
        instance->queue_declined = true;
    }
    g_mutex_unlock(&instance->item_lock);
}

void on_source_setup(GstElement *, GstElement *source, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    if (instance->user_agent != nullptr
        && g_object_class_find_property(G_OBJECT_GET_CLASS(source), "user-agent") != nullptr)
        g_object_set(source, "user-agent", instance->user_agent, nullptr);
    /* playbin keeps two uridecodebins and takes turns: the one that made
     * this source reads for this item until it is given another. */
    g_mutex_lock(&instance->item_lock);
    gpointer tag = GINT_TO_POINTER(instance->uri_index + 1);
    g_mutex_unlock(&instance->item_lock);
    g_object_set_qdata(G_OBJECT(source), item_quark(), tag);
    if (GstObject *parent = gst_object_get_parent(GST_OBJECT(source))) {
        g_object_set_qdata(G_OBJECT(parent), item_quark(), tag);
        gst_object_unref(parent);
    }
}

constexpr int item_gone = -2;

/* The item whose stream the element works on; -1: none known; item_gone:
 * the element has left the pipeline, with the item it worked for. */
int item_of(libzmp_t *instance, GstObject *element)
{
    int index = -1;
    bool in_pipeline = false;
    GstObject *object = element != nullptr ? GST_OBJECT(gst_object_ref(element)) : nullptr;
    while (object != nullptr) {
        if (index < 0)
            index = GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(object), item_quark())) - 1;
        if (object == GST_OBJECT(instance->playbin))
            in_pipeline = true;
        GstObject *parent = gst_object_get_parent(object);
        gst_object_unref(object);
        object = parent;
    }
    return in_pipeline ? index : item_gone;
}

void on_stream_start(libzmp_t *instance)
{
    /* Short items can be queued before the start of the one before them
     * is seen here: each start is that of the oldest item handed over. */
    g_mutex_lock(&instance->item_lock);
    int index = -1;
    if (instance->stream_order->len > 0) {
        index = g_array_index(instance->stream_order, plan_entry, 0).index;
        g_array_remove_index(instance->stream_order, 0);
    }
    g_mutex_unlock(&instance->item_lock);
    if (index < 0)
        return;
    /* The item started again for a seek goes on; it is not a new start. */
    bool again = instance->restarted_for_seek && index == instance->current;
    instance->restarted_for_seek = false;
    instance->current = index;
    instance->ended = false;
    instance->current_started = true;
    instance->items[index].played = true;
    if (!again) {
        const char *text = instance->items[index].text;
        collection_resume(instance);
        say("playing \"%s\" (%d/%d)", text, index + 1, instance->item_count);
        log_item_event("playing", index + 1, text);
        interfaces_notify(instance, changed_track | changed_status | changed_duration);
    }
    extend_plan(instance);
}

/* Whether element is, or is inside, the video sink playbin was given or
 * chose. */
bool is_video_sink(libzmp_t *instance, GstObject *element)
{
    GstElement *video = nullptr;
    g_object_get(instance->playbin, "video-sink", &video, nullptr);
    bool found = false;
    for (GstObject *object = element; object != nullptr && !found; object = GST_OBJECT_PARENT(object))
        found = video != nullptr && object == GST_OBJECT(video);
    if (video != nullptr)
        gst_object_unref(video);
    if (!found) {
        /* One playbin chose: its class says what it is. */
        const char *klass = GST_IS_ELEMENT(element)
            ? gst_element_class_get_metadata(GST_ELEMENT_GET_CLASS(element), GST_ELEMENT_METADATA_KLASS)
            : nullptr;
        found = klass != nullptr && std::strstr(klass, "Video") != nullptr;
    }
    return found;
}

void on_error(libzmp_t *instance, GstMessage *message)
{
    GError *error = nullptr;
    gchar *details = nullptr;
    gst_message_parse_error(message, &error, &details);
    GstObject *source = GST_MESSAGE_SRC(message);
    int failed = item_of(instance, source);
    const char *reason = error != nullptr ? error->message : "unknown error";
    /* A sink that reads for no item is the output: it fails every item
     * alike (a sound server gone, a device taken), and is said once. It
     * may fail before playbin has taken it in. */
    if (failed < 0 && GST_IS_ELEMENT(source) && GST_OBJECT_FLAG_IS_SET(source, GST_ELEMENT_FLAG_SINK)
        && g_object_get_qdata(G_OBJECT(source), item_quark()) == nullptr) {
        say("the %s output failed: %s", is_video_sink(instance, source) ? "video" : "audio", reason);
        halt(instance, GST_STATE_NULL);
        end_of_playlist(instance);
        g_clear_error(&error);
        g_free(details);
        return;
    }
    if (failed == -1 || failed >= instance->item_count)
        failed = instance->current;
    if (failed == item_gone) {
        /* Said by an element of an item already stopped, as it went. */
    } else if (failed < 0) {
        say("playback failed: %s", reason);
        end_of_playlist(instance);
    } else if (!instance->items[failed].failed) {
        /* An item reports its first failure only; what its other
         * elements say after it is the same failure. */
        if (failed == instance->missing_item && instance->missing_text != nullptr)
            reason = instance->missing_text;
        report_failure(instance, failed, reason, "cannot-play");
        g_mutex_lock(&instance->item_lock);
        bool queued = failed == instance->uri_index;
        g_mutex_unlock(&instance->item_lock);
        /* An item already played to its end (its elements still
         * draining) leaves the one playing alone. */
        if (failed == instance->current || queued) {
            int direction = failed == instance->current ? instance->direction : 1;
            /* Down to NULL: at READY playbin keeps the failed item's
             * elements, which still post errors while the next item
             * prerolls, and the pipeline, taking them for its own, never
             * starts playing. */
            halt(instance, GST_STATE_NULL);
            go_on_after(instance, failed, direction);
        }
    }
    g_clear_error(&error);
    g_free(details);
}

/* GStreamer says what is missing just before the error that an item
 * cannot be played: kept for that error's line. */
void on_missing_plugin(libzmp_t *instance, GstMessage *message)
{
    int index = item_of(instance, GST_MESSAGE_SRC(message));
    if (index == -1)
        index = instance->current;
    if (index < 0 || index >= instance->item_count || instance->missing_item == index)
        return;
    gchar *detail = gst_missing_plugin_message_get_installer_detail(message);
    g_free(instance->missing_text);
    instance->missing_text = missing_plugin_text(detail);
    instance->missing_item = index;
    g_free(detail);
}

/* Tags of a decoder or demuxer belong to the item it reads for; those a
 * sink posts, to the item it plays. */
void on_tags(libzmp_t *instance, GstMessage *message)
{
    int index = item_of(instance, GST_MESSAGE_SRC(message));
    if (index == -1)
        index = instance->current;
    if (index < 0 || index >= instance->item_count)
        return;
    GstTagList *tags = nullptr;
    gst_message_parse_tag(message, &tags);
    if (item_take_tags(instance, index, tags) && index == instance->current)
        interfaces_notify(instance, changed_tags);
    gst_tag_list_unref(tags);
}

/* The item playbin had has ended with nothing queued after it: the first
 * item planned starts now (or the one that follows, when nothing was
 * planned). The rest of the plan still follows that one, checked: kept,
 * so that after one start the items that come next follow without a gap
 * again. */
void on_end_of_stream(libzmp_t *instance)
{
    g_mutex_lock(&instance->item_lock);
    instance->queue_declined = false;
    int ended = instance->uri_index;
    g_mutex_unlock(&instance->item_lock);
    GArray *kept = take_plan(instance, true);
    int next = -1;
    if (kept->len > 0) {
        next = g_array_index(kept, plan_entry, 0).index;
        g_array_remove_index(kept, 0);
    } else {
        next = following(instance, ended, true);
    }
    if (next < 0) {
        g_array_free(kept, TRUE);
        end_of_playlist(instance);
        return;
    }
    halt(instance, GST_STATE_READY);
    begin_item(instance, next, 1);
    /* Only when that item, and no other, is the one starting. */
    bool follows = instance->current == next && !instance->ended;
    g_mutex_lock(&instance->item_lock);
    if (follows) {
        g_array_append_vals(instance->plan, kept->data, kept->len);
    } else {
        for (guint i = 0; i < kept->len; ++i) {
            const plan_entry &entry = g_array_index(kept, plan_entry, i);
            if (entry.marked && entry.index < instance->item_count)
                instance->items[entry.index].played = false;
        }
    }
    g_mutex_unlock(&instance->item_lock);
    g_array_free(kept, TRUE);
}

gboolean on_bus_message(GstBus *, GstMessage *message, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_STREAM_START:
        on_stream_start(instance);
        break;
    case GST_MESSAGE_EOS:
        on_end_of_stream(instance);
        break;
    case GST_MESSAGE_ERROR:
        on_error(instance, message);
        break;
    case GST_MESSAGE_ASYNC_DONE:
        /* The seek in flight, if any, is done. */
        instance->seek_in_flight = -1;
        g_mutex_lock(&instance->item_lock);
        instance->seeking = false;
        g_mutex_unlock(&instance->item_lock);
        (void) settle_state(instance);
        send_waiting_seek(instance);
        interfaces_notify(instance, changed_duration);
        break;
    case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(instance->playbin)) {
            (void) settle_state(instance);
            send_waiting_seek(instance);
        }
        break;
    case GST_MESSAGE_DURATION_CHANGED:
        interfaces_notify(instance, changed_duration);
        break;
    case GST_MESSAGE_TAG:
        on_tags(instance, message);
        break;
    case GST_MESSAGE_ELEMENT:
        if (gst_is_missing_plugin_message(message))
            on_missing_plugin(instance, message);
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
    instance->stream_order = g_array_new(FALSE, FALSE, sizeof(plan_entry));
    instance->plan = g_array_new(FALSE, FALSE, sizeof(plan_entry));
    instance->item_fd = -1;
    instance->direction = 1;
    instance->rate = 1.0;
    instance->rate_for_queue = 1.0;
    instance->missing_item = -1;
    /* Speeds other than normal keep the pitch; at normal speed it passes
     * the sound through untouched. */
    if (GstElement *scaletempo = gst_element_factory_make("scaletempo", nullptr))
        g_object_set(playbin, "audio-filter", scaletempo, nullptr);
    instance->loop_playlist = instance->options.loop;
    instance->repeat_item = instance->options.repeat;
    instance->shuffle = instance->options.random;
    if (instance->options.volume >= 0)
        g_object_set(playbin, "volume", instance->options.volume / 100.0, nullptr);
    if (instance->options.audio_sink != nullptr) {
        GError *error = nullptr;
        GstElement *sink = gst_parse_bin_from_description(instance->options.audio_sink, TRUE, &error);
        if (sink == nullptr) {
            say("invalid --audio-sink '%s': %s", instance->options.audio_sink,
                error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
            gst_object_unref(instance->playbin);
            instance->playbin = nullptr;
            return false;
        }
        /* A description that named an element that is not there. */
        g_clear_error(&error);
        g_object_set(playbin, "audio-sink", sink, nullptr);
    } else if (instance->options.audio_null) {
        if (GstElement *sink = null_sink("audio-sink"))
            g_object_set(playbin, "audio-sink", sink, nullptr);
    } else if (GstElement *sink = choose_audio_sink()) {
        GstElementFactory *factory = gst_element_get_factory(sink);
        bool server = factory != nullptr && std::strcmp(gst_plugin_feature_get_name(factory), "pulsesink") == 0;
        g_object_set(playbin, "audio-sink", sink, nullptr);
        if (server)
            music_buffering_attach(instance, sink);
    }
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
    forget_seeks(instance);
    instance->closing = true;
    /* Joins GStreamer's streaming threads of this pipeline. */
    set_state(instance, GST_STATE_NULL);
    if (instance->item_fd >= 0)
        (void) close(instance->item_fd);
    instance->item_fd = -1;
    music_buffering_detach(instance);
    g_signal_handler_disconnect(instance->playbin, instance->about_to_finish_handler);
    g_signal_handler_disconnect(instance->playbin, instance->source_setup_handler);
    if (instance->bus_watch != nullptr) {
        g_source_destroy(instance->bus_watch);
        g_source_unref(instance->bus_watch);
        instance->bus_watch = nullptr;
    }
    gst_object_unref(instance->playbin);
    instance->playbin = nullptr;
    g_array_free(instance->stream_order, TRUE);
    instance->stream_order = nullptr;
    g_array_free(instance->plan, TRUE);
    instance->plan = nullptr;
    g_free(instance->missing_text);
    instance->missing_text = nullptr;
}

void player_drop_checks(libzmp_t *instance)
{
    instance->closing = true;
    /* The results already delivered wait in the context; the callbacks
     * only free them now. */
    if (instance->context != nullptr)
        while (g_main_context_iteration(instance->context, FALSE)) {
        }
}

void player_begin(libzmp_t *instance, int item)
{
    instance->play_started = true;
    /* In random order the first item is random too, among those known. */
    if (instance->shuffle && item == 0) {
        int pick = random_unplayed(instance, -1);
        if (pick >= 0)
            item = pick;
    }
    player_start(instance, item);
}

void player_start(libzmp_t *instance, int item)
{
    halt(instance, GST_STATE_READY);
    begin_item(instance, item, 1);
}

/* Stopped, next and previous only choose the item that Play will start:
 * a stopped player stays stopped. */
bool choose_while_stopped(libzmp_t *instance, int step)
{
    if (instance->status != play_status::stopped || instance->ended || instance->current < 0)
        return false;
    int target = instance->current + step;
    if (target >= 0 && target < instance->item_count) {
        instance->current = target;
        interfaces_notify(instance, changed_track);
    }
    return true;
}

void player_next(libzmp_t *instance)
{
    if (!instance->play_started || choose_while_stopped(instance, 1))
        return;
    /* Chosen afresh: what was planned to follow is still to be played in
     * this pass. */
    bool ended = instance->ended;
    halt(instance, GST_STATE_READY);
    int next = ended ? -1 : following(instance, instance->current, false);
    if (next < 0)
        end_of_playlist(instance);
    else
        begin_item(instance, next, 1);
}

void player_previous(libzmp_t *instance)
{
    if (!instance->play_started || instance->item_count == 0 || choose_while_stopped(instance, -1))
        return;
    int target = instance->ended ? instance->item_count - 1 : instance->current - 1;
    halt(instance, GST_STATE_READY);
    begin_item(instance, target, -1);
}

/* Whether the item starting is still being checked: playbin has not been
 * given it, and may still hold the URI of the one before it, which a state
 * change would start again; and playbin 1.22 can deadlock when it is given
 * a URI while it plays. The item starts in the state the player is in
 * once its check comes back. */
static bool item_pending(libzmp_t *instance)
{
    g_mutex_lock(&instance->item_lock);
    bool pending = instance->uri_index < 0;
    g_mutex_unlock(&instance->item_lock);
    return pending;
}

void player_play(libzmp_t *instance)
{
    if (!instance->play_started)
        return;
    switch (instance->status) {
    case play_status::playing:
        return;
    case play_status::paused:
        if (!item_pending(instance))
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
    if (!item_pending(instance))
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
    halt(instance, GST_STATE_READY);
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
        std::int64_t value = add_held(instance->seek_waiting_value, offset);
        if (!instance->seek_waiting_relative && value < 0)
            value = 0;
        instance->seek_waiting_value = value;
        instance->seek_waiting_quiet = false;
        return true;
    }
    std::int64_t base = instance->seek_in_flight >= 0 ? instance->seek_in_flight : player_position(instance);
    if (base < 0) {
        wait_to_seek(instance, true, offset);
        return true;
    }
    std::int64_t target = add_held(base, offset);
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
    playlist_item item{};
    item_fill_uri(item, uri, nullptr);
    int index = items_append(instance, &item, 1);
    instance->play_started = true;
    interfaces_notify(instance, changed_playlist);
    player_start(instance, index);
}

void player_items_added(libzmp_t *instance, int)
{
    interfaces_notify(instance, changed_playlist);
    if (!instance->play_started)
        return;
    if (instance->pending_start >= 0) {
        int index = instance->pending_start;
        if (index < instance->item_count) {
            instance->pending_start = -1;
            begin_item(instance, index, 1);
        } else if (!instance->collecting) {
            end_of_playlist(instance);
        }
        return;
    }
    /* The plan had reached the last item known: what follows it now is
     * planned too, so that it follows without a gap. */
    if (instance->status != play_status::stopped && instance->current >= 0 && instance->current_started)
        extend_plan(instance);
    if (!instance->collecting && instance->ended)
        interfaces_notify(instance, changed_status);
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

/* The play order changed: what follows the item playing is chosen again. */
void replan(libzmp_t *instance)
{
    drop_plan(instance);
    if (instance->status != play_status::stopped && instance->current >= 0 && !instance->ended)
        extend_plan(instance);
    interfaces_notify(instance, changed_order);
}

void player_set_loop(libzmp_t *instance, bool playlist, bool item)
{
    if (instance->loop_playlist == playlist && instance->repeat_item == item)
        return;
    instance->loop_playlist = playlist;
    instance->repeat_item = item;
    log_format("event loop %s", item ? "item" : playlist ? "playlist" : "none");
    replan(instance);
}

void player_set_shuffle(libzmp_t *instance, bool shuffle)
{
    if (instance->shuffle == shuffle)
        return;
    instance->shuffle = shuffle;
    /* A new pass begins with what plays now. */
    for (int i = 0; i < instance->item_count; ++i)
        instance->items[i].played = i == instance->current;
    log_format("event random %s", shuffle ? "on" : "off");
    replan(instance);
}

void player_set_rate(libzmp_t *instance, double rate)
{
    rate = CLAMP(rate, minimum_rate, maximum_rate);
    /* Steps of a tenth: 0.5 + 0.1 + ... lands on 1.0 exactly. */
    rate = std::round(rate * 100.0) / 100.0;
    if (rate == instance->rate)
        return;
    instance->rate = rate;
    g_mutex_lock(&instance->item_lock);
    instance->rate_for_queue = rate;
    g_mutex_unlock(&instance->item_lock);
    log_format("event rate %.2f", rate);
    if (instance->status != play_status::stopped && instance->current >= 0) {
        instance->rate_waiting = true;
        if (ready_to_seek(instance))
            send_waiting_seek(instance);
        else
            look_again(instance);
    }
    interfaces_notify(instance, changed_rate);
}

bool player_muted(libzmp_t *instance)
{
    gboolean muted = FALSE;
    if (instance->playbin != nullptr)
        g_object_get(instance->playbin, "mute", &muted, nullptr);
    return muted;
}

void player_set_muted(libzmp_t *instance, bool muted)
{
    if (instance->playbin == nullptr)
        return;
    g_object_set(instance->playbin, "mute", muted, nullptr);
    interfaces_notify(instance, changed_volume);
}

bool player_can_go_next(libzmp_t *instance)
{
    if (!instance->play_started || instance->ended)
        return false;
    /* Without choosing: in random order a choice would start a new pass. */
    if (instance->shuffle)
        return instance->loop_playlist || instance->collecting || random_unplayed(instance, instance->current) >= 0
            || plan_holds_unplayed(instance);
    return following(instance, instance->current, false) >= 0;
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
    terminal_seeked(instance);
    mpris_seeked(instance, position);
    window_seeked(instance);
}
