/* The GStreamer engine's internal interface: the instance and what its
 * source files share. Every control of playback runs on the engine's own
 * main-loop thread; the other threads (the caller's, GStreamer's streaming
 * threads) only hand work to that loop. */
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <pthread.h>

#include <cstdint>
#include <new>
#include <string_view>

#include "morvane.h"

/* ---- Small helpers ------------------------------------------------------ */

/* Parts of a text, clamped to its end. std::string_view::substr would do,
 * but its out-of-range exception is the C++ library's, and the engine
 * does not otherwise need that library loaded. */
constexpr std::string_view text_from(std::string_view text, std::size_t from)
{
    return from < text.size() ? std::string_view(text.data() + from, text.size() - from) : std::string_view();
}
constexpr std::string_view text_part(std::string_view text, std::size_t from, std::size_t count)
{
    std::string_view rest = text_from(text, from);
    return count < rest.size() ? std::string_view(rest.data(), count) : rest;
}

constexpr bool starts_with(std::string_view text, std::string_view prefix)
{
    return text_part(text, 0, prefix.size()) == prefix;
}

/* A new object of T, value-initialised, on GLib's heap (for the same
 * reason: no global operator new); freed with object_free. */
template <typename T> T *object_new()
{
    return new (g_malloc0(sizeof(T))) T{};
}
template <typename T> void object_free(T *object)
{
    if (object == nullptr)
        return;
    object->~T();
    g_free(object);
}

/* ---- Options ----------------------------------------------------------- */

enum class default_intf_mode { automatic, console, window, silent };

struct engine_options {
    bool help = false;
    bool version = false;
    bool version_before_help = false;
    default_intf_mode default_intf = default_intf_mode::automatic;
    bool play_and_exit = false;
    bool audio_null = false;
    bool video_null = false;
    const char *audio_sink = nullptr; /* a bin description, as gst-launch-1.0 takes */
    const char *call_log = nullptr;
    bool loop = false;      /* the playlist, again and again */
    bool repeat = false;    /* the item, again and again */
    bool random = false;    /* every item once per pass, in random order */
    bool keep_open = false; /* on a terminal or silent: wait at the end of the playlist */
    int volume = -1;        /* percent, 0..150; -1: as it is */
    std::int64_t start = -1; /* nanoseconds into the first item; -1: its start */
};

/* Reads the list into options and the playlist texts (items must have room
 * for count entries; they point into list). Says why on stderr and returns
 * false when the list is not acceptable. */
bool parse_options(int count, const char *const *list, engine_options &options,
                   const char **items, int &item_count);
void print_usage();
/* zmp's version, the engine's and GStreamer's, one a line. */
void print_version();
/* The terminal's keys, as --help lists them: "keys:" then one a line. */
const char *keys_text();

/* ---- The instance ------------------------------------------------------ */

enum class play_status { stopped, playing, paused };

/* An item planned to follow the one playbin has. */
struct plan_entry {
    int index;
    bool checked;  /* its check has come back */
    bool gapless;  /* and found it may follow without a gap */
    bool marked;   /* chosen in random order: counted as played in this pass */
    GstClockTime duration; /* found by the check, GST_CLOCK_TIME_NONE: unknown */
};

struct playlist_item {
    char *text;          /* owned: as given or as found, for messages */
    char *uri;           /* owned; null when the text cannot be made into one */
    char *name;          /* owned: the name people read, valid UTF-8 */
    char *list_title;    /* owned: the title a playlist file gave it, or null */
    bool local;          /* a file of this machine (checked before playing) */
    bool standard_input; /* "-": what zmp's standard input brings */
    bool failed;         /* cannot be played: reported once, skipped from then on */
    bool art_saving;     /* its cover art is being written out */
    bool announced;      /* its tags were shown on the terminal */
    bool played;         /* in this pass of the random order */
    /* What its tags say (owned, valid UTF-8; null or 0 when not known). */
    char *title;
    char **artists;
    char *album;
    unsigned track;
    char *art; /* a file with its cover art */
};

struct mpris_state;
struct music_buffering;
struct terminal_state;
struct global_keys_state;
struct window_state;

