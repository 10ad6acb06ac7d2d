/* The stand-in media engine (libmorvane.so.5 without any decoding): the
 * engine's exported functions, the instance's life and the exit requests.
 * It behaves as the launcher expects of an engine, records what it is
 * asked in a call log, and can be made to fail or dawdle on purpose so
 * that the launcher's handling of each case can be exercised. */
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "standin.h"

#define API extern "C" __attribute__((visibility("default")))

namespace {

/* Records the call "name" with texts as its arguments. */
void log_call_with_texts(const char *name, std::initializer_list<const char *> texts)
{
    if (!call_log_enabled())
        return;
    text_line line;
    line_begin(line);
    add(line, name);
    for (const char *text : texts) {
        add(line, " ");
        add_quoted(line, text);
    }
    log_line(line);
    line_end(line);
}

void log_new(int count, const char *const *list)
{
    if (!call_log_enabled())
        return;
    text_line line;
    line_begin(line);
    add_format(line, "libzmp_new %d", count);
    for (int i = 0; i < count && list != nullptr && list[i] != nullptr; ++i) {
        add(line, " ");
        add_quoted(line, list[i]);
    }
    log_line(line);
    line_end(line);
}

void log_playlist_play(int item, int count, const char *const *options)
{
    if (!call_log_enabled())
        return;
    text_line line;
    line_begin(line);
    add_format(line, "libzmp_playlist_play %d %d", item, count);
    if (options == nullptr)
        add(line, " NULL");
    for (int i = 0; options != nullptr && i < count; ++i) {
        add(line, " ");
        add_quoted(line, options[i]);
    }
    log_line(line);
    line_end(line);
}

void log_event_text(const char *event, std::string_view text)
{
    if (!call_log_enabled())
        return;
    text_line line;
    line_begin(line);
    add_format(line, "event %s ", event);
    add_quoted(line, text);
    log_line(line);
    line_end(line);
}

/* --help and --version end the run as soon as it starts: the instance
 * then only answers the launcher's calls. */
bool ends_at_once(const libzmp_t *instance)
{
    return instance->options.help || instance->options.version;
}

void destroy_instance(libzmp_t *instance)
{
    std::free(instance->items);
    std::free(instance);
}

bool init_synchronisation(libzmp_t *instance)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return false;
    /* Item durations are measured on the monotonic clock, so that setting
     * the system time neither stretches nor cuts an item. */
    bool ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0
              && pthread_cond_init(&instance->wake, &attributes) == 0;
    (void) pthread_condattr_destroy(&attributes);
    if (!ok)
        return false;
    if (pthread_mutex_init(&instance->lock, nullptr) != 0) {
        (void) pthread_cond_destroy(&instance->wake);
        return false;
    }
    if (pthread_rwlock_init(&instance->exit_gate, nullptr) != 0) {
        (void) pthread_mutex_destroy(&instance->lock);
        (void) pthread_cond_destroy(&instance->wake);
        return false;
    }
    return true;
}

/* Tries each module of a list such as "hotkeys,none" in turn; 0 as soon
 * as one starts. The stand-in's modules do nothing once started. */
int start_module_list(libzmp_t *instance, const char *list)
{
    for (const char *start = list;;) {
        const char *comma = std::strchr(start, ',');
        std::string_view module(start, comma != nullptr ? static_cast<std::size_t>(comma - start) : std::strlen(start));
        unsigned bit = interface_module_bit(module);
        if (bit == 0)
            say("unknown interface module '%.*s'", static_cast<int>(module.size()), module.data());
        else if ((instance->options.failing_modules & bit) == 0) {
            log_event_text("intf-started", module);
            return 0;
        }
        if (comma == nullptr)
            break;
        start = comma + 1;
    }
    log_event_text("intf-failed", list);
    return -1;
}

