/* The "dbus" interface: an MPRIS2 media player on the session bus
 * (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player) over a
 * connection of the engine's own, served from the loop thread. A worker
 * thread authenticates, since a bus that accepts and never answers would
 * hold that for ever; the name is requested without waiting. Closing the
 * connection at release gives the bus name back. */
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "collection/collection.h"
#include "engine.h"
#include "window/window.h"

namespace {

constexpr char object_path[] = "/org/mpris/MediaPlayer2";
constexpr char root_interface[] = "org.mpris.MediaPlayer2";
constexpr char player_interface[] = "org.mpris.MediaPlayer2.Player";
constexpr char bus_name[] = "org.mpris.MediaPlayer2.zmp";
constexpr char no_track[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr char track_prefix[] = "/org/Zorbatek/ZMP/track/";
constexpr std::int64_t ns_per_us = 1000;
constexpr double minimum_rate = player_minimum_rate;
constexpr double maximum_rate = player_maximum_rate;

constexpr char introspection[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="Fullscreen" type="b" access="readwrite"/>
    <property name="CanSetFullscreen" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" type="x" name="Offset"/></method>
    <method name="SetPosition">
      <arg direction="in" type="o" name="TrackId"/>
      <arg direction="in" type="x" name="Position"/>
    </method>
    <method name="OpenUri"><arg direction="in" type="s" name="Uri"/></method>
    <signal name="Seeked"><arg type="x" name="Position"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
</node>)";

constexpr const char *uri_schemes[] = {"file", "http", "https", nullptr};
// Generated from the desktop entry: MPRIS offers what the desktop offers.
constexpr const char *mime_types[] = {
#include "mime_types.inc"
    nullptr};

} // namespace

/* Shared by the loop and the worker, which may outlive the instance. The
 * loop sets abandoned when it no longer wants the connection; the worker
 * and any reply still on its way then only clean up. */
struct bus_attempt {
    gint refs;
    GMutex lock;
    bool abandoned;
    GMainContext *context; /* the worker's way back; released once used */
    libzmp_t *instance;    /* the loop thread's, while not abandoned */
    GCancellable *cancellable;
    char *address;          /* for the worker when it must open the stream */
    GIOStream *stream;      /* opened at once when that cannot block */
    GDBusConnection *connection; /* the worker's result, or null and error */
    GError *error;
};

struct mpris_state {
    bus_attempt *attempt; /* until the instance stops */
    GSource *timeout;     /* until the name is ours */
    GDBusConnection *connection;
    GDBusNodeInfo *node;
    guint root_registration;
    guint player_registration;
    char *name;
    bool ready; /* the name is ours */
    /* The values of the player's properties as watchers last heard them,
     * so that PropertiesChanged carries exactly what changed. */
    GHashTable *shown;
    /* Ends the URI checks still running when the interface stops. */
    GCancellable *checks;
};

namespace {

bool has_track(const libzmp_t *instance)
{
    return instance->play_started && !instance->ended && instance->current >= 0;
}

const char *status_text(const libzmp_t *instance)
{
    switch (instance->status) {
    case play_status::playing: return "Playing";
    case play_status::paused: return "Paused";
    case play_status::stopped: break;
    }
    return "Stopped";
}

char *track_id(const libzmp_t *instance)
{
    if (!has_track(instance))
        return g_strdup(no_track);
    return g_strdup_printf("%s%d", track_prefix, instance->current);
}

GVariant *metadata(libzmp_t *instance)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    char *id = track_id(instance);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(id));
    g_free(id);
    if (has_track(instance)) {
        const playlist_item &item = instance->items[instance->current];
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(item_title(item)));
        if (item.artists != nullptr)
            g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(item.artists, -1));
        if (item.album != nullptr)
            g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(item.album));
        if (item.track > 0 && item.track <= G_MAXINT32)
            g_variant_builder_add(&builder, "{sv}", "xesam:trackNumber",
                                  g_variant_new_int32(static_cast<gint32>(item.track)));
        if (item.art != nullptr)
            if (char *art = g_filename_to_uri(item.art, nullptr, nullptr)) {
                g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(art));
                g_free(art);
            }
        if (item.uri != nullptr && g_utf8_validate(item.uri, -1, nullptr))
            g_variant_builder_add(&builder, "{sv}", "xesam:url", g_variant_new_string(item.uri));
        std::int64_t duration = player_duration(instance);
        if (duration >= 0)
            g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(duration / ns_per_us));
    }
    return g_variant_builder_end(&builder);
}

