/* The window: the player as a desktop user sees it, on GTK 3 with
 * GStreamer's GTK video sink. GTK runs on a thread of its own that owns
 * the process's default main context (gtksink makes and drives its widget
 * there); every GTK call is made on that thread. The two threads never
 * wait for each other once the window is up: the loop thread sends the
 * window snapshots of the player's state, the window sends the loop
 * thread actions, both as idle sources. So release can always join the
 * window's thread, and a stalled display holds up only the window. */
#include "window.h"

#include <gtk/gtk.h>
#include <signal.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <atomic>
#include <cstring>

#include "collection/collection.h"

namespace {

constexpr char application_id[] = "org.Zorbatek.ZMP";
constexpr char icon_name[] = "orustreamplayer";
constexpr char title_suffix[] = " \u2013 ZMP media player";
constexpr char bare_title[] = "ZMP media player";
/* How long the start waits for the display to answer, as the other
 * interfaces that connect to it or to the session bus do. */
constexpr gint64 start_bound = 5 * G_TIME_SPAN_SECOND;
/* Once the display has answered, what is left of the start (GTK's own
 * set-up, loading the video sink's plug-in and the GL libraries it links)
 * reads only local files: it gets longer, for a slow disk or a run under
 * valgrind, but is still bounded. */
constexpr gint64 setup_bound = 60 * G_TIME_SPAN_SECOND;
/* Under valgrind GTK's own start, before the display is open, takes 4 s
 * or more (measured: 4.3 s on an idle machine); the display then gets ten
 * times as long. */
gint64 answer_bound()
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND)
        return 10 * start_bound;
#endif
    return start_bound;
}

/* How often that wait looks for a termination signal. */
constexpr gint64 signal_look_interval = 100 * G_TIME_SPAN_MILLISECOND;
/* The elapsed time shows whole seconds: the bar is brought up to date
 * just after each second of the item flips (once a second at normal
 * speed), rather than on a faster clock whose every redraw costs the
 * window a layout. */
constexpr gint64 tick_margin = 10 * GST_MSECOND;
constexpr gint64 seek_step = 5 * GST_SECOND;
constexpr double volume_step = 0.1;

/* The player's state as the loop thread saw it. */
struct window_view {
    window_state *state;
    play_status status;
    int current;
    int item_count;
    char **names; /* display names, or null: the list has not changed */
    char *title;  /* of the item playing (its tags', its playlist's, its name), or null */
    char *art;    /* a file with its cover art, or null */
    std::int64_t position;
    std::int64_t duration;
    double volume;
    bool muted;
    bool video;
};

enum class action_kind { toggle, next, previous, seek_by, seek_to, volume, mute, jump, open, quit, fullscreen_changed };

struct window_action {
    libzmp_t *instance;
    action_kind kind;
    std::int64_t amount;
    double level;
    char **uris;
};

} // namespace

struct window_state {
    libzmp_t *instance;
    pthread_t thread;

    /* The start: the loop thread waits for ready, bounded. */
    GMutex lock;
    GCond started;
    int result;     /* 1: pending, 0: up, -1: failed */
    bool answered;  /* the display has answered */
    bool abandoned; /* the start stopped waiting: the thread cleans up */
    char *failure;

    bool no_video;    /* --vout=null: no sink of the window's */
    GstElement *sink; /* the window's video sink: a reference of the window thread */

    std::atomic<bool> fullscreen;
    std::atomic<bool> closing;

    /* Loop thread. */
    bool detached;
    GSource *tick;
    int sent_count;

    /* Window thread. */
    GMainLoop *loop;
    GtkWidget *window, *stack, *video, *cover, *audio_title, *pane, *list_box, *list_view, *controls;
    GtkWidget *play_button, *seek, *elapsed, *total, *mute_button, *volume, *fullscreen_button, *list_button;
    GtkListStore *list;
    GtkFileChooserNative *chooser;
    bool updating; /* widgets being set from a view, not by the user */
    bool view_shown;
    bool shown_playing;
    bool shown_muted;
    window_view view;
    char **names;
    char *shown_art; /* the cover art file on show, or null: the icon */
    bool view_shown_icon;
    GDBusConnection *bus;
    GCancellable *cancellable;
    bool inhibit_wanted;
    bool inhibit_pending;
    guint32 cookie; /* 0: not inhibited */
};

