/* MPRIS calls in bulk, for memory_bench.sh: the calls a desktop applet or
 * playerctl makes, as fast as the player answers, and a stand-in player
 * that only owns a name and answers them with fixed values (what GLib's
 * D-Bus code alone costs per call).
 *
 *   mpris_load calls NAME COUNT   waits (at most 30 s) until NAME has an
 *       owner that says it is Playing, then makes COUNT calls in cycles of
 *       ten: Get of PlaybackStatus, Metadata, Position, Volume; GetAll of
 *       the player's properties; Set of Volume (0.5 and 0.75 in turn);
 *       Seek (+300 ms and -300 ms in turn); SetPosition on the track
 *       Metadata named, to the Position read (a seek bar dragged to where
 *       it stands: playback goes on from item to item); Pause; Play.
 *       Prints the seconds they took, then "playing" when Position still
 *       moves over the next 0.5 s, else "stalled".
 *       Exit status 1 when a call gets no answer or an error.
 *   mpris_load serve NAME         owns NAME on the session bus and serves
 *       the same calls with fixed values until SIGTERM or SIGINT, with the
 *       same signals a player sends (PropertiesChanged for Volume and
 *       PlaybackStatus, Seeked). Prints "ready" once the name is its own.
 * The bus is DBUS_SESSION_BUS_ADDRESS. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char object_path[] = "/org/mpris/MediaPlayer2";
static const char player_interface[] = "org.mpris.MediaPlayer2.Player";
static const char track_id[] = "/org/mpris/MediaPlayer2/Track/1";

/* Returns the session bus connection for the caller to unref, or null after reporting why on
   standard error. */
static GDBusConnection *connect_bus(void)
{
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (bus == NULL) {
        fprintf(stderr, "mpris_load: no session bus: %s\n", error->message);
        g_error_free(error);
    }
    return bus;
}

/* A call's reply, or null with the error said on standard error. */
static GVariant *call(GDBusConnection *bus, const char *name, const char *interface, const char *method,
                      GVariant *parameters)
{
    GError *error = NULL;
    /* Waits at most 10000 ms with no reply type check, so any well-formed reply counts as success.
       GLib sinks a floating parameters value, so callers pass g_variant_new results directly. The
       caller owns and must unref a non-null reply. */
    GVariant *reply = g_dbus_connection_call_sync(bus, name, object_path, interface, method, parameters, NULL,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, NULL, &error);
    if (reply == NULL) {
        fprintf(stderr, "mpris_load: %s.%s: %s\n", interface, method, error->message);
        g_error_free(error);
    }
    return reply;
}

static GVariant *get(GDBusConnection *bus, const char *name, const char *property)
{
    /* A Properties.Get of one Player property, whose reply is a single variant "(v)". */
    return call(bus, name, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", player_interface, property));
}

/* Whether name has an owner that is playing: the player has started. */
static int playing(GDBusConnection *bus, const char *name)
{
    /* Errors here are discarded and read as no owner, so the caller's wait loop simply tries
       again. */
    GVariant *owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, NULL, NULL);
    gboolean has = FALSE;
    if (owner != NULL) {
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
    }
    if (!has)
        return 0;
    /* Passing the reply type "(v)" makes GLib reject any other shape, which turns it into null and
       hence "not playing". */
    GVariant *status = g_dbus_connection_call_sync(
        bus, name, object_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", player_interface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, NULL, NULL);
    int result = 0;
    if (status != NULL) {
        GVariant *value = NULL;
        g_variant_get(status, "(v)", &value);
        /* A PlaybackStatus that is not a string, or any status other than "Playing", gives 0. */
        result = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                 && strcmp(g_variant_get_string(value, NULL), "Playing") == 0;
        g_variant_unref(value);
        g_variant_unref(status);
    }
    return result;
}

/* The track Metadata names, or null. */
static char *track_of(GVariant *reply)
{
    GVariant *metadata = NULL;
    /* Expects the "(v)" reply of a Get of Metadata. The "o" lookup copies the string, so the
       result must be released with g_free. */
    g_variant_get(reply, "(v)", &metadata);
    char *track = NULL;
    if (g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT))
        (void) g_variant_lookup(metadata, "mpris:trackid", "o", &track);
    g_variant_unref(metadata);
    return track;
}