GVariant *root_property(libzmp_t *instance, const char *name)
{
    if (std::strcmp(name, "CanQuit") == 0)
        return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "CanRaise") == 0 || std::strcmp(name, "CanSetFullscreen") == 0)
        return g_variant_new_boolean(window_shown(instance));
    if (std::strcmp(name, "Fullscreen") == 0)
        return g_variant_new_boolean(window_fullscreen(instance));
    if (std::strcmp(name, "HasTrackList") == 0)
        return g_variant_new_boolean(FALSE);
    if (std::strcmp(name, "Identity") == 0)
        return g_variant_new_string(engine_identity(instance));
    if (std::strcmp(name, "DesktopEntry") == 0)
        return g_variant_new_string(engine_desktop_id(instance));
    if (std::strcmp(name, "SupportedUriSchemes") == 0)
        return g_variant_new_strv(uri_schemes, -1);
    if (std::strcmp(name, "SupportedMimeTypes") == 0)
        return g_variant_new_strv(mime_types, -1);
    return nullptr;
}

GVariant *player_property(libzmp_t *instance, const char *name)
{
    if (std::strcmp(name, "PlaybackStatus") == 0)
        return g_variant_new_string(status_text(instance));
    if (std::strcmp(name, "Rate") == 0)
        return g_variant_new_double(instance->rate);
    if (std::strcmp(name, "LoopStatus") == 0)
        return g_variant_new_string(instance->repeat_item ? "Track" : instance->loop_playlist ? "Playlist" : "None");
    if (std::strcmp(name, "Shuffle") == 0)
        return g_variant_new_boolean(instance->shuffle);
    if (std::strcmp(name, "MinimumRate") == 0)
        return g_variant_new_double(minimum_rate);
    if (std::strcmp(name, "MaximumRate") == 0)
        return g_variant_new_double(maximum_rate);
    if (std::strcmp(name, "Metadata") == 0)
        return metadata(instance);
    if (std::strcmp(name, "Volume") == 0)
        return g_variant_new_double(player_volume(instance));
    if (std::strcmp(name, "Position") == 0) {
        std::int64_t position = player_position(instance);
        return g_variant_new_int64(position < 0 ? 0 : position / ns_per_us);
    }
    if (std::strcmp(name, "CanGoNext") == 0)
        return g_variant_new_boolean(player_can_go_next(instance));
    if (std::strcmp(name, "CanGoPrevious") == 0)
        return g_variant_new_boolean(instance->play_started && instance->current > 0);
    if (std::strcmp(name, "CanPlay") == 0)
        return g_variant_new_boolean(instance->play_started && instance->item_count > 0);
    if (std::strcmp(name, "CanPause") == 0 || std::strcmp(name, "CanSeek") == 0)
        return g_variant_new_boolean(has_track(instance));
    if (std::strcmp(name, "CanControl") == 0)
        return g_variant_new_boolean(TRUE);
    return nullptr;
}

GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *interface_name,
                       const gchar *property_name, GError **error, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    GVariant *value = std::strcmp(interface_name, root_interface) == 0 ? root_property(instance, property_name)
                                                                        : player_property(instance, property_name);
    if (value == nullptr)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property_name);
    return value;
}