namespace {

/* ---- Between the threads ----------------------------------------------- */

void free_view(gpointer data)
{
    auto *view = static_cast<window_view *>(data);
    g_strfreev(view->names);
    g_free(view->title);
    g_free(view->art);
    g_free(view);
}

void free_action(gpointer data)
{
    auto *action = static_cast<window_action *>(data);
    g_strfreev(action->uris);
    g_free(action);
}

/* ---- Loop thread: the player to the window -------------------------- */

gboolean apply_view(gpointer data);

/* Sends what the window shows; returns the position sent. */
gint64 send_view(libzmp_t *instance, bool with_names)
{
    window_state *state = instance->window;
    auto *view = g_new0(window_view, 1);
    view->state = state;
    view->status = instance->status;
    view->current = instance->current;
    view->item_count = instance->item_count;
    if (with_names || instance->item_count != state->sent_count) {
        view->names = g_new0(char *, static_cast<gsize>(instance->item_count) + 1);
        for (int i = 0; i < instance->item_count; ++i)
            view->names[i] = g_strdup(instance->items[i].name);
        state->sent_count = instance->item_count;
    }
    if (instance->current >= 0 && instance->current < instance->item_count) {
        const playlist_item &item = instance->items[instance->current];
        view->title = g_strdup(item_title(item));
        view->art = g_strdup(item.art);
    }
    view->position = player_position(instance);
    view->duration = player_duration(instance);
    view->volume = player_volume(instance);
    gboolean muted = FALSE;
    gint video_streams = 0;
    if (instance->playbin != nullptr)
        g_object_get(instance->playbin, "mute", &muted, "n-video", &video_streams, nullptr);
    view->muted = muted;
    view->video = video_streams > 0;
    gint64 position = view->position;
    post(nullptr, apply_view, view, free_view);
    return position;
}

gboolean on_tick(gpointer data);

/* The next tick, just after the second that follows position. */
void schedule_tick(libzmp_t *instance, gint64 position)
{
    window_state *state = instance->window;
    if (state->tick != nullptr) {
        g_source_destroy(state->tick);
        g_source_unref(state->tick);
    }
    double rate = instance->rate > 0.0 ? instance->rate : 1.0;
    gint64 left = GST_SECOND - (position > 0 ? position % GST_SECOND : 0);
    auto delay = static_cast<guint>(static_cast<double>(left) / rate / GST_MSECOND + tick_margin / GST_MSECOND);
    state->tick = g_timeout_source_new(delay);
    g_source_set_callback(state->tick, on_tick, instance, nullptr);
    (void) g_source_attach(state->tick, instance->context);
}

gboolean on_tick(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    schedule_tick(instance, send_view(instance, false));
    return G_SOURCE_REMOVE;
}

/* The seek bar and the elapsed time move only while playing: the tick
 * runs then, and a paused or stopped window costs no wakeup. */
void follow_status(libzmp_t *instance)
{
    window_state *state = instance->window;
    bool playing = instance->status == play_status::playing && !state->detached;
    if (playing && state->tick == nullptr) {
        schedule_tick(instance, player_position(instance));
    } else if (!playing && state->tick != nullptr) {
        g_source_destroy(state->tick);
        g_source_unref(state->tick);
        state->tick = nullptr;
    }
}

/* ---- Loop thread: the window's actions ------------------------------ */

void open_uris(libzmp_t *instance, char **uris)
{
    int first = instance->item_count;
    int opened = 0;
    for (char **uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        player_open_uri(instance, *uri);
        ++opened;
    }
    /* Each one opened started; the first of them is the one to play. */
    if (opened > 1)
        player_start(instance, first);
}

gboolean run_action(gpointer data)
{
    auto *action = static_cast<window_action *>(data);
    libzmp_t *instance = action->instance;
    if (instance->window == nullptr || instance->window->detached)
        return G_SOURCE_REMOVE;
    switch (action->kind) {
    case action_kind::toggle:
        player_toggle_pause(instance);
        break;
    case action_kind::next:
        player_next(instance);
        break;
    case action_kind::previous:
        player_previous(instance);
        break;
    case action_kind::seek_by:
        (void) player_seek_by(instance, action->amount);
        break;
    case action_kind::seek_to:
        (void) player_seek_to(instance, action->amount);
        break;
    case action_kind::volume:
        player_set_volume(instance, action->level);
        break;
    case action_kind::mute: {
        gboolean muted = FALSE;
        g_object_get(instance->playbin, "mute", &muted, nullptr);
        g_object_set(instance->playbin, "mute", !muted, nullptr);
        interfaces_notify(instance, changed_volume);
        break;
    }
    case action_kind::jump:
        if (action->amount >= 0 && action->amount < instance->item_count) {
            instance->play_started = true;
            player_start(instance, static_cast<int>(action->amount));
        }
        break;
    case action_kind::open:
        open_uris(instance, action->uris);
        break;
    case action_kind::quit:
        request_exit(instance);
        break;
    case action_kind::fullscreen_changed:
        interfaces_notify(instance, changed_window);
        break;
    }
    return G_SOURCE_REMOVE;
}

/* ---- Window thread ------------------------------------------------------ */

void act(window_state *state, action_kind kind, std::int64_t amount = 0, double level = 0, char **uris = nullptr)
{
    auto *action = g_new0(window_action, 1);
    action->instance = state->instance;
    action->kind = kind;
    action->amount = amount;
    action->level = level;
    action->uris = uris;
    post(state->instance->context, run_action, action, free_action);
}

char *time_text(std::int64_t time)
{
    if (time < 0)
        return g_strdup("--:--");
    std::int64_t seconds = time / GST_SECOND;
    if (seconds >= 3600)
        return g_strdup_printf("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                               static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return g_strdup_printf("%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

void set_accessible_name(GtkWidget *widget, const char *name)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
    gtk_widget_set_tooltip_text(widget, name);
}

const char *page_icon();

/* The item's cover art, from the file the collection wrote; the page's
 * icon when it has none (or the picture does not decode). */
void show_cover(window_state *state)
{
    const char *art = state->view.art;
    if (g_strcmp0(art, state->shown_art) == 0 && (art != nullptr || state->view_shown_icon))
        return;
    GdkPixbuf *picture = art != nullptr ? gdk_pixbuf_new_from_file_at_scale(art, 256, 256, TRUE, nullptr) : nullptr;
    if (picture != nullptr) {
        gtk_image_set_from_pixbuf(GTK_IMAGE(state->cover), picture);
        g_object_unref(picture);
        g_free(state->shown_art);
        state->shown_art = g_strdup(art);
        state->view_shown_icon = false;
    } else {
        gtk_image_set_from_icon_name(GTK_IMAGE(state->cover), page_icon(), GTK_ICON_SIZE_DIALOG);
        g_clear_pointer(&state->shown_art, g_free);
        state->view_shown_icon = true;
    }
}

const char *current_name(window_state *state)
{
    const window_view &view = state->view;
    if (view.current < 0 || state->names == nullptr || view.current >= static_cast<int>(g_strv_length(state->names)))
        return nullptr;
    if (view.title != nullptr)
        return view.title;
    return state->names[view.current];
}

/* The screen saver stays off while a video plays: the session's
 * org.freedesktop.ScreenSaver, asked without waiting for the answer. */
void update_inhibition(window_state *state);

void on_inhibited(GObject *source, GAsyncResult *result, gpointer data)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        if (reply != nullptr)
            g_variant_unref(reply);
        return;
    }
    auto *state = static_cast<window_state *>(data);
    state->inhibit_pending = false;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &state->cookie);
        g_variant_unref(reply);
    }
    /* No screen saver on this session is no fault of the player's. */
    g_clear_error(&error);
    update_inhibition(state);
}

