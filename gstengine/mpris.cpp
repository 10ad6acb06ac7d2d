/* The "dbus" interface: an MPRIS2 media player on the session bus
 * (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player) over a
 * connection of the engine's own, served from the loop thread. Closing the
 * connection at release gives the bus name back. */
#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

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

struct mpris_state {
    GDBusConnection *connection;
    GDBusNodeInfo *node;
    guint root_registration;
    guint player_registration;
    char *name;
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
    if (std::strcmp(property_name, "Fullscreen") == 0 && window_shown(instance)) {
        window_set_fullscreen(instance, g_variant_get_boolean(value));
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
    else if (method == "Raise")
        window_raise(instance);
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

/* 1: the name is ours; anything else: it is not. */
guint32 request_name(GDBusConnection *connection, const char *name, GError **error)
{
    GVariant *reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return 0;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
}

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

} // namespace

int mpris_start(libzmp_t *instance)
{
    if (instance->mpris != nullptr)
        return 0;
    GError *error = nullptr;
    char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection *connection = nullptr;
    if (address != nullptr)
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
        say("dbus: no session bus: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return -1;
    }
    /* The bus must not end the process when it goes away. */
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    auto *state = g_new0(mpris_state, 1);
    state->connection = connection;
    state->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    instance->mpris = state;
    state->root_registration = g_dbus_connection_register_object(
        connection, object_path, g_dbus_node_info_lookup_interface(state->node, root_interface), &vtable, instance,
        nullptr, &error);
    if (state->root_registration != 0)
        state->player_registration = g_dbus_connection_register_object(
            connection, object_path, g_dbus_node_info_lookup_interface(state->node, player_interface), &vtable,
            instance, nullptr, &error);
    if (state->player_registration == 0) {
        say("dbus: cannot offer the player: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        mpris_stop(instance);
        return -1;
    }

    /* A second player on the same bus takes a name of its own. */
    state->name = g_strdup(bus_name);
    guint32 result = request_name(connection, state->name, &error);
    if (result != 1 && error == nullptr) {
        g_free(state->name);
        state->name = g_strdup_printf("%s.instance%d", bus_name, static_cast<int>(getpid()));
        result = request_name(connection, state->name, &error);
    }
    if (result != 1) {
        say("dbus: cannot take the name %s: %s", state->name, error != nullptr ? error->message : "name taken");
        g_clear_error(&error);
        mpris_stop(instance);
        return -1;
    }
    return 0;
}

void mpris_stop(libzmp_t *instance)
{
    mpris_state *state = instance->mpris;
    if (state == nullptr)
        return;
    if (state->player_registration != 0)
        (void) g_dbus_connection_unregister_object(state->connection, state->player_registration);
    if (state->root_registration != 0)
        (void) g_dbus_connection_unregister_object(state->connection, state->root_registration);
    /* Closing hands back the name and joins nothing: what is queued for
     * sending goes first. */
    (void) g_dbus_connection_flush_sync(state->connection, nullptr, nullptr);
    (void) g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
    g_object_unref(state->connection);
    g_dbus_node_info_unref(state->node);
    g_free(state->name);
    g_free(state);
    instance->mpris = nullptr;
}

void mpris_notify(libzmp_t *instance, unsigned changes)
{
    if (instance->mpris == nullptr)
        return;
    if ((changes & changed_window) != 0) {
        GVariantBuilder root;
        g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
        for (const char *name : {"Fullscreen", "CanSetFullscreen", "CanRaise"})
            g_variant_builder_add(&root, "{sv}", name, root_property(instance, name));
        (void) g_dbus_connection_emit_signal(
            instance->mpris->connection, nullptr, object_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}@as)", root_interface, &root, g_variant_new_strv(nullptr, 0)), nullptr);
        if ((changes & ~changed_window) == 0)
            return;
    }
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
    if (state == nullptr)
        return;
    (void) g_dbus_connection_emit_signal(state->connection, nullptr, object_path, player_interface, "Seeked",
                                         g_variant_new("(x)", static_cast<gint64>(position / ns_per_us)), nullptr);
}