gboolean set_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property_name,
                      GVariant *value, GError **error, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    if (std::strcmp(property_name, "Volume") == 0) {
        double volume = g_variant_get_double(value);
        if (!std::isfinite(volume)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Volume must be a number, not %g", volume);
            return FALSE;
        }
        /* Below 0 is silence, as MPRIS asks. */
        player_set_volume(instance, volume < 0 ? 0.0 : volume);
        return TRUE;
    }
    if (std::strcmp(property_name, "LoopStatus") == 0) {
        const char *status = g_variant_get_string(value, nullptr);
        if (std::strcmp(status, "None") == 0)
            player_set_loop(instance, false, false);
        else if (std::strcmp(status, "Track") == 0)
            player_set_loop(instance, false, true);
        else if (std::strcmp(status, "Playlist") == 0)
            player_set_loop(instance, true, false);
        else {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "LoopStatus is None, Track or Playlist, not '%s'", status);
            return FALSE;
        }
        return TRUE;
    }
    if (std::strcmp(property_name, "Shuffle") == 0) {
        player_set_shuffle(instance, g_variant_get_boolean(value));
        return TRUE;
    }
    if (std::strcmp(property_name, "Fullscreen") == 0 && window_shown(instance)) {
        window_set_fullscreen(instance, g_variant_get_boolean(value));
        return TRUE;
    }
    if (std::strcmp(property_name, "Rate") == 0) {
        double rate = g_variant_get_double(value);
        /* 0 is a pause, as MPRIS asks. */
        if (rate == 0.0) {
            player_pause(instance);
            return TRUE;
        }
        if (!(rate >= minimum_rate && rate <= maximum_rate)) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "Rate must be from %g to %g, not %g", minimum_rate, maximum_rate, rate);
            return FALSE;
        }
        player_set_rate(instance, rate);
        return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property_name);
    return FALSE;
}

/* Microseconds from a client to nanoseconds, held at the ends of the range
 * rather than overflowing. */
std::int64_t to_ns(gint64 us)
{
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ns_per_us;
    if (us > limit)
        return std::numeric_limits<std::int64_t>::max();
    if (us < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return us * ns_per_us;
}

void set_position(libzmp_t *instance, GVariant *parameters)
{
    const gchar *track = nullptr;
    gint64 position = 0;
    g_variant_get(parameters, "(&ox)", &track, &position);
    char *current = track_id(instance);
    bool same_track = std::strcmp(track, current) == 0;
    g_free(current);
    std::int64_t duration = player_duration(instance);
    /* Out of range or for another track: ignored, as MPRIS asks. */
    if (same_track && position >= 0 && (duration < 0 || position <= duration / ns_per_us))
        (void) player_seek_to(instance, to_ns(position));
}

void seek(libzmp_t *instance, GVariant *parameters)
{
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    /* Past the end, however far, acts as Next (the player's own rule). */
    if (has_track(instance))
        (void) player_seek_by(instance, to_ns(offset));
}

/* A file URI for OpenUri, looked at on a worker thread: a file on a
 * mount that stopped answering must not hold up the loop. */
struct uri_check {
    GDBusMethodInvocation *invocation; /* until answered */
    char *uri;
    char *path;
    int error; /* errno of stat, or 0 */
    bool regular;
};

/* Answering gives the invocation up. */
void answer_error(uri_check *check, GDBusError code, const char *format, ...) G_GNUC_PRINTF(3, 4);
void answer_error(uri_check *check, GDBusError code, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_dbus_method_invocation_return_error_valist(check->invocation, G_DBUS_ERROR, code, format, arguments);
    va_end(arguments);
    check->invocation = nullptr;
}

/* Any thread: a check dropped unanswered (the loop ended first) still
 * answers its caller. */
void free_uri_check(gpointer data)
{
    auto *check = static_cast<uri_check *>(data);
    if (check->invocation != nullptr)
        answer_error(check, G_DBUS_ERROR_FAILED, "The player is shutting down");
    g_free(check->uri);
    g_free(check->path);
    g_free(check);
}

void check_file(GTask *task, gpointer, gpointer data, GCancellable *)
{
    auto *check = static_cast<uri_check *>(data);
    struct stat status;
    if (stat(check->path, &status) != 0)
        check->error = errno;
    else
        check->regular = S_ISREG(status.st_mode);
    g_task_return_boolean(task, TRUE);
}

/* Loop thread, unless the interface stopped meanwhile (the task then
 * finds its cancellable cancelled, and the instance is not touched). */
void on_file_checked(GObject *, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(result);
    auto *check = static_cast<uri_check *>(g_task_get_task_data(task));
    if (g_cancellable_is_cancelled(g_task_get_cancellable(task)))
        return;
    if (check->error != 0) {
        answer_error(check, check->error == ENOENT ? G_DBUS_ERROR_FILE_NOT_FOUND : G_DBUS_ERROR_ACCESS_DENIED,
                     "Cannot open %s: %s", check->uri, error_text(check->error));
        return;
    }
    if (!check->regular) {
        answer_error(check, G_DBUS_ERROR_INVALID_ARGS, "%s is not a regular file", check->uri);
        return;
    }
    g_dbus_method_invocation_return_value(check->invocation, nullptr);
    check->invocation = nullptr;
    player_open_uri(static_cast<libzmp_t *>(data), check->uri);
}

/* Only what SupportedUriSchemes offers: an http or https URL with a
 * host, or a file URI naming a regular file. Anything else gets an error
 * and playback goes on. Takes the invocation over. */
void open_uri(libzmp_t *instance, GVariant *parameters, GDBusMethodInvocation *invocation)
{
    const gchar *uri = nullptr;
    g_variant_get(parameters, "(&s)", &uri);
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    const char *scheme = parsed != nullptr ? g_uri_get_scheme(parsed) : nullptr;
    bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    bool file = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
    const char *host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
    bool usable = (web && host != nullptr && host[0] != '\0') || file;
    if (parsed != nullptr)
        g_uri_unref(parsed);
    char *path = file ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    if (!usable || (file && path == nullptr)) {
        g_free(path);
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Not a URI that can be opened (file, http, https): \"%s\"", uri);
        return;
    }
    if (web) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        player_open_uri(instance, uri);
        return;
    }
    auto *check = g_new0(uri_check, 1);
    check->invocation = invocation;
    check->uri = g_strdup(uri);
    check->path = path;
    GTask *task = g_task_new(nullptr, instance->mpris->checks, on_file_checked, instance);
    g_task_set_task_data(task, check, free_uri_check);
    g_task_run_in_thread(task, check_file);
    g_object_unref(task);
}