void update_inhibition(window_state *state)
{
    if (state->bus == nullptr || state->inhibit_pending)
        return;
    if (state->inhibit_wanted && state->cookie == 0) {
        state->inhibit_pending = true;
        g_dbus_connection_call(state->bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "Inhibit",
                               g_variant_new("(ss)", application_id, "Playing a video"), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable, on_inhibited, state);
    } else if (!state->inhibit_wanted && state->cookie != 0) {
        g_dbus_connection_call(state->bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", state->cookie),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        state->cookie = 0;
    }
}

void on_bus(GObject *, GAsyncResult *result, gpointer data)
{
    GDBusConnection *bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr)
        return;
    auto *state = static_cast<window_state *>(data);
    if (g_cancellable_is_cancelled(state->cancellable)) {
        g_object_unref(bus);
        return;
    }
    state->bus = bus;
    update_inhibition(state);
}
/* zmp's own icon where it is installed; run from its build tree, a
 * generic one rather than the theme's picture of a missing image. GTK
 * thread. */
const char *page_icon()
{
    return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name) ? icon_name : "audio-x-generic";
}


void show_page(window_state *state)
{
    const window_view &view = state->view;
    const char *page = "audio";
    if (view.item_count == 0)
        page = "empty";
    else if (view.video && view.status != play_status::stopped && state->video != nullptr)
        page = "video";
    gtk_stack_set_visible_child_name(GTK_STACK(state->stack), page);

    const char *name = current_name(state);
    if (name != nullptr) {
        char *title = g_strconcat(name, title_suffix, nullptr);
        gtk_window_set_title(GTK_WINDOW(state->window), title);
        g_free(title);
    } else {
        gtk_window_set_title(GTK_WINDOW(state->window), bare_title);
    }
    gtk_label_set_text(GTK_LABEL(state->audio_title), name != nullptr ? name : "");
    show_cover(state);
}

void fill_list(window_state *state)
{
    gtk_list_store_clear(state->list);
    for (int i = 0; state->names != nullptr && state->names[i] != nullptr; ++i) {
        GtkTreeIter row;
        gtk_list_store_insert_with_values(state->list, &row, -1, 0, i == state->view.current ? "\u25b6" : "", 1,
                                          state->names[i], 2, i, -1);
    }
}