struct libzmp_instance {
    engine_options options;
    /* The playlist grows on the loop thread as the collection finds
     * items; a streaming thread reads it under item_lock. */
    playlist_item *items;
    int item_count;
    int item_capacity;
    bool collecting;          /* more items may still come */
    GCancellable *collect_cancel;
    struct collection_gate *collect_gate; /* the worker's rest until the first item plays */
    int pending_start;        /* the item to start once it has come, -1: none */
    int argument_count;       /* the items named, before reading folders and playlists */
    /* At the end of the playlist the run goes on (--keep-open, the
     * window); otherwise it ends there. */
    bool keeps_open;

    /* Ending the run: release sets releasing under exit_lock, after which
     * nobody calls the handler. */
    pthread_mutex_t exit_lock;
    bool releasing;
    libzmp_exit_handler_t exit_handler;
    void *exit_opaque;

    char *app_name;   /* for MPRIS Identity; null: the default */
    char *desktop_id; /* for MPRIS DesktopEntry */
    char *user_agent;

    GMainContext *context;
    GMainLoop *loop;
    bool loop_started;
    pthread_t loop_thread;
    /* Release waits for the loop thread to shut down, on a monotonic
     * clock and for a while only. */
    pthread_mutex_t release_lock;
    pthread_cond_t shut_down_signal;
    bool shut_down_done;

    GstElement *playbin;
    music_buffering *buffering; /* null unless the output is a sound server */
    GSource *bus_watch;
    gulong about_to_finish_handler;
    gulong source_setup_handler;

    /* uri_index, stream_order, queue_declined, plan and seeking are shared with
     * the streaming thread that runs about-to-finish; everything else below
     * is the loop thread's. */
    GMutex item_lock;
    int uri_index;     /* the item whose URI playbin has, -1: none */
    GArray *stream_order; /* plan_entry: the items handed to playbin whose start is still to come */
    bool queue_declined; /* the next item waits for the end of this one */
    /* plan_entry: the items chosen to follow uri_index, in order, each
     * checked in advance; about-to-finish hands the first to playbin when
     * its check found that it may follow without a gap. */
    GArray *plan;
    bool plan_checking; /* the check of the plan's last entry is under way */
    bool seeking;       /* a seek is in flight: about-to-finish hands nothing over */
    bool loop_playlist;
    bool repeat_item;
    bool shuffle;
    int current;       /* the item playing (announced), -1: none */
    bool current_started; /* its stream has started: what follows it is looked at */
    play_status status;
    bool ended;        /* past the last item */
    bool play_started; /* libzmp_playlist_play was called */
    /* Items are checked on worker threads; a result whose serial is no
     * longer the instance's is dropped. */
    unsigned start_serial; /* the item being started */
    unsigned ahead_serial; /* the item after the one playing */
    int direction;         /* +1, or -1 when stepping back over what cannot be played */
    int item_fd;           /* handed to playbin as fd://N for a pipe or device, -1 */
    bool held_for_seek;    /* the item started paused for a seek, and plays once it is sent */
    bool restarted_for_seek; /* and its start is not announced again */
    bool closing;          /* release has begun: check results are only freed */
    /* PAUSED or PLAYING asked for while the pipeline was changing state,
     * set once it has settled (VOID_PENDING: none). */
    GstState wanted_state;
    /* Seeks never wait for the pipeline: one sent is in flight until the
     * pipeline has prerolled at its target (-1: none); those that arrive
     * meanwhile, or before the position is known, are merged into one
     * waiting seek (an offset while no position is known), sent then. */
    std::int64_t seek_in_flight;
    bool seek_waiting;
    bool seek_waiting_relative;
    std::int64_t seek_waiting_value;
    bool seek_waiting_quiet; /* where to go back to for a new speed: no Seeked */
    int seek_refusals; /* a seek the pipeline refused, tried again */
    /* Looks again now and then while a seek waits: the message that ends
     * a state change may come before the pipeline says it has settled. */
    GSource *seek_retry;
    /* Playback speed (1: normal); a new item, or the item playing when it
     * changes, waits for a seek that carries it. */
    double rate;
    bool rate_waiting;
    double rate_for_queue; /* rate, for about-to-finish (under item_lock) */
    /* What GStreamer last found missing, and for which item (-1: none). */
    char *missing_text;
    int missing_item;

