/* libmorvane.so.5 on GStreamer: the nine exported operations, the
 * instance's life, and the engine's main-loop thread. */
#include <errno.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine.h"
#include "collection/collection.h"
#include "window/window.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

constexpr char default_identity[] = "ZMP media player";
constexpr char default_desktop_id[] = "org.Zorbatek.ZMP";

void log_call(const char *name, int count, const char *const *texts)
{
    if (!call_log_enabled())
        return;
    GString *line = g_string_new(name);
    if (count >= 0)
        g_string_append_printf(line, " %d", count);
    for (int i = 0; texts != nullptr && i < count; ++i) {
        g_string_append_c(line, ' ');
        append_quoted(line, texts[i]);
    }
    log_line(line);
    g_string_free(line, TRUE);
}

void log_texts(const char *name, std::initializer_list<const char *> texts)
{
    if (!call_log_enabled())
        return;
    GString *line = g_string_new(name);
    for (const char *text : texts) {
        g_string_append_c(line, ' ');
        append_quoted(line, text);
    }
    log_line(line);
    g_string_free(line, TRUE);
}

bool is_informational(const libzmp_t *instance)
{
    return instance->options.help || instance->options.version;
}

/* One malloc arena for the whole process, chosen before GStreamer starts
 * any thread. glibc gives threads arenas of their own, up to eight per
 * core; GStreamer's streaming threads, the item checks' workers and GDBus's
 * worker come and go, each leaving free chunks in whichever arena it had,
 * which the others do not reuse. The heap in use stays flat over a long
 * run (heaptrack: about 2-3 MB, none of it growing with items or calls),
 * yet with 16 arenas the resident set grew by 1.7 MB over 15 s of looping
 * 1 s items, against 0.3 MB with one (BENCHMARKS.md, "Memory over long
 * runs"). The cost is a lock that threads may meet: playback allocates
 * some 5,000 blocks a second (heaptrack), mostly served from each
 * thread's own cache without it, and zmp's CPU time over the same runs
 * was the same. A user's own setting (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
 * GLIBC_TUNABLES) is left as it is. */
void use_one_arena()
{
    if (getenv("MALLOC_ARENA_MAX") != nullptr)
        return;
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)
        return;
    /* Refused only for an unknown parameter: the arenas then stay as glibc
     * sets them, which costs memory, not correctness. */
    (void) mallopt(M_ARENA_MAX, 1);
}

void *run_loop(void *argument)
{
    auto *instance = static_cast<libzmp_t *>(argument);
    /* GDBus and other GLib users started from here deliver to this loop. */
    g_main_context_push_thread_default(instance->context);
    g_main_loop_run(instance->loop);
    g_main_context_pop_thread_default(instance->context);
    return nullptr;
}

void free_instance(libzmp_t *instance)
{
    for (int i = 0; i < instance->item_count; ++i)
        item_clear(instance->items[i]);
    g_free(instance->items);
    g_free(instance->app_name);
    g_free(instance->desktop_id);
    g_free(instance->user_agent);
    if (instance->loop != nullptr)
        g_main_loop_unref(instance->loop);
    if (instance->context != nullptr)
        g_main_context_unref(instance->context);
    g_mutex_clear(&instance->item_lock);
    (void) pthread_mutex_destroy(&instance->exit_lock);
    (void) pthread_cond_destroy(&instance->shut_down_signal);
    (void) pthread_mutex_destroy(&instance->release_lock);
    object_free(instance);
}

/* The caller holds lock from before the hand-over until it waits, and the
 * loop thread holds it while it runs the call: pthread locks rather than
 * GLib's, so that ThreadSanitizer sees the hand-over both ways. */
struct loop_call {
    libzmp_t *instance;
    void (*function)(libzmp_t *, void *);
    void *data;
    pthread_mutex_t lock;
    pthread_cond_t done_signal;
    bool done;
};

gboolean run_loop_call(gpointer data)
{
    auto *call = static_cast<loop_call *>(data);
    (void) pthread_mutex_lock(&call->lock);
    call->function(call->instance, call->data);
    call->done = true;
    (void) pthread_cond_signal(&call->done_signal);
    (void) pthread_mutex_unlock(&call->lock);
    return G_SOURCE_REMOVE;
}

struct intf_call {
    const char *name;
    int result;
    window_state *window; /* the default interface's window, opened */
};