gboolean apply_view(gpointer data)
{
    auto *view = static_cast<window_view *>(data);
    window_state *state = view->state;
    if (state->window == nullptr)
        return G_SOURCE_REMOVE;
    bool list_changed = view->names != nullptr;
    bool current_changed = view->current != state->view.current;
    bool first = !state->view_shown;
    state->view_shown = true;
    if (list_changed) {
        g_strfreev(state->names);
        state->names = view->names;
        view->names = nullptr;
    }
    g_free(state->view.title);
    g_free(state->view.art);
    state->view = *view;
    state->view.names = nullptr;
    view->title = nullptr;
    view->art = nullptr;
    if (list_changed || current_changed)
        fill_list(state);

    state->updating = true;
    bool playing = view->status == play_status::playing;
    /* Only what changed is set again: the bar is brought up to date every
     * second while playing, and a new image each time costs CPU. */
    if (playing != state->shown_playing || first) {
        gtk_button_set_image(GTK_BUTTON(state->play_button),
                             gtk_image_new_from_icon_name(playing ? "media-playback-pause-symbolic"
                                                                  : "media-playback-start-symbolic",
                                                          GTK_ICON_SIZE_BUTTON));
        set_accessible_name(state->play_button, playing ? "Pause" : "Play");
        state->shown_playing = playing;
    }
    double length = view->duration > 0 ? static_cast<double>(view->duration) / GST_SECOND : 0.0;
    GtkAdjustment *adjustment = gtk_range_get_adjustment(GTK_RANGE(state->seek));
    if (gtk_adjustment_get_upper(adjustment) != (length > 0 ? length : 1.0)) {
        gtk_range_set_range(GTK_RANGE(state->seek), 0.0, length > 0 ? length : 1.0);
        gtk_widget_set_sensitive(state->seek, length > 0);
    }
    if (view->position >= 0)
        gtk_range_set_value(GTK_RANGE(state->seek), static_cast<double>(view->position) / GST_SECOND);
    char *text = time_text(view->status == play_status::stopped ? -1 : view->position);
    if (std::strcmp(gtk_label_get_text(GTK_LABEL(state->elapsed)), text) != 0)
        gtk_label_set_text(GTK_LABEL(state->elapsed), text);
    g_free(text);
    text = time_text(view->duration);
    if (std::strcmp(gtk_label_get_text(GTK_LABEL(state->total)), text) != 0)
        gtk_label_set_text(GTK_LABEL(state->total), text);
    g_free(text);
    if (gtk_range_get_value(GTK_RANGE(state->volume)) != view->volume)
        gtk_range_set_value(GTK_RANGE(state->volume), view->volume);
    if (view->muted != state->shown_muted || first) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(state->mute_button), view->muted);
        gtk_button_set_image(GTK_BUTTON(state->mute_button),
                             gtk_image_new_from_icon_name(view->muted ? "audio-volume-muted-symbolic"
                                                                      : "audio-volume-high-symbolic",
                                                          GTK_ICON_SIZE_BUTTON));
        state->shown_muted = view->muted;
    }
    state->updating = false;

    show_page(state);
    state->inhibit_wanted = view->video && playing;
    update_inhibition(state);
    return G_SOURCE_REMOVE;
}

void set_fullscreen(window_state *state, bool fullscreen)
{
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(state->window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(state->window));
}

/* Text from outside (a drop, the file chooser): URIs, or absolute file
 * names, one a line; anything else is reported and left out. */
char **uris_from_text(const char *text)
{
    GPtrArray *uris = g_ptr_array_new();
    gchar **lines = g_strsplit_set(text, "\r\n", -1);
    for (gchar **line = lines; *line != nullptr; ++line) {
        char *item = g_strstrip(*line);
        if (item[0] == '\0' || item[0] == '#')
            continue;
        if (gst_uri_is_valid(item))
            g_ptr_array_add(uris, g_strdup(item));
        else if (g_path_is_absolute(item))
            g_ptr_array_add(uris, gst_filename_to_uri(item, nullptr));
        else
            say("window: cannot open %s: not a file name or URI", item);
    }
    g_strfreev(lines);
    g_ptr_array_add(uris, nullptr);
    return reinterpret_cast<char **>(g_ptr_array_free(uris, FALSE));
}

void open_text(window_state *state, const char *text)
{
    char **uris = uris_from_text(text);
    if (uris[0] == nullptr) {
        g_strfreev(uris);
        return;
    }
    act(state, action_kind::open, 0, 0, uris);
}

void on_drop(GtkWidget *, GdkDragContext *context, gint, gint, GtkSelectionData *data, guint, guint time,
             gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    gchar **uris = gtk_selection_data_get_uris(data);
    if (uris != nullptr) {
        char *text = g_strjoinv("\n", uris);
        open_text(state, text);
        g_free(text);
        g_strfreev(uris);
    } else if (guchar *text = gtk_selection_data_get_text(data)) {
        open_text(state, reinterpret_cast<const char *>(text));
        g_free(text);
    }
    gtk_drag_finish(context, TRUE, FALSE, time);
}

void on_open_response(GtkNativeDialog *dialog, gint response, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList *uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
        GString *text = g_string_new(nullptr);
        for (GSList *uri = uris; uri != nullptr; uri = uri->next)
            g_string_append_printf(text, "%s\n", static_cast<const char *>(uri->data));
        g_slist_free_full(uris, g_free);
        open_text(state, text->str);
        g_string_free(text, TRUE);
    }
}

/* One chooser for the window's life: it keeps its folder from one use to
 * the next. */