    mpris_state *mpris;
    terminal_state *terminal;
    global_keys_state *global_keys;
    window_state *window;
};

/* Calls the exit handler (logging "event exit-requested" first) unless
 * there is none or release has begun; restores the terminal first. Any
 * thread. */
void request_exit(libzmp_t *instance);

/* The application's name and desktop entry id, as set by the launcher. */
const char *engine_identity(const libzmp_t *instance);
const char *engine_desktop_id(const libzmp_t *instance);

/* Runs function(data) later on the thread that runs context, in a source
 * of its own; destroy(data) when the source goes, run or not (with the
 * context, if that ends first). Unlike g_main_context_invoke, never runs
 * it at once on the caller's thread. Any thread. */
void post(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy);

/* Runs function(data) on the loop thread and waits for it to finish. */
void run_on_loop(libzmp_t *instance, void (*function)(libzmp_t *, void *), void *data);

/* ---- Playback (loop thread) -------------------------------------------- */

bool player_create(libzmp_t *instance);
void player_destroy(libzmp_t *instance);
/* Frees the results of item checks that ended before release; checks still
 * blocked are left to end on their own. Caller's thread, after the loop's
 * end. */
void player_drop_checks(libzmp_t *instance);
/* Playback begins: at item, or in random order at a random one. */
void player_begin(libzmp_t *instance, int item);
/* Starts the playlist at item (clamped), skipping what cannot be played. */
void player_start(libzmp_t *instance, int item);
void player_next(libzmp_t *instance);
void player_previous(libzmp_t *instance);
void player_toggle_pause(libzmp_t *instance);
void player_play(libzmp_t *instance);
void player_pause(libzmp_t *instance);
void player_stop(libzmp_t *instance);
/* Positions and durations in nanoseconds; -1 when unknown. */
std::int64_t player_position(libzmp_t *instance);
std::int64_t player_duration(libzmp_t *instance);
bool player_seek_to(libzmp_t *instance, std::int64_t position);
bool player_seek_by(libzmp_t *instance, std::int64_t offset);
/* Items from first on have come; starts what waited for them. */
void player_items_added(libzmp_t *instance, int first);
/* Appends uri to the playlist and plays it. */
void player_open_uri(libzmp_t *instance, const char *uri);
double player_volume(libzmp_t *instance);
/* Plays video into sink (the window's) from the next item on; not with
 * --vout=null. Takes a reference of its own. */
void player_set_video_sink(libzmp_t *instance, GstElement *sink);
void player_set_volume(libzmp_t *instance, double volume);
bool player_muted(libzmp_t *instance);
void player_set_muted(libzmp_t *instance, bool muted);
/* The playlist again at its end, or the item again at its end. */
void player_set_loop(libzmp_t *instance, bool playlist, bool item);
/* Every item once per pass, in random order. */
void player_set_shuffle(libzmp_t *instance, bool shuffle);
bool player_can_go_next(libzmp_t *instance);
constexpr double player_minimum_rate = 0.5;
constexpr double player_maximum_rate = 2.0;
/* Speed, held to the range, the pitch kept. */
void player_set_rate(libzmp_t *instance, double rate);

/* What changed, for the interfaces that show it. */
constexpr unsigned changed_status = 1u << 0;
constexpr unsigned changed_track = 1u << 1;
constexpr unsigned changed_volume = 1u << 2;
constexpr unsigned changed_duration = 1u << 3;
constexpr unsigned changed_window = 1u << 4; /* shown, fullscreen */
constexpr unsigned changed_tags = 1u << 5;     /* of the item playing */
constexpr unsigned changed_playlist = 1u << 6; /* items came */
constexpr unsigned changed_order = 1u << 7;    /* loop, repeat, random */
constexpr unsigned changed_rate = 1u << 8;
void interfaces_notify(libzmp_t *instance, unsigned changes);
void interfaces_seeked(libzmp_t *instance, std::int64_t position);

/* ---- Interfaces -------------------------------------------------------- */