int start_module(libzmp_t *instance, const char *name)
{
    if (std::strcmp(name, "none") == 0)
        return intf_started;
    if (std::strcmp(name, "hotkeys") == 0)
        return terminal_start_hotkeys(instance);
    if (std::strcmp(name, "globalhotkeys") == 0)
        return global_keys_start(instance);
    if (std::strcmp(name, "dbus") == 0)
        return mpris_start(instance);
    say("unknown interface module '%s'", name);
    return intf_failed;
}

void start_modules(libzmp_t *instance, void *data)
{
    auto *call = static_cast<intf_call *>(data);
    gchar **names = g_strsplit(call->name, ",", -1);
    call->result = -1;
    for (gchar **name = names; *name != nullptr && call->result != 0; ++name) {
        if ((*name)[0] == '\0')
            continue;
        int status = start_module(instance, *name);
        if (status == intf_failed)
            continue;
        /* A module still connecting has its place: the list's later
         * modules are fallbacks for what fails at once only. */
        call->result = 0;
        log_intf_event(status == intf_started ? "intf-started" : "intf-connecting", *name);
    }
    if (call->result != 0)
        log_texts("event intf-failed", {call->name});
    g_strfreev(names);
}

/* Where the default interface is the window, or may be: auto without a
 * terminal. */
bool wants_window(const libzmp_t *instance)
{
    default_intf_mode mode = instance->options.default_intf;
    return mode == default_intf_mode::window || (mode == default_intf_mode::automatic && isatty(0) != 1);
}

void start_default(libzmp_t *instance, void *data)
{
    auto *call = static_cast<intf_call *>(data);
    default_intf_mode mode = instance->options.default_intf;
    if (call->window != nullptr) {
        window_attach(instance, call->window);
        /* The window stays when the playlist is done. */
        instance->keeps_open = true;
        call->result = 0;
        log_format("event intf-started default-window");
        return;
    }
    if (mode == default_intf_mode::window) {
        call->result = -1;
        log_format("event intf-failed default-window");
        return;
    }
    /* A desktop launch has no terminal, nor a display here: silent. */
    if (mode == default_intf_mode::automatic)
        mode = isatty(0) == 1 ? default_intf_mode::console : default_intf_mode::silent;
    if (mode == default_intf_mode::silent) {
        call->result = 0;
        log_format("event intf-started default-silent");
        return;
    }
    /* On a terminal, nothing to play is said, not waited on. */
    if (instance->argument_count == 0) {
        say("nothing to play: name files, folders, playlists or URLs (zmp FILE...), or see zmp --help");
        call->result = -1;
        log_format("event intf-failed default-console");
        return;
    }
    call->result = terminal_start_console(instance);
    if (call->result == 0)
        log_format("event intf-started default-console");
    else
        log_format("event intf-failed default-console");
}

void start_playback(libzmp_t *instance, void *data)
{
    player_begin(instance, *static_cast<int *>(data));
    /* Sent once the first item has prerolled. */
    if (instance->options.start > 0)
        (void) player_seek_to(instance, instance->options.start);
}

void shut_down(libzmp_t *instance)
{
    collection_stop(instance);
    terminal_stop(instance);
    global_keys_stop(instance);
    mpris_stop(instance);
    window_detach(instance);
    player_destroy(instance);
    /* After the player: the window's thread drives the video sink's
     * widget until the pipeline has stopped. */
    window_stop(instance);
    g_main_loop_quit(instance->loop);
}

/* How long release waits for the loop thread to shut down. playbin 1.22
 * can deadlock when it is stopped just as it moves from one short item to
 * the next; the run ends all the same. Ten times as long under valgrind,
 * where stopping a pipeline takes seconds. */
constexpr int release_bound_seconds = 5;

int release_bound()
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND)
        return 10 * release_bound_seconds;
#endif
    return release_bound_seconds;
}

gboolean run_shut_down(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    shut_down(instance);
    (void) pthread_mutex_lock(&instance->release_lock);
    instance->shut_down_done = true;
    (void) pthread_cond_signal(&instance->shut_down_signal);
    (void) pthread_mutex_unlock(&instance->release_lock);
    return G_SOURCE_REMOVE;
}

/* Whether the loop thread has shut down within the bound. */
bool shut_down_loop(libzmp_t *instance)
{
    timespec deadline{};
    (void) clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += release_bound();
    g_main_context_invoke(instance->context, run_shut_down, instance);
    (void) pthread_mutex_lock(&instance->release_lock);
    int failure = 0;
    while (!instance->shut_down_done && failure != ETIMEDOUT)
        failure = pthread_cond_timedwait(&instance->shut_down_signal, &instance->release_lock, &deadline);
    bool done = instance->shut_down_done;
    (void) pthread_mutex_unlock(&instance->release_lock);
    return done;
}

} // namespace