void show_open_dialog(window_state *state)
{
    if (state->chooser == nullptr) {
        state->chooser = gtk_file_chooser_native_new("Open", GTK_WINDOW(state->window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                     "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(state->chooser), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(state->chooser), FALSE);
        g_signal_connect(state->chooser, "response", G_CALLBACK(on_open_response), state);
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->chooser));
}

gboolean on_key(GtkWidget *, GdkEventKey *event, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    GdkModifierType modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    guint key = gdk_keyval_to_lower(event->keyval);
    if (modifiers == GDK_CONTROL_MASK) {
        if (key == GDK_KEY_q)
            act(state, action_kind::quit);
        else if (key == GDK_KEY_o)
            show_open_dialog(state);
        else
            return FALSE;
        return TRUE;
    }
    if (modifiers != 0)
        return FALSE;
    switch (key) {
    case GDK_KEY_space:
        act(state, action_kind::toggle);
        return TRUE;
    case GDK_KEY_Left:
        act(state, action_kind::seek_by, -seek_step);
        return TRUE;
    case GDK_KEY_Right:
        act(state, action_kind::seek_by, seek_step);
        return TRUE;
    case GDK_KEY_Up:
    case GDK_KEY_Down: {
        double level = state->view.volume + (key == GDK_KEY_Up ? volume_step : -volume_step);
        act(state, action_kind::volume, 0, CLAMP(level, 0.0, 1.0));
        return TRUE;
    }
    case GDK_KEY_n:
        act(state, action_kind::next);
        return TRUE;
    case GDK_KEY_p:
        act(state, action_kind::previous);
        return TRUE;
    case GDK_KEY_f:
        set_fullscreen(state, !state->fullscreen.load());
        return TRUE;
    case GDK_KEY_Escape:
        if (!state->fullscreen.load())
            return FALSE;
        set_fullscreen(state, false);
        return TRUE;
    case GDK_KEY_m:
        act(state, action_kind::mute);
        return TRUE;
    case GDK_KEY_q:
        act(state, action_kind::quit);
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean on_video_click(GtkWidget *, GdkEventButton *event, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if (event->type != GDK_2BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    set_fullscreen(state, !state->fullscreen.load());
    return TRUE;
}

gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) == 0)
        return FALSE;
    bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state->fullscreen.store(fullscreen);
    gtk_button_set_image(GTK_BUTTON(state->fullscreen_button),
                         gtk_image_new_from_icon_name(fullscreen ? "view-restore-symbolic" : "view-fullscreen-symbolic",
                                                      GTK_ICON_SIZE_BUTTON));
    set_accessible_name(state->fullscreen_button, fullscreen ? "Leave fullscreen" : "Fullscreen");
    act(state, action_kind::fullscreen_changed);
    return FALSE;
}

/* Closing the window ends the run; release takes the window down. */
gboolean on_delete(GtkWidget *, GdkEvent *, gpointer user)
{
    act(static_cast<window_state *>(user), action_kind::quit);
    return TRUE;
}

void on_play_clicked(GtkButton *, gpointer user)
{
    act(static_cast<window_state *>(user), action_kind::toggle);
}

void on_next_clicked(GtkButton *, gpointer user)
{
    act(static_cast<window_state *>(user), action_kind::next);
}

void on_previous_clicked(GtkButton *, gpointer user)
{
    act(static_cast<window_state *>(user), action_kind::previous);
}

void on_open_clicked(GtkButton *, gpointer user)
{
    show_open_dialog(static_cast<window_state *>(user));
}

void on_fullscreen_clicked(GtkButton *, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    set_fullscreen(state, !state->fullscreen.load());
}

void on_list_toggled(GtkToggleButton *button, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    gtk_widget_set_visible(state->list_box, gtk_toggle_button_get_active(button));
}

void on_mute_toggled(GtkToggleButton *, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if (!state->updating)
        act(state, action_kind::mute);
}

void on_seek_changed(GtkRange *range, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if (!state->updating)
        act(state, action_kind::seek_to, static_cast<std::int64_t>(gtk_range_get_value(range) * GST_SECOND));
}

void on_volume_changed(GtkRange *range, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    if (!state->updating)
        act(state, action_kind::volume, 0, gtk_range_get_value(range));
}

void on_row_activated(GtkTreeView *view, GtkTreePath *path, GtkTreeViewColumn *, gpointer user)
{
    auto *state = static_cast<window_state *>(user);
    GtkTreeIter row;
    if (!gtk_tree_model_get_iter(gtk_tree_view_get_model(view), &row, path))
        return;
    gint index = -1;
    gtk_tree_model_get(gtk_tree_view_get_model(view), &row, 2, &index, -1);
    act(state, action_kind::jump, index);
}

GtkWidget *icon_button(const char *icon, const char *name, GCallback clicked, window_state *state, bool toggle = false)
{
    GtkWidget *button = toggle ? gtk_toggle_button_new() : gtk_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON));
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    /* Keys belong to the window, not to whichever button was clicked. */
    gtk_widget_set_can_focus(button, FALSE);
    set_accessible_name(button, name);
    g_signal_connect(button, toggle ? "toggled" : "clicked", clicked, state);
    return button;
}

GtkWidget *empty_page()
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_icon_name(page_icon(), GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
    GtkWidget *heading = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(heading), "<big><b>Nothing to play</b></big>");
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    GtkWidget *hint = gtk_label_new("Drop files or links here, or press Ctrl+O to open a file.");
    gtk_box_pack_start(GTK_BOX(box), hint, FALSE, FALSE, 0);
    return box;
}