void call_method(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method_name,
                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    std::string_view method(method_name);
    if (method == "OpenUri") {
        open_uri(instance, parameters, invocation);
        return;
    }
    /* A seek is sent before the answer, which would otherwise come first
     * on this thread. */
    if (method == "Seek" || method == "SetPosition") {
        if (method == "Seek")
            seek(instance, parameters);
        else
            set_position(instance, parameters);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    /* Answered first: the call may end the run. */
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "Quit")
        request_exit(instance);
    else if (method == "Raise")
        window_raise(instance);
    else if (method == "Next") {
        if (player_can_go_next(instance))
            player_next(instance);
    } else if (method == "Previous") {
        if (instance->play_started && instance->current > 0)
            player_previous(instance);
    }
    else if (method == "Pause")
        player_pause(instance);
    else if (method == "PlayPause")
        player_toggle_pause(instance);
    else if (method == "Stop")
        player_stop(instance);
    else if (method == "Play")
        player_play(instance);
}

constexpr GDBusInterfaceVTable vtable = {call_method, get_property, set_property, {}};

void emit_changes(libzmp_t *instance, const char *interface, GVariantBuilder *changed)
{
    mpris_state *state = instance->mpris;
    (void) g_dbus_connection_emit_signal(
        state->connection, nullptr, object_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}@as)", interface, changed, g_variant_new_strv(nullptr, 0)), nullptr);
}

/* The properties whose changes are signalled: all but the constant ones
 * of the root interface and Position and CanControl, whose
 * EmitsChangedSignal is false. */
struct signalled_property {
    const char *interface;
    const char *name;
};
constexpr signalled_property signalled_properties[] = {
    {root_interface, "Fullscreen"}, {root_interface, "CanSetFullscreen"}, {root_interface, "CanRaise"},
    {player_interface, "PlaybackStatus"}, {player_interface, "LoopStatus"}, {player_interface, "Shuffle"},
    {player_interface, "Rate"}, {player_interface, "Metadata"},
    {player_interface, "Volume"}, {player_interface, "MinimumRate"}, {player_interface, "MaximumRate"},
    {player_interface, "CanGoNext"}, {player_interface, "CanGoPrevious"}, {player_interface, "CanPlay"},
    {player_interface, "CanPause"}, {player_interface, "CanSeek"},
};