int start_default_interface(libzmp_t *instance)
{
    if (instance->options.fail_default_intf) {
        say("default interface failed (--fail-default-intf)");
        return -1;
    }
    default_intf_mode mode = instance->options.default_intf;
    /* A desktop launch has no terminal to read commands from. */
    if (mode == default_intf_mode::automatic)
        mode = isatty(0) ? default_intf_mode::console : default_intf_mode::silent;
    if (mode == default_intf_mode::silent) {
        log_format("event intf-started default-silent");
        return 0;
    }
    if (!instance->console_started && !start_console(instance))
        return -1;
    log_format("event intf-started default-console");
    return 0;
}

} // namespace

std::int64_t monotonic_ns()
{
    timespec now;
    (void) clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_ns(std::int64_t duration)
{
    timespec left{static_cast<time_t>(duration / 1'000'000'000), static_cast<long>(duration % 1'000'000'000)};
    /* The launcher's shutdown alarm interrupts a sleep in release; the
     * delay still runs its full length. */
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Blocks until a writer has opened the FIFO at path and closed it again,
 * so that a test decides when a release ends rather than a clock. The
 * shutdown alarm's interruptions are resumed. */
static void wait_at_gate(const char *path)
{
    log_format("event release-waiting");
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        say("cannot open the release gate %s: %s", path, error_text(errno));
        return;
    }
    for (;;) {
        char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    (void) close(fd);
}

void wait_until(libzmp_t *instance, std::int64_t deadline_ns)
{
    timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                      static_cast<long>(deadline_ns % 1'000'000'000)};
    (void) pthread_cond_timedwait(&instance->wake, &instance->lock, &deadline);
}

void request_exit(libzmp_t *instance)
{
    (void) pthread_rwlock_rdlock(&instance->exit_gate);
    if (!instance->releasing && instance->exit_handler != nullptr) {
        log_format("event exit-requested");
        instance->exit_handler(instance->exit_opaque);
    }
    (void) pthread_rwlock_unlock(&instance->exit_gate);
}

API const char *libzmp_get_version(void)
{
    call_log_init();
    log_format("libzmp_get_version");
    return STANDIN_VERSION;
}

API const char *libzmp_get_changeset(void)
{
    call_log_init();
    log_format("libzmp_get_changeset");
    return STANDIN_CHANGESET;
}

API libzmp_t *libzmp_new(int argc, const char *const *argv)
{
    call_log_init();
    if (argv == nullptr || argc < 0)
        argc = 0;
    /* --call-log takes over before anything is recorded, so that this very
     * call is in the log it names. */
    const char *log_path = find_call_log_option(argc, argv);
    bool log_opened = log_path == nullptr || call_log_open(log_path);
    log_new(argc, argv);
    if (!log_opened)
        return nullptr;

    auto *instance = static_cast<libzmp_t *>(std::calloc(1, sizeof(libzmp_t)));
    if (instance == nullptr) {
        say("creation failed: out of memory");
        return nullptr;
    }
    instance->options = engine_options{};
    instance->items = static_cast<const char **>(std::calloc(argc > 0 ? argc : 1, sizeof(const char *)));
    if (instance->items == nullptr) {
        say("creation failed: out of memory");
        destroy_instance(instance);
        return nullptr;
    }
    if (!parse_options(argc, argv, instance->options, instance->items, instance->item_count)) {
        destroy_instance(instance);
        return nullptr;
    }

    if (instance->options.report_process)
        report_process();
    if (instance->options.new_delay_ns > 0)
        sleep_ns(instance->options.new_delay_ns);

    if (ends_at_once(instance)) {
        if (instance->options.version && instance->options.version_before_help)
            print_version();
        if (instance->options.help)
            print_usage();
        if (instance->options.version && !instance->options.version_before_help)
            print_version();
    } else if (instance->options.fail_new) {
        say("creation failed (--fail-new)");
        destroy_instance(instance);
        return nullptr;
    }

    if (!init_synchronisation(instance)) {
        say("creation failed: cannot set up thread synchronisation");
        destroy_instance(instance);
        return nullptr;
    }
    instance->state = play_state::not_started;
    instance->console_wake_pipe[0] = -1;
    instance->console_wake_pipe[1] = -1;
    return instance;
}

API void libzmp_set_exit_handler(libzmp_t *instance, libzmp_exit_handler_t handler, void *opaque)
{
    call_log_init();
    log_format("libzmp_set_exit_handler %p %p", reinterpret_cast<void *>(handler), opaque);
    if (instance == nullptr)
        return;
    (void) pthread_rwlock_wrlock(&instance->exit_gate);
    instance->exit_handler = handler;
    instance->exit_opaque = opaque;
    (void) pthread_rwlock_unlock(&instance->exit_gate);
    if (ends_at_once(instance))
        request_exit(instance);
}

API void libzmp_set_app_id(libzmp_t *, const char *id, const char *version, const char *icon)
{
    call_log_init();
    log_call_with_texts("libzmp_set_app_id", {id, version, icon});
}

API void libzmp_set_user_agent(libzmp_t *, const char *name, const char *http_user_agent)
{
    call_log_init();
    log_call_with_texts("libzmp_set_user_agent", {name, http_user_agent});
}

API int libzmp_add_intf(libzmp_t *instance, const char *name)
{
    call_log_init();
    log_call_with_texts("libzmp_add_intf", {name});
    if (instance == nullptr)
        return -1;
    if (ends_at_once(instance))
        return 0;
    return name != nullptr ? start_module_list(instance, name) : start_default_interface(instance);
}

API void libzmp_playlist_play(libzmp_t *instance, int item, int option_count, const char *const *options)
{
    call_log_init();
    log_playlist_play(item, option_count, options);
    if (instance == nullptr || ends_at_once(instance) || instance->player_started)
        return;
    /* item is a 0-based index into the playlist; anything else (the
     * launcher's -1) starts from the first item. */
    int first = item >= 0 && item < instance->item_count ? item : 0;
    if (!start_player(instance, first))
        return;
    if (instance->options.exit_after)
        (void) start_exit_threads(instance);
    if (instance->options.guard_calls != guard_call_set::none)
        (void) start_guard_caller(instance);
}

API void libzmp_release(libzmp_t *instance)
{
    call_log_init();
    log_format("libzmp_release");
    if (instance == nullptr)
        return;

    /* From here on no thread calls the exit handler: one already inside
     * it holds the gate, and this waits for it to come out. */
    (void) pthread_rwlock_wrlock(&instance->exit_gate);
    instance->releasing = true;
    (void) pthread_rwlock_unlock(&instance->exit_gate);

    (void) pthread_mutex_lock(&instance->lock);
    instance->stopping = true;
    (void) pthread_cond_broadcast(&instance->wake);
    (void) pthread_mutex_unlock(&instance->lock);

    if (instance->console_started) {
        /* The console sleeps in poll(), which no condition variable reaches. */
        char byte = 0;
        while (write(instance->console_wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        (void) pthread_join(instance->console_thread, nullptr);
    }
    if (instance->console_wake_pipe[0] >= 0) {
        (void) close(instance->console_wake_pipe[0]);
        (void) close(instance->console_wake_pipe[1]);
    }
    if (instance->player_started)
        (void) pthread_join(instance->player_thread, nullptr);
    for (int i = 0; i < instance->exit_thread_count; ++i)
        (void) pthread_join(instance->exit_threads[i], nullptr);
    if (instance->guard_caller_started)
        (void) pthread_join(instance->guard_caller_thread, nullptr);

    if (instance->options.release_delay_ns > 0)
        sleep_ns(instance->options.release_delay_ns);
    if (instance->options.release_gate != nullptr)
        wait_at_gate(instance->options.release_gate);

    (void) pthread_rwlock_destroy(&instance->exit_gate);
    (void) pthread_cond_destroy(&instance->wake);
    (void) pthread_mutex_destroy(&instance->lock);
    destroy_instance(instance);
    log_format("event released");
}