void build(window_state *state)
{
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *window = GTK_WINDOW(state->window);
    gtk_window_set_title(window, bare_title);
    gtk_window_set_default_size(window, 800, 500);
    gtk_window_set_icon_name(window, icon_name);

    GtkWidget *outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(state->window), outer);
    state->pane = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_pack_start(GTK_BOX(outer), state->pane, TRUE, TRUE, 0);

    /* The main area: the video, what plays when there is none, or how to
     * open something. */
    GtkWidget *events = gtk_event_box_new();
    g_signal_connect(events, "button-press-event", G_CALLBACK(on_video_click), state);
    state->stack = gtk_stack_new();
    gtk_container_add(GTK_CONTAINER(events), state->stack);
    gtk_paned_pack1(GTK_PANED(state->pane), events, TRUE, FALSE);
    if (state->video != nullptr) {
        gtk_widget_set_hexpand(state->video, TRUE);
        gtk_widget_set_vexpand(state->video, TRUE);
        gtk_stack_add_named(GTK_STACK(state->stack), state->video, "video");
    }
    GtkWidget *audio = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(audio, GTK_ALIGN_CENTER);
    state->cover = gtk_image_new_from_icon_name(page_icon(), GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(state->cover), 128);
    gtk_box_pack_start(GTK_BOX(audio), state->cover, FALSE, FALSE, 0);
    state->audio_title = gtk_label_new(nullptr);
    gtk_label_set_ellipsize(GTK_LABEL(state->audio_title), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(audio), state->audio_title, FALSE, FALSE, 0);
    gtk_stack_add_named(GTK_STACK(state->stack), audio, "audio");
    gtk_stack_add_named(GTK_STACK(state->stack), empty_page(), "empty");

    /* The playlist pane, hidden until asked for. */
    state->list = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
    state->list_view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(state->list));
    g_object_unref(state->list);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(state->list_view), FALSE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(state->list_view),
                                gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0,
                                                                         nullptr));
    GtkCellRenderer *name_cell = gtk_cell_renderer_text_new();
    g_object_set(name_cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn *name_column = gtk_tree_view_column_new_with_attributes("Title", name_cell, "text", 1, nullptr);
    gtk_tree_view_column_set_expand(name_column, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(state->list_view), name_column);
    gtk_tree_view_set_activate_on_single_click(GTK_TREE_VIEW(state->list_view), FALSE);
    gtk_widget_set_can_focus(state->list_view, FALSE);
    g_signal_connect(state->list_view, "row-activated", G_CALLBACK(on_row_activated), state);
    set_accessible_name(state->list_view, "Playlist");
    state->list_box = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(state->list_box, 240, -1);
    gtk_container_add(GTK_CONTAINER(state->list_box), state->list_view);
    gtk_paned_pack2(GTK_PANED(state->pane), state->list_box, FALSE, FALSE);
    gtk_widget_set_no_show_all(state->list_box, TRUE);
    gtk_widget_show(state->list_view);

    /* The control bar. */
    state->controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(state->controls), 4);
    gtk_box_pack_end(GTK_BOX(outer), state->controls, FALSE, FALSE, 0);
    GtkBox *bar = GTK_BOX(state->controls);
    gtk_box_pack_start(bar, icon_button("media-skip-backward-symbolic", "Previous", G_CALLBACK(on_previous_clicked), state),
                       FALSE, FALSE, 0);
    state->play_button = icon_button("media-playback-start-symbolic", "Play", G_CALLBACK(on_play_clicked), state);
    gtk_box_pack_start(bar, state->play_button, FALSE, FALSE, 0);
    gtk_box_pack_start(bar, icon_button("media-skip-forward-symbolic", "Next", G_CALLBACK(on_next_clicked), state),
                       FALSE, FALSE, 0);
    state->elapsed = gtk_label_new("--:--");
    gtk_box_pack_start(bar, state->elapsed, FALSE, FALSE, 4);
    state->seek = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 1.0);
    gtk_scale_set_draw_value(GTK_SCALE(state->seek), FALSE);
    gtk_widget_set_can_focus(state->seek, FALSE);
    set_accessible_name(state->seek, "Position");
    g_signal_connect(state->seek, "value-changed", G_CALLBACK(on_seek_changed), state);
    gtk_box_pack_start(bar, state->seek, TRUE, TRUE, 0);
    state->total = gtk_label_new("--:--");
    gtk_box_pack_start(bar, state->total, FALSE, FALSE, 4);
    state->mute_button = icon_button("audio-volume-high-symbolic", "Mute", G_CALLBACK(on_mute_toggled), state, true);
    gtk_box_pack_start(bar, state->mute_button, FALSE, FALSE, 0);
    state->volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.05);
    gtk_scale_set_draw_value(GTK_SCALE(state->volume), FALSE);
    gtk_widget_set_size_request(state->volume, 100, -1);
    gtk_widget_set_can_focus(state->volume, FALSE);
    set_accessible_name(state->volume, "Volume");
    g_signal_connect(state->volume, "value-changed", G_CALLBACK(on_volume_changed), state);
    gtk_box_pack_start(bar, state->volume, FALSE, FALSE, 0);
    gtk_box_pack_start(bar, icon_button("document-open-symbolic", "Open", G_CALLBACK(on_open_clicked), state),
                       FALSE, FALSE, 0);
    state->list_button = icon_button("view-list-symbolic", "Playlist", G_CALLBACK(on_list_toggled), state, true);
    gtk_box_pack_start(bar, state->list_button, FALSE, FALSE, 0);
    state->fullscreen_button =
        icon_button("view-fullscreen-symbolic", "Fullscreen", G_CALLBACK(on_fullscreen_clicked), state);
    gtk_box_pack_start(bar, state->fullscreen_button, FALSE, FALSE, 0);

    g_signal_connect(state->window, "key-press-event", G_CALLBACK(on_key), state);
    g_signal_connect(state->window, "window-state-event", G_CALLBACK(on_window_state), state);
    g_signal_connect(state->window, "delete-event", G_CALLBACK(on_delete), state);
    gtk_drag_dest_set(state->window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(state->window);
    gtk_drag_dest_add_text_targets(state->window);
    g_signal_connect(state->window, "drag-data-received", G_CALLBACK(on_drop), state);

    gtk_widget_show_all(state->window);
    gtk_stack_set_visible_child_name(GTK_STACK(state->stack), "empty");
}