/* Adds to changed each property of interface whose value differs from
 * what watchers last heard (when changed is null: records the first
 * values), and remembers the new values. True when one was added. */
bool remember_changes(libzmp_t *instance, const char *interface, GVariantBuilder *changed)
{
    mpris_state *state = instance->mpris;
    bool any = false;
    for (const signalled_property &property : signalled_properties) {
        if (std::strcmp(property.interface, interface) != 0)
            continue;
        GVariant *value = std::strcmp(interface, root_interface) == 0 ? root_property(instance, property.name)
                                                                      : player_property(instance, property.name);
        if (value == nullptr)
            continue;
        value = g_variant_ref_sink(value);
        auto *shown = static_cast<GVariant *>(g_hash_table_lookup(state->shown, property.name));
        if (shown != nullptr && g_variant_equal(shown, value)) {
            g_variant_unref(value);
            continue;
        }
        if (changed != nullptr) {
            g_variant_builder_add(changed, "{sv}", property.name, value);
            any = true;
        }
        g_hash_table_replace(state->shown, const_cast<char *>(property.name), value);
    }
    return any;
}

void unref_attempt(gpointer data)
{
    auto *attempt = static_cast<bus_attempt *>(data);
    if (!g_atomic_int_dec_and_test(&attempt->refs))
        return;
    if (attempt->connection != nullptr)
        g_object_unref(attempt->connection);
    if (attempt->stream != nullptr)
        g_object_unref(attempt->stream);
    g_clear_error(&attempt->error);
    g_free(attempt->address);
    g_object_unref(attempt->cancellable);
    if (attempt->context != nullptr)
        g_main_context_unref(attempt->context);
    g_mutex_clear(&attempt->lock);
    g_free(attempt);
}

/* The instance, or null once the attempt is abandoned. */
libzmp_t *attempt_owner(bus_attempt *attempt)
{
    g_mutex_lock(&attempt->lock);
    libzmp_t *instance = attempt->abandoned ? nullptr : attempt->instance;
    g_mutex_unlock(&attempt->lock);
    return instance;
}

void give_up(libzmp_t *instance)
{
    mpris_stop(instance);
    log_intf_event("intf-unavailable", "dbus");
}

void request_name(mpris_state *state);

/* Loop thread: RequestName answered. A second player on the same bus takes
 * a name of its own. */
void on_name_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *attempt = static_cast<bus_attempt *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    libzmp_t *instance = attempt_owner(attempt);
    guint32 answer = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (instance == nullptr) {
        g_clear_error(&error);
        unref_attempt(attempt);
        return;
    }
    mpris_state *state = instance->mpris;
    if (answer == 1) {
        state->ready = true;
        if (state->timeout != nullptr) {
            g_source_destroy(state->timeout);
            g_source_unref(state->timeout);
            state->timeout = nullptr;
        }
        log_intf_event("intf-started", "dbus");
    } else if (error == nullptr && std::strcmp(state->name, bus_name) == 0) {
        g_free(state->name);
        state->name = g_strdup_printf("%s.instance%d", bus_name, static_cast<int>(getpid()));
        request_name(state);
    } else {
        say("dbus: cannot take the name %s: %s", state->name, error != nullptr ? error->message : "name taken");
        give_up(instance);
    }
    g_clear_error(&error);
    unref_attempt(attempt);
}

void request_name(mpris_state *state)
{
    g_atomic_int_inc(&state->attempt->refs);
    g_dbus_connection_call(state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", state->name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, state->attempt->cancellable,
                           on_name_reply, state->attempt);
}

/* Loop thread: the worker's answer. The objects are offered before the
 * name is asked for, so that a client that sees the name finds them. */