static int calls(const char *name, long count)
{
    GDBusConnection *bus = connect_bus();
    if (bus == NULL)
        return 1;
    /* Polls every 20 ms for up to 30 s. Only after the player reports Playing does the timed
       section begin. */
    gint64 limit = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!playing(bus, name)) {
        if (g_get_monotonic_time() > limit) {
            fprintf(stderr, "mpris_load: %s did not start playing within 30 s\n", name);
            g_object_unref(bus);
            return 1;
        }
        g_usleep(20000);
    }
    char *track = NULL;
    gint64 position = 0;
    gint64 start = g_get_monotonic_time();
    int failed = 0;
    /* The loop stops at the first call without an answer. failed later becomes the exit status,
       but the timing line is still printed. */
    for (long i = 0; i < count && !failed; ++i) {
        /* The step is i % 10 and the cycle is i / 10. For example, i = 25 gives cycle 2 and step
           5, a Set of Volume to 0.5. i = 35 gives cycle 3, so it sets 0.75. */
        long cycle = i / 10;
        GVariant *reply = NULL;
        switch (i % 10) {
        case 0: reply = get(bus, name, "PlaybackStatus"); break;
        case 1:
            reply = get(bus, name, "Metadata");
            if (reply != NULL) {
                /* Drops the previous cycle's track before the new one replaces it. A failed Get
                   leaves the old one in place. */
                g_free(track);
                track = track_of(reply);
            }
            break;
        case 2:
            reply = get(bus, name, "Position");
            if (reply != NULL) {
                GVariant *value = NULL;
                g_variant_get(reply, "(v)", &value);
                /* A Position of the wrong type keeps the last value read, which starts at 0. */
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
                    position = g_variant_get_int64(value);
                g_variant_unref(value);
            }
            break;
        case 3:
            reply = call(bus, name, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", player_interface));
            break;
        case 4: reply = get(bus, name, "Volume"); break;
        case 5:
            reply = call(bus, name, "org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", player_interface, "Volume",
                                       g_variant_new_double(cycle % 2 ? 0.75 : 0.5)));
            break;
        case 6:
            /* Even cycles seek forward 300000 µs and odd cycles seek back, so each pair of cycles
               nets zero. */
            reply = call(bus, name, player_interface, "Seek",
                         g_variant_new("(x)", (gint64) (cycle % 2 ? -300000 : 300000)));
            break;
        case 7:
            reply = call(bus, name, player_interface, "SetPosition",
                         g_variant_new("(ox)", track != NULL && g_variant_is_object_path(track) ? track : track_id,
                                       position));
            break;
        case 8: reply = call(bus, name, player_interface, "Pause", NULL); break;
        /* Step 9 is Play, so every full cycle leaves the player playing after step 8's Pause. */
        default: reply = call(bus, name, player_interface, "Play", NULL); break;
        }
        if (reply == NULL)
            failed = 1;
        else
            g_variant_unref(reply);
    }
    /* Covers only the COUNT calls, not the wait for the player to start. */
    double seconds = (double) (g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    /* Whether playback still goes on: the position moves within 0.5 s. */
    gint64 positions[2] = {-1, -1};
    /* Skipped entirely after a failure, which leaves both slots at -1 and prints "stalled". A
       Position of the wrong type also leaves its slot at -1. */
    for (int i = 0; i < 2 && !failed; ++i) {
        if (i == 1)
            g_usleep(500000);
        GVariant *reply = get(bus, name, "Position");
        if (reply == NULL)
            break;
        GVariant *value = NULL;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
            positions[i] = g_variant_get_int64(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    /* Prints one line, such as "1.234 playing". */
    printf("%.3f %s\n", seconds, positions[0] != positions[1] ? "playing" : "stalled");
    g_free(track);
    g_object_unref(bus);
    return failed;
}

/* ---- The stand-in player ---------------------------------------------- */

static const char introspection[] =
    "<node><interface name='org.mpris.MediaPlayer2.Player'>"
    "<method name='Pause'/><method name='Play'/>"
    "<method name='Seek'><arg direction='in' type='x' name='Offset'/></method>"
    "<method name='SetPosition'><arg direction='in' type='o' name='TrackId'/>"
    "<arg direction='in' type='x' name='Position'/></method>"
    "<signal name='Seeked'><arg type='x' name='Position'/></signal>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "<property name='Metadata' type='a{sv}' access='read'/>"
    "<property name='Volume' type='d' access='readwrite'/>"
    "<property name='Position' type='x' access='read'/>"
    "</interface></node>";

struct stand_in {
    GDBusConnection *bus;
    double volume;
    int paused;
};

/* Built anew on each Get, as a floating vardict with a one-second length (1000000 µs). */
static GVariant *stand_in_metadata(void)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(track_id));
    g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string("tone.ogg"));
    g_variant_builder_add(&builder, "{sv}", "xesam:url", g_variant_new_string("file:///tmp/tone.ogg"));
    g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(1000000));
    return g_variant_builder_end(&builder);
}

/* Any property other than PlaybackStatus, Metadata and Volume is answered as a fixed Position of
   200000 µs. GDBus also answers GetAll by calling this for each readable property. */
static GVariant *stand_in_get(GDBusConnection *bus, const gchar *sender, const gchar *path,
                              const gchar *interface, const gchar *property, GError **error, gpointer data)
{
    (void) bus, (void) sender, (void) path, (void) interface, (void) error;
    struct stand_in *player = data;
    if (strcmp(property, "PlaybackStatus") == 0)
        return g_variant_new_string(player->paused ? "Paused" : "Playing");
    if (strcmp(property, "Metadata") == 0)
        return stand_in_metadata();
    if (strcmp(property, "Volume") == 0)
        return g_variant_new_double(player->volume);
    return g_variant_new_int64(200000);
}