/* Says why the display cannot be used. */
char *display_failure()
{
    const char *display = g_getenv("DISPLAY");
    const char *wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || display[0] == '\0') && (wayland == nullptr || wayland[0] == '\0'))
        return g_strdup("window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    return g_strdup_printf("window: cannot open the display %s", display != nullptr && display[0] != '\0' ? display : wayland);
}

/* Whether SIGTERM, SIGINT, SIGHUP or SIGQUIT waits for the launcher,
 * which blocks them while the engine starts its interfaces. */
bool termination_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        if (sigismember(&pending, signal) == 1)
            return true;
    return false;
}

/* The display answered: the start's wait is for local work from now on. */
void on_display_opened(GdkDisplayManager *, GdkDisplay *, gpointer data)
{
    auto *state = static_cast<window_state *>(data);
    g_mutex_lock(&state->lock);
    state->answered = true;
    g_cond_signal(&state->started);
    g_mutex_unlock(&state->lock);
}

/* Tells the loop thread how the start went; true when it has stopped
 * waiting, and the thread then owns the state. */
bool finish_start(window_state *state, int result)
{
    g_mutex_lock(&state->lock);
    state->result = result;
    bool abandoned = state->abandoned;
    g_cond_signal(&state->started);
    g_mutex_unlock(&state->lock);
    return abandoned;
}

void free_state(window_state *state)
{
    g_free(state->failure);
    g_mutex_clear(&state->lock);
    g_cond_clear(&state->started);
    object_free(state);
}

void *window_thread(void *data)
{
    auto *state = static_cast<window_state *>(data);
    GMainContext *context = g_main_context_default();
    /* GTK and gtksink's widget belong to the default context, and so to
     * this thread. */
    (void) g_main_context_acquire(context);
    /* zmp set the locale; its guards refuse changes to it. */
    gtk_disable_setlocale();
    /* The display has answered once GDK has opened it; what GTK's start
     * does after that reads local files. */
    gulong opened = g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(on_display_opened), state);
    bool started = gtk_init_check(nullptr, nullptr);
    g_signal_handler_disconnect(gdk_display_manager_get(), opened);
    if (!started) {
        state->failure = display_failure();
        g_main_context_release(context);
        if (finish_start(state, -1))
            free_state(state);
        return nullptr;
    }
    on_display_opened(nullptr, nullptr, state);
    /* The class the desktop matches to org.Zorbatek.ZMP.desktop; GTK's
     * start sets its own from the program name. */
    gdk_set_program_class(application_id);
    gtk_window_set_default_icon_name(icon_name);
    if (!state->no_video) {
        GstElement *sink = gst_element_factory_make("gtksink", "window-video-sink");
        if (sink == nullptr) {
            say("window: GStreamer's GTK video sink is missing (gstreamer1.0-gtk3): videos play in a window of their own");
        } else {
            state->sink = GST_ELEMENT(gst_object_ref_sink(sink));
            g_object_get(sink, "widget", &state->video, nullptr);
        }
    }
    /* The display is open and the sink made: the player may go on. The
     * sink's own calls to this thread wait until the window holds its
     * widget. Building the window can take long (the accessibility bridge
     * asks the session bus for its own), so it is not waited for. */
    if (finish_start(state, 0)) {
        /* Too late: the run went on without the window. */
        if (state->video != nullptr)
            g_object_unref(state->video);
        if (state->sink != nullptr)
            gst_object_unref(state->sink);
        g_main_context_release(context);
        free_state(state);
        return nullptr;
    }
    build(state);
    state->cancellable = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, state->cancellable, on_bus, state);
    state->loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(state->loop);

    /* Release: the player is gone, so is its hold on the sink. */
    g_cancellable_cancel(state->cancellable);
    state->inhibit_wanted = false;
    update_inhibition(state);
    if (state->chooser != nullptr)
        g_object_unref(state->chooser);
    gtk_widget_destroy(state->window);
    state->window = nullptr;
    if (state->video != nullptr)
        g_object_unref(state->video);
    if (state->sink != nullptr)
        gst_object_unref(state->sink);
    while (g_main_context_iteration(context, FALSE))
        continue;
    g_clear_object(&state->bus);
    g_clear_object(&state->cancellable);
    g_main_loop_unref(state->loop);
    g_strfreev(state->names);
    g_free(state->shown_art);
    g_free(state->view.title);
    g_free(state->view.art);
    g_main_context_release(context);
    return nullptr;
}

gboolean quit_window(gpointer data)
{
    g_main_loop_quit(static_cast<window_state *>(data)->loop);
    return G_SOURCE_REMOVE;
}