/* What a module's start returns. A module that needs the session bus or
 * the X display fails at once only for what can be known without waiting
 * (no address, nothing listening there); otherwise it is connecting: a
 * worker connects, the loop takes the result, and when the peer has not
 * answered within intf_answer_seconds the module is given up with one
 * line. Such a module logs "event intf-started" or "event
 * intf-unavailable" itself. */
constexpr int intf_failed = -1;   /* said why in one line */
constexpr int intf_started = 0;
constexpr int intf_connecting = 1;
constexpr unsigned intf_answer_seconds = 5;
/* "event <name> "<module>"" in the call log. */
void log_intf_event(const char *name, const char *module);

int terminal_start_hotkeys(libzmp_t *instance);
int terminal_start_console(libzmp_t *instance);
/* Puts the terminal back as it was; idempotent, any thread. */
void terminal_restore(libzmp_t *instance);
void terminal_stop(libzmp_t *instance); /* loop thread */
void terminal_notify(libzmp_t *instance, unsigned changes);
void terminal_seeked(libzmp_t *instance);

int global_keys_start(libzmp_t *instance);
void global_keys_stop(libzmp_t *instance); /* loop thread */

int mpris_start(libzmp_t *instance);
void mpris_stop(libzmp_t *instance); /* loop thread */
void mpris_notify(libzmp_t *instance, unsigned changes);
void mpris_seeked(libzmp_t *instance, std::int64_t position);

/* ---- What the system lacks or offers ----------------------------------- */

/* The line for a plug-in that GStreamer found missing, from its installer
 * detail ("gstreamer|1.0|APP|DESCRIPTION|decoder-CAPS", element-NAME,
 * encoder-CAPS, urisource-SCHEME, urisink-SCHEME): what is missing and
 * the Debian package that provides it, such as "no decoder for MPEG-4
 * AAC audio; install gstreamer1.0-libav". Never null; g_free it. After
 * gst_init. */
char *missing_plugin_text(const char *installer_detail);

/* A new audio sink for playbin's "audio-sink", chosen from what the
 * environment and /dev/snd show rather than by opening every sound
 * system: pulsesink where a sound server is, alsasink where only a
 * playback device is, and a real-time fakesink (said in one line) where
 * neither is; null to keep playbin's own choice. After gst_init. */
GstElement *choose_audio_sink();

/* On a sound server, music is given a deeper buffer, written to the
 * server and decoded in larger pieces, so that the process wakes far less
 * often per second; an item with video (or a picture) keeps the sink's
 * own sizes, as lip sync wants. Pause corks the server's stream and a
 * flushing seek empties it, so that controls do not wait for the buffer.
 * Attached once to sink (pulsesink, playbin's "audio-sink") before
 * playback; the decision is taken per item as its sound reaches the sink,
 * on a streaming thread. Logs "event audio-buffering music" or "event
 * audio-buffering default" then. */
void music_buffering_attach(libzmp_t *instance, GstElement *sink);
/* A new item starts: what was known of the last one is forgotten. Loop
 * thread, the pipeline stopped. */
void music_buffering_reset(libzmp_t *instance);
/* After the pipeline reached NULL. */
void music_buffering_detach(libzmp_t *instance);

/* ---- Output ------------------------------------------------------------ */

/* "morvane: <message>\n" on stderr in one write. */
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
/* Text on stdout in one write. */
__attribute__((format(printf, 1, 2))) void print_out(const char *format, ...);
/* The text for an errno value without strerror, which zmp refuses. */
const char *error_text(int error);
/* Appends text C-quoted ("..." with \\ \" \n \t \xHH escapes), or NULL. */
void append_quoted(GString *line, const char *text);

/* What the status line shows while it stands unfinished on standard
 * error's terminal (null: none): a message then clears it, and draws it
 * again under itself. */
void set_status_line(const char *text);

/* The call log: MORVANE_CALL_LOG from the first engine call on, or
 * --call-log from libzmp_new on. */
void call_log_init();
bool call_log_open(const char *path);
bool call_log_enabled();
/* Writes line plus a newline to the log in one write. */
void log_line(GString *line);
__attribute__((format(printf, 1, 2))) void log_format(const char *format, ...);
/* "event <name> <index> "<text>"" */
void log_item_event(const char *name, int index, const char *text);