void post(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy)
{
    GSource *source = g_idle_source_new();
    g_source_set_callback(source, function, data, destroy);
    (void) g_source_attach(source, context);
    g_source_unref(source);
}

void run_on_loop(libzmp_t *instance, void (*function)(libzmp_t *, void *), void *data)
{
    if (!instance->loop_started || g_main_context_is_owner(instance->context)) {
        function(instance, data);
        return;
    }
    loop_call call{instance, function, data, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false};
    (void) pthread_mutex_lock(&call.lock);
    g_main_context_invoke(instance->context, run_loop_call, &call);
    while (!call.done)
        (void) pthread_cond_wait(&call.done_signal, &call.lock);
    (void) pthread_mutex_unlock(&call.lock);
    (void) pthread_cond_destroy(&call.done_signal);
    (void) pthread_mutex_destroy(&call.lock);
}

void request_exit(libzmp_t *instance)
{
    (void) pthread_mutex_lock(&instance->exit_lock);
    if (!instance->releasing && instance->exit_handler != nullptr) {
        log_format("event exit-requested");
        terminal_restore(instance);
        instance->exit_handler(instance->exit_opaque);
    }
    (void) pthread_mutex_unlock(&instance->exit_lock);
}

EXPORTED const char *libzmp_get_version(void)
{
    call_log_init();
    log_call("libzmp_get_version", -1, nullptr);
    return MORVANE_GST_VERSION;
}

EXPORTED const char *libzmp_get_changeset(void)
{
    call_log_init();
    log_call("libzmp_get_changeset", -1, nullptr);
    return MORVANE_GST_CHANGESET;
}

EXPORTED libzmp_t *libzmp_new(int argc, const char *const *argv)
{
    call_log_init();
    log_call("libzmp_new", argc, argv);
    if (argc < 0 || argv == nullptr)
        return nullptr;

    engine_options options;
    const char **texts = static_cast<const char **>(g_malloc0_n(static_cast<gsize>(argc) + 1, sizeof *texts));
    int item_count = 0;
    if (!parse_options(argc, argv, options, texts, item_count)) {
        g_free(texts);
        return nullptr;
    }
    if (options.call_log != nullptr)
        (void) call_log_open(options.call_log);

    auto *instance = object_new<libzmp_instance>();
    instance->options = options;
    (void) pthread_mutex_init(&instance->exit_lock, nullptr);
    (void) pthread_mutex_init(&instance->release_lock, nullptr);
    pthread_condattr_t monotonic;
    (void) pthread_condattr_init(&monotonic);
    (void) pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    (void) pthread_cond_init(&instance->shut_down_signal, &monotonic);
    (void) pthread_condattr_destroy(&monotonic);
    g_mutex_init(&instance->item_lock);
    instance->uri_index = -1;
    instance->current = -1;
    instance->pending_start = -1;
    instance->seek_in_flight = -1;
    instance->wanted_state = GST_STATE_VOID_PENDING;
    instance->status = play_status::stopped;

    if (is_informational(instance)) {
        g_free(texts);
        if (options.version_before_help)
            print_version();
        if (options.help)
            print_usage();
        if (options.version && !options.version_before_help)
            print_version();
        return instance;
    }

    use_one_arena();
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        say("cannot start GStreamer: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        g_free(texts);
        free_instance(instance);
        return nullptr;
    }

    instance->context = g_main_context_new();
    instance->loop = g_main_loop_new(instance->context, FALSE);
    if (!player_create(instance)) {
        g_free(texts);
        free_instance(instance);
        return nullptr;
    }
    /* Reading folders and playlists begins while the interfaces start. */
    instance->argument_count = item_count;
    instance->keeps_open = options.keep_open;
    collection_start(instance, texts, item_count);
    g_free(texts);
    int failure = pthread_create(&instance->loop_thread, nullptr, run_loop, instance);
    if (failure != 0) {
        say("cannot start the engine's thread: %s", error_text(failure));
        collection_stop(instance);
        player_destroy(instance);
        free_instance(instance);
        return nullptr;
    }
    instance->loop_started = true;
    return instance;
}