gboolean take_connection(gpointer data)
{
    auto *attempt = static_cast<bus_attempt *>(data);
    libzmp_t *instance = attempt_owner(attempt);
    if (instance == nullptr)
        return G_SOURCE_REMOVE;
    mpris_state *state = instance->mpris;
    g_mutex_lock(&attempt->lock);
    state->connection = attempt->connection;
    attempt->connection = nullptr;
    GError *error = attempt->error;
    attempt->error = nullptr;
    g_mutex_unlock(&attempt->lock);
    if (state->connection == nullptr) {
        say("dbus: no session bus: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        give_up(instance);
        return G_SOURCE_REMOVE;
    }
    state->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    state->root_registration = g_dbus_connection_register_object(
        state->connection, object_path, g_dbus_node_info_lookup_interface(state->node, root_interface), &vtable,
        instance, nullptr, &error);
    if (state->root_registration != 0)
        state->player_registration = g_dbus_connection_register_object(
            state->connection, object_path, g_dbus_node_info_lookup_interface(state->node, player_interface),
            &vtable, instance, nullptr, &error);
    if (state->player_registration == 0) {
        say("dbus: cannot offer the player: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        give_up(instance);
        return G_SOURCE_REMOVE;
    }
    state->shown = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    (void) remember_changes(instance, root_interface, nullptr);
    (void) remember_changes(instance, player_interface, nullptr);
    state->name = g_strdup(bus_name);
    request_name(state);
    return G_SOURCE_REMOVE;
}

/* Worker thread: opens the stream if that was not done at once, then
 * authenticates and says Hello; the cancellable ends a wait on the bus. */
void *connect_bus(void *data)
{
    auto *attempt = static_cast<bus_attempt *>(data);
    /* Named so that a worker left behind is told apart from the rest. */
    (void) pthread_setname_np(pthread_self(), "bus-connect");
    GError *error = nullptr;
    GIOStream *stream = attempt->stream;
    attempt->stream = nullptr;
    if (stream == nullptr)
        stream = g_dbus_address_get_stream_sync(attempt->address, nullptr, attempt->cancellable, &error);
    GDBusConnection *connection = nullptr;
    if (stream != nullptr) {
        connection = g_dbus_connection_new_sync(
            stream, nullptr,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, attempt->cancellable, &error);
        g_object_unref(stream);
    }
    /* The bus must not end the process when it goes away. */
    if (connection != nullptr)
        g_dbus_connection_set_exit_on_close(connection, FALSE);

    g_mutex_lock(&attempt->lock);
    attempt->connection = connection;
    attempt->error = error;
    GMainContext *context = attempt->context;
    attempt->context = nullptr;
    if (!attempt->abandoned) {
        /* Posted rather than invoked: g_main_context_invoke would run the
         * call here once the loop has ended. */
        g_atomic_int_inc(&attempt->refs);
        post(context, take_connection, attempt, unref_attempt);
    }
    g_mutex_unlock(&attempt->lock);
    /* Once the instance is gone this may be the context's last reference:
     * the source above is then dropped with it, untaken. */
    g_main_context_unref(context);
    unref_attempt(attempt);
    return nullptr;
}

gboolean on_no_answer(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    mpris_state *state = instance->mpris;
    say("dbus: the session bus did not answer within %u s; MPRIS is not available", intf_answer_seconds);
    g_source_unref(state->timeout);
    state->timeout = nullptr;
    give_up(instance);
    return G_SOURCE_REMOVE;
}

/* The session bus's address without starting one: GLib would otherwise
 * spawn dbus-launch, which can block, when none is set. */
char *session_bus_address(GError **error)
{
    const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return g_strdup(address);
    const char *runtime = g_get_user_runtime_dir();
    char *path = g_build_filename(runtime, "bus", nullptr);
    char *found = nullptr;
    if (g_file_test(path, G_FILE_TEST_EXISTS)) {
        char *escaped = g_dbus_address_escape_value(path);
        found = g_strconcat("unix:path=", escaped, nullptr);
        g_free(escaped);
    } else {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "DBUS_SESSION_BUS_ADDRESS is not set");
    }
    g_free(path);
    return found;
}

/* Whether every address in the list is a socket of this machine, which
 * connects or fails without waiting (no name to look up, nothing to
 * start). */
bool local_sockets_only(const char *address)
{
    gchar **entries = g_strsplit(address, ";", -1);
    bool local = true;
    for (gchar **entry = entries; *entry != nullptr; ++entry)
        if ((*entry)[0] != '\0' && !g_str_has_prefix(*entry, "unix:"))
            local = false;
    g_strfreev(entries);
    return local;
}

} // namespace