gboolean present_window(gpointer data)
{
    auto *state = static_cast<window_state *>(data);
    if (state->window != nullptr)
        gtk_window_present(GTK_WINDOW(state->window));
    return G_SOURCE_REMOVE;
}

gboolean enter_fullscreen(gpointer data)
{
    auto *state = static_cast<window_state *>(data);
    if (state->window != nullptr)
        set_fullscreen(state, true);
    return G_SOURCE_REMOVE;
}

gboolean leave_fullscreen(gpointer data)
{
    auto *state = static_cast<window_state *>(data);
    if (state->window != nullptr)
        set_fullscreen(state, false);
    return G_SOURCE_REMOVE;
}

} // namespace

window_state *window_open(libzmp_t *instance, bool quiet)
{
    static std::atomic<bool> tried{false};
    const char *display = g_getenv("DISPLAY");
    const char *wayland = g_getenv("WAYLAND_DISPLAY");
    bool no_display = (display == nullptr || display[0] == '\0') && (wayland == nullptr || wayland[0] == '\0');
    if (quiet && no_display)
        return nullptr;
    /* GTK starts once in a process. */
    if (tried.exchange(true)) {
        say("window: the window has already been started");
        return nullptr;
    }

    auto *state = object_new<window_state>();
    state->instance = instance;
    state->no_video = instance->options.video_null;
    state->result = 1;
    state->sent_count = -1;
    state->view.current = -1;
    g_mutex_init(&state->lock);
    g_cond_init(&state->started);
    int failure = pthread_create(&state->thread, nullptr, window_thread, state);
    if (failure != 0) {
        say("window: cannot start its thread: %s", error_text(failure));
        free_state(state);
        return nullptr;
    }
    (void) pthread_setname_np(state->thread, "window");
    gint64 deadline = g_get_monotonic_time() + answer_bound();
    bool answered = false;
    bool ending = false;
    g_mutex_lock(&state->lock);
    while (state->result == 1) {
        if (state->answered && !answered) {
            answered = true;
            deadline = g_get_monotonic_time() + setup_bound;
        }
        /* The launcher takes termination signals only once this call has
         * returned: one that came meanwhile ends the wait. */
        if (termination_pending()) {
            ending = true;
            break;
        }
        gint64 now = g_get_monotonic_time();
        if (now >= deadline && state->answered == answered)
            break;
        (void) g_cond_wait_until(&state->started, &state->lock, MIN(deadline, now + signal_look_interval));
    }
    int result = state->result;
    if (result == 1)
        state->abandoned = true;
    g_mutex_unlock(&state->lock);

    if (result == 1) {
        /* The thread cannot be woken inside the display's connection; it
         * cleans up alone once that returns. */
        /* A run that is ending has nothing to say about it. */
        if (!ending && answered)
            say("window: GTK and the video sink took longer than %d s to start; the window is not available",
                static_cast<int>(setup_bound / G_TIME_SPAN_SECOND));
        else if (!ending)
            say("window: the display %s did not answer within %d s; the window is not available",
                display != nullptr && display[0] != '\0' ? display : wayland,
                static_cast<int>(answer_bound() / G_TIME_SPAN_SECOND));
        (void) pthread_detach(state->thread);
        return nullptr;
    }
    if (result != 0) {
        say("%s", state->failure);
        (void) pthread_join(state->thread, nullptr);
        free_state(state);
        return nullptr;
    }
    return state;
}

void window_attach(libzmp_t *instance, window_state *state)
{
    instance->window = state;
    if (state->sink != nullptr)
        player_set_video_sink(instance, state->sink);
    follow_status(instance);
    send_view(instance, true);
}

void window_detach(libzmp_t *instance)
{
    window_state *state = instance->window;
    if (state == nullptr || state->detached)
        return;
    state->detached = true;
    state->closing.store(true);
    follow_status(instance);
}

void window_stop(libzmp_t *instance)
{
    window_state *state = instance->window;
    if (state == nullptr)
        return;
    window_detach(instance);
    post(nullptr, quit_window, state, nullptr);
    (void) pthread_join(state->thread, nullptr);
    instance->window = nullptr;
    free_state(state);
}

void window_notify(libzmp_t *instance, unsigned changes)
{
    window_state *state = instance->window;
    if (state == nullptr || state->detached)
        return;
    follow_status(instance);
    send_view(instance, (changes & changed_track) != 0);
}

void window_seeked(libzmp_t *instance)
{
    window_state *state = instance->window;
    if (state == nullptr || state->detached)
        return;
    gint64 position = send_view(instance, false);
    if (state->tick != nullptr)
        schedule_tick(instance, position);
}

bool window_shown(const libzmp_t *instance)
{
    return instance->window != nullptr && !instance->window->closing.load();
}

bool window_fullscreen(const libzmp_t *instance)
{
    return window_shown(instance) && instance->window->fullscreen.load();
}

void window_set_fullscreen(libzmp_t *instance, bool fullscreen)
{
    if (window_shown(instance))
        post(nullptr, fullscreen ? enter_fullscreen : leave_fullscreen, instance->window, nullptr);
}

void window_raise(libzmp_t *instance)
{
    if (window_shown(instance))
        post(nullptr, present_window, instance->window, nullptr);
}