EXPORTED void libzmp_set_exit_handler(libzmp_t *instance, libzmp_exit_handler_t handler, void *opaque)
{
    if (call_log_enabled())
        log_format("libzmp_set_exit_handler %p %p", reinterpret_cast<void *>(handler), opaque);
    if (instance == nullptr)
        return;
    (void) pthread_mutex_lock(&instance->exit_lock);
    instance->exit_handler = handler;
    instance->exit_opaque = opaque;
    (void) pthread_mutex_unlock(&instance->exit_lock);
    /* --help and --version end the run as soon as it can be ended. */
    if (is_informational(instance))
        request_exit(instance);
}

EXPORTED void libzmp_set_app_id(libzmp_t *instance, const char *id, const char *version, const char *icon)
{
    log_texts("libzmp_set_app_id", {id, version, icon});
    if (instance == nullptr || id == nullptr)
        return;
    g_free(instance->desktop_id);
    instance->desktop_id = g_strdup(id);
    g_set_prgname(id);
}

EXPORTED void libzmp_set_user_agent(libzmp_t *instance, const char *name, const char *http_user_agent)
{
    log_texts("libzmp_set_user_agent", {name, http_user_agent});
    if (instance == nullptr)
        return;
    if (name != nullptr) {
        /* GLib warns when the application name is set twice. */
        static gsize application_name_set = 0;
        if (g_once_init_enter(&application_name_set)) {
            g_set_application_name(name);
            g_once_init_leave(&application_name_set, 1);
        }
        g_free(instance->app_name);
        instance->app_name = g_strdup(name);
    }
    g_free(instance->user_agent);
    instance->user_agent = g_strdup(http_user_agent);
}

EXPORTED int libzmp_add_intf(libzmp_t *instance, const char *name)
{
    log_texts("libzmp_add_intf", {name});
    if (instance == nullptr)
        return -1;
    if (is_informational(instance))
        return 0;
    intf_call call{name, -1, nullptr};
    /* The display is opened here, on the caller's thread: a display that
     * does not answer holds up neither the loop nor what it serves. */
    if (name == nullptr && wants_window(instance))
        call.window = window_open(instance, instance->options.default_intf == default_intf_mode::automatic);
    run_on_loop(instance, name != nullptr ? start_modules : start_default, &call);
    return call.result;
}

EXPORTED void libzmp_playlist_play(libzmp_t *instance, int item, int option_count, const char *const *options)
{
    if (call_log_enabled()) {
        GString *line = g_string_new(nullptr);
        g_string_append_printf(line, "libzmp_playlist_play %d %d", item, option_count);
        if (options == nullptr)
            g_string_append(line, " NULL");
        for (int i = 0; options != nullptr && i < option_count; ++i) {
            g_string_append_c(line, ' ');
            append_quoted(line, options[i]);
        }
        log_line(line);
        g_string_free(line, TRUE);
    }
    if (instance == nullptr || is_informational(instance))
        return;
    int first = item < 0 ? 0 : item;
    run_on_loop(instance, start_playback, &first);
}

EXPORTED void libzmp_release(libzmp_t *instance)
{
    log_call("libzmp_release", -1, nullptr);
    if (instance == nullptr)
        return;
    (void) pthread_mutex_lock(&instance->exit_lock);
    instance->releasing = true;
    (void) pthread_mutex_unlock(&instance->exit_lock);

    if (instance->loop_started) {
        if (!shut_down_loop(instance)) {
            /* The loop thread is held inside GStreamer: the instance is
             * left to it, and the process ends without waiting. */
            say("the media pipeline did not stop within %d s; ending without it", release_bound());
            terminal_restore(instance);
            log_format("event release-abandoned");
            return;
        }
        (void) pthread_join(instance->loop_thread, nullptr);
        instance->loop_started = false;
        player_drop_checks(instance);
    } else {
        player_destroy(instance);
    }
    terminal_restore(instance);
    free_instance(instance);
    log_format("event released");
}

void log_intf_event(const char *name, const char *module)
{
    if (!call_log_enabled())
        return;
    GString *line = g_string_new("event ");
    g_string_append_printf(line, "%s ", name);
    append_quoted(line, module);
    log_line(line);
    g_string_free(line, TRUE);
}

const char *engine_identity(const libzmp_t *instance)
{
    return instance->app_name != nullptr ? instance->app_name : default_identity;
}

const char *engine_desktop_id(const libzmp_t *instance)
{
    return instance->desktop_id != nullptr ? instance->desktop_id : default_desktop_id;
}