int mpris_start(libzmp_t *instance)
{
    if (instance->mpris != nullptr)
        return instance->mpris->ready ? intf_started : intf_connecting;
    GError *error = nullptr;
    char *address = session_bus_address(&error);
    GIOStream *stream = nullptr;
    bool usable = address != nullptr && g_dbus_is_supported_address(address, &error);
    if (usable && local_sockets_only(address)) {
        stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, &error);
        usable = stream != nullptr;
    }
    if (!usable) {
        say("dbus: no session bus: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        g_free(address);
        return intf_failed;
    }

    auto *attempt = g_new0(bus_attempt, 1);
    attempt->refs = 2; /* the loop's and the worker's */
    g_mutex_init(&attempt->lock);
    attempt->context = g_main_context_ref(instance->context);
    attempt->instance = instance;
    attempt->cancellable = g_cancellable_new();
    attempt->address = address;
    attempt->stream = stream;
    pthread_t worker;
    int failure = pthread_create(&worker, nullptr, connect_bus, attempt);
    if (failure != 0) {
        say("dbus: cannot start a thread: %s; MPRIS is not available", error_text(failure));
        attempt->refs = 1;
        unref_attempt(attempt);
        return intf_failed;
    }
    (void) pthread_detach(worker);

    auto *state = g_new0(mpris_state, 1);
    state->attempt = attempt;
    state->checks = g_cancellable_new();
    state->timeout = g_timeout_source_new_seconds(intf_answer_seconds);
    g_source_set_callback(state->timeout, on_no_answer, instance, nullptr);
    (void) g_source_attach(state->timeout, instance->context);
    instance->mpris = state;
    return intf_connecting;
}

void mpris_stop(libzmp_t *instance)
{
    mpris_state *state = instance->mpris;
    if (state == nullptr)
        return;
    if (state->timeout != nullptr) {
        g_source_destroy(state->timeout);
        g_source_unref(state->timeout);
    }
    /* The worker and a RequestName reply still on its way find the
     * attempt abandoned; cancelling ends their wait on the bus. */
    bus_attempt *attempt = state->attempt;
    g_mutex_lock(&attempt->lock);
    attempt->abandoned = true;
    attempt->instance = nullptr;
    g_mutex_unlock(&attempt->lock);
    g_cancellable_cancel(attempt->cancellable);
    unref_attempt(attempt);
    if (state->connection != nullptr) {
        if (state->player_registration != 0)
            (void) g_dbus_connection_unregister_object(state->connection, state->player_registration);
        if (state->root_registration != 0)
            (void) g_dbus_connection_unregister_object(state->connection, state->root_registration);
        /* Closing hands back the name and joins nothing: what is queued
         * for sending goes first. */
        (void) g_dbus_connection_flush_sync(state->connection, nullptr, nullptr);
        (void) g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
        g_object_unref(state->connection);
    }
    if (state->node != nullptr)
        g_dbus_node_info_unref(state->node);
    g_cancellable_cancel(state->checks);
    g_object_unref(state->checks);
    if (state->shown != nullptr)
        g_hash_table_unref(state->shown);
    g_free(state->name);
    g_free(state);
    instance->mpris = nullptr;
}

void mpris_notify(libzmp_t *instance, unsigned)
{
    mpris_state *state = instance->mpris;
    if (state == nullptr || state->connection == nullptr || state->shown == nullptr)
        return;
    for (const char *interface : {root_interface, player_interface}) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        if (remember_changes(instance, interface, &changed))
            emit_changes(instance, interface, &changed);
        else
            g_variant_builder_clear(&changed);
    }
}

void mpris_seeked(libzmp_t *instance, std::int64_t position)
{
    mpris_state *state = instance->mpris;
    if (state == nullptr || state->connection == nullptr)
        return;
    (void) g_dbus_connection_emit_signal(state->connection, nullptr, object_path, player_interface, "Seeked",
                                         g_variant_new("(x)", static_cast<gint64>(position / ns_per_us)), nullptr);
}