/* Broadcasts PropertiesChanged (null destination) carrying one changed property and an empty
   invalidated list. The builder takes the floating value. */
static void changed(struct stand_in *player, const char *property, GVariant *value)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", property, value);
    (void) g_dbus_connection_emit_signal(player->bus, NULL, object_path, "org.freedesktop.DBus.Properties",
                                         "PropertiesChanged",
                                         g_variant_new("(sa{sv}@as)", player_interface, &builder,
                                                       g_variant_new_strv(NULL, 0)),
                                         NULL);
}

static gboolean stand_in_set(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                             const gchar *property, GVariant *value, GError **error, gpointer data)
{
    (void) bus, (void) sender, (void) path, (void) interface;
    struct stand_in *player = data;
    /* Volume is the only writable property. Anything else is refused with the D-Bus read-only
       error. */
    if (strcmp(property, "Volume") != 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property);
        return FALSE;
    }
    /* The value is stored as received, with no range check, and then announced. */
    player->volume = g_variant_get_double(value);
    changed(player, "Volume", g_variant_new_double(player->volume));
    return TRUE;
}

static void stand_in_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                          const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                          gpointer data)
{
    (void) bus, (void) sender, (void) path, (void) interface, (void) parameters;
    struct stand_in *player = data;
    /* The empty reply is queued before any signal below, so the caller receives its answer first. */
    g_dbus_method_invocation_return_value(invocation, NULL);
    if (strcmp(method, "Pause") == 0 || strcmp(method, "Play") == 0) {
        /* Play clears paused and Pause sets it. */
        player->paused = strcmp(method, "Pause") == 0;
        changed(player, "PlaybackStatus", g_variant_new_string(player->paused ? "Paused" : "Playing"));
    } else {
        (void) g_dbus_connection_emit_signal(player->bus, NULL, object_path, player_interface, "Seeked",
                                             g_variant_new("(x)", (gint64) 200000), NULL);
    }
}

/* Returning G_SOURCE_REMOVE makes each signal source fire at most once. */
static gboolean quit(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static int serve(const char *name)
{
    /* Starts with volume 1.0 and not paused, so PlaybackStatus reads "Playing" immediately. */
    struct stand_in player = {connect_bus(), 1.0, 0};
    if (player.bus == NULL)
        return 1;
    /* Parsed from the constant XML, whose only interface is the Player, hence interfaces[0]. */
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, NULL);
    /* The zeroed tail fills the vtable's padding field. */
    static const GDBusInterfaceVTable vtable = {stand_in_call, stand_in_get, stand_in_set, {0}};
    GError *error = NULL;
    /* player lives on this stack frame and is unregistered before serve returns. The object is
       registered before the name is requested, so a caller that sees the name owned already finds
       the object. */
    guint registration = g_dbus_connection_register_object(player.bus, object_path, node->interfaces[0], &vtable,
                                                           &player, NULL, &error);
    /* Flag 4 asks the bus not to queue the request, so a taken name fails immediately instead of
       waiting. */
    GVariant *reply = registration == 0 ? NULL
        : g_dbus_connection_call_sync(player.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, NULL, &error);
    guint32 answer = 0;
    if (reply != NULL) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    /* A reply of 1 means this connection became the primary owner. A failed registration or call
       leaves answer at 0 with error set. An answer of 0 with no error means the name already had
       an owner. */
    if (answer != 1) {
        fprintf(stderr, "mpris_load: cannot serve %s: %s\n", name, error != NULL ? error->message : "name taken");
        g_clear_error(&error);
        g_dbus_node_info_unref(node);
        g_object_unref(player.bus);
        return 1;
    }
    printf("ready\n");
    /* Flushed at once, so a reader on a pipe sees "ready" without waiting for the buffer to fill. */
    fflush(stdout);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    (void) g_unix_signal_add(SIGTERM, quit, loop);
    (void) g_unix_signal_add(SIGINT, quit, loop);
    /* Runs until SIGTERM or SIGINT triggers quit, then tears down in the reverse order of setup. */
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    (void) g_dbus_connection_unregister_object(player.bus, registration);
    g_dbus_node_info_unref(node);
    g_object_unref(player.bus);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "calls") == 0) {
        char *end = NULL;
        long count = strtol(argv[3], &end, 10);
        /* COUNT must be a complete non-negative decimal. "0" only waits for playback and checks
           that it is moving, while "12x" or "-1" fall through to the usage message and exit status
           2. */
        if (end != argv[3] && *end == '\0' && count >= 0)
            return calls(argv[2], count);
    } else if (argc == 3 && strcmp(argv[1], "serve") == 0) {
        return serve(argv[2]);
    }
    fputs("usage: mpris_load calls NAME COUNT | mpris_load serve NAME\n", stderr);
    return 2;
}
