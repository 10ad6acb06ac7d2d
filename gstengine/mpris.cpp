/* The "dbus" interface: an MPRIS2 media player on the session bus
 * (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player) over a
 * connection of the engine's own, served from the loop thread. A worker
 * thread authenticates, since a bus that accepts and never answers would
 * hold that for ever; the name is requested without waiting. Closing the
 * connection at release gives the bus name back. */
#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "engine.h"

namespace {

constexpr char object_path[] = "/org/mpris/MediaPlayer2";
constexpr char root_interface[] = "org.mpris.MediaPlayer2";
constexpr char player_interface[] = "org.mpris.MediaPlayer2.Player";
constexpr char bus_name[] = "org.mpris.MediaPlayer2.zmp";
constexpr char no_track[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr char track_prefix[] = "/org/Zorbatek/ZMP/track/";
constexpr std::int64_t ns_per_us = 1000;

constexpr char introspection[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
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
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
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
        char *title = g_path_get_basename(item.text);
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title));
        g_free(title);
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
    if (std::strcmp(name, "CanRaise") == 0 || std::strcmp(name, "HasTrackList") == 0)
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
    if (std::strcmp(name, "Rate") == 0 || std::strcmp(name, "MinimumRate") == 0
        || std::strcmp(name, "MaximumRate") == 0)
        return g_variant_new_double(1.0);
    if (std::strcmp(name, "Metadata") == 0)
        return metadata(instance);
    if (std::strcmp(name, "Volume") == 0)
        return g_variant_new_double(player_volume(instance));
    if (std::strcmp(name, "Position") == 0) {
        std::int64_t position = player_position(instance);
        return g_variant_new_int64(position < 0 ? 0 : position / ns_per_us);
    }
    if (std::strcmp(name, "CanGoNext") == 0)
        return g_variant_new_boolean(instance->play_started && instance->current + 1 < instance->item_count);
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
        player_set_volume(instance, g_variant_get_double(value));
        return TRUE;
    }
    /* Only the normal rate is offered (MinimumRate = MaximumRate = 1). */
    if (std::strcmp(property_name, "Rate") == 0)
        return TRUE;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property_name);
    return FALSE;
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
    /* Out of range or for another track: ignored, as clients expect. */
    if (same_track && position >= 0 && (duration < 0 || position * ns_per_us <= duration))
        (void) player_seek_to(instance, position * ns_per_us);
}

void call_method(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method_name,
                 GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    /* Answered first: the call may end the run or take a moment. */
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::string_view method(method_name);
    if (method == "Quit")
        request_exit(instance);
    else if (method == "Next") {
        if (instance->current + 1 < instance->item_count)
            player_next(instance);
    } else if (method == "Previous")
        player_previous(instance);
    else if (method == "Pause")
        player_pause(instance);
    else if (method == "PlayPause")
        player_toggle_pause(instance);
    else if (method == "Stop")
        player_stop(instance);
    else if (method == "Play")
        player_play(instance);
    else if (method == "Seek") {
        gint64 offset = 0;
        g_variant_get(parameters, "(x)", &offset);
        (void) player_seek_by(instance, offset * ns_per_us);
    } else if (method == "SetPosition")
        set_position(instance, parameters);
    else if (method == "OpenUri") {
        const gchar *uri = nullptr;
        g_variant_get(parameters, "(&s)", &uri);
        if (gst_uri_is_valid(uri))
            player_open_uri(instance, uri);
    }
}

constexpr GDBusInterfaceVTable vtable = {call_method, get_property, set_property, {}};

void emit_changes(libzmp_t *instance, GVariantBuilder *changed)
{
    mpris_state *state = instance->mpris;
    (void) g_dbus_connection_emit_signal(
        state->connection, nullptr, object_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}@as)", player_interface, changed, g_variant_new_strv(nullptr, 0)), nullptr);
}

void add_property(libzmp_t *instance, GVariantBuilder *builder, const char *name)
{
    g_variant_builder_add(builder, "{sv}", name, player_property(instance, name));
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
        /* A source of its own rather than g_main_context_invoke, which
         * would run the call here once the loop has ended. */
        GSource *source = g_idle_source_new();
        g_atomic_int_inc(&attempt->refs);
        g_source_set_callback(source, take_connection, attempt, unref_attempt);
        (void) g_source_attach(source, context);
        g_source_unref(source);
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
    g_free(state->name);
    g_free(state);
    instance->mpris = nullptr;
}

void mpris_notify(libzmp_t *instance, unsigned changes)
{
    if (instance->mpris == nullptr || instance->mpris->connection == nullptr)
        return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    if ((changes & changed_status) != 0) {
        add_property(instance, &changed, "PlaybackStatus");
        add_property(instance, &changed, "CanPlay");
        add_property(instance, &changed, "CanPause");
        add_property(instance, &changed, "CanSeek");
    }
    if ((changes & (changed_track | changed_duration)) != 0)
        add_property(instance, &changed, "Metadata");
    if ((changes & changed_track) != 0) {
        add_property(instance, &changed, "CanGoNext");
        add_property(instance, &changed, "CanGoPrevious");
    }
    if ((changes & changed_volume) != 0)
        add_property(instance, &changed, "Volume");
    emit_changes(instance, &changed);
}

void mpris_seeked(libzmp_t *instance, std::int64_t position)
{
    mpris_state *state = instance->mpris;
    if (state == nullptr || state->connection == nullptr)
        return;
    (void) g_dbus_connection_emit_signal(state->connection, nullptr, object_path, player_interface, "Seeked",
                                         g_variant_new("(x)", static_cast<gint64>(position / ns_per_us)), nullptr);
}
