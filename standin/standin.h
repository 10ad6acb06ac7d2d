/* The stand-in engine's internal interface: the instance, its options, and
 * the pieces its source files share (text lines, call log, threads). */
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane.h"

/* ---- Options ----------------------------------------------------------- */

enum class default_intf_mode { automatic, console, silent };
enum class guard_call_set { none, all, libc, nox11 };

/* The interface modules the engine knows, as bits of a failure set. */
constexpr unsigned module_hotkeys = 1u << 0;
constexpr unsigned module_globalhotkeys = 1u << 1;
constexpr unsigned module_dbus = 1u << 2;
constexpr unsigned module_none = 1u << 3;

constexpr int max_exit_threads = 64;

/* Durations are kept in nanoseconds so that no floating point, whose text
 * form depends on the locale, is ever needed. */
struct engine_options {
    bool help = false;
    bool version = false;
    bool version_before_help = false; /* print them in the order given */
    default_intf_mode default_intf = default_intf_mode::automatic;
    std::int64_t item_duration_ns = 3'000'000'000;
    bool play_and_exit = false;
    bool report_process = false;
    bool fail_new = false;
    std::int64_t new_delay_ns = 0;
    bool fail_default_intf = false;
    unsigned failing_modules = 0;
    bool exit_after = false;
    std::int64_t exit_after_ns = 0;
    int exit_threads = 1;
    std::int64_t release_delay_ns = 0;
    /* A FIFO that the release waits on until its writer closes it. */
    const char *release_gate = nullptr;
    guard_call_set guard_calls = guard_call_set::none;
};

/* The --call-log path given in list (the last one before "--"), or null;
 * the log must be open before the whole list is judged. */
const char *find_call_log_option(int count, const char *const *list);

/* Reads the list into options and the playlist (items must have room for
 * count entries; they point into list). Prints the reason on stderr and
 * returns false when the list is not acceptable. */
bool parse_options(int count, const char *const *list, engine_options &options,
                   const char **items, int &item_count);

/* The module's bit, or 0 for a name the engine does not know. */
unsigned interface_module_bit(std::string_view name);

void print_usage();
void print_version();

/* ---- The instance ------------------------------------------------------ */

/* Where the player is: not started, on an item, or past the last one. */
enum class play_state { not_started, on_item, ended };
enum class skip_request { none, next, previous };

struct libzmp_instance {
    engine_options options;
    const char **items;
    int item_count;

    /* Ending the run. Callers of the exit handler hold exit_gate for
     * reading, so several can call it at once; release takes it for
     * writing to set releasing, after which nobody calls it. */
    pthread_rwlock_t exit_gate;
    bool releasing;
    libzmp_exit_handler_t exit_handler;
    void *exit_opaque;

    /* Everything below up to the thread handles is guarded by lock; wake
     * (on CLOCK_MONOTONIC) tells waiting threads that something changed. */
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool stopping;
    play_state state;
    int current;                  /* 0-based index of the current item */
    bool paused;
    skip_request skip;
    std::int64_t played_ns;       /* of the current item, up to clock_start */
    std::int64_t clock_start_ns;  /* when the clock last started running */
    int exit_threads_ready;       /* --exit-after threads lined up so far */
    int exit_threads_expected;    /* how many of them there are to line up */
    std::int64_t exit_deadline_ns;

    /* Thread handles: written only by the thread calling the engine's
     * functions (add_intf, playlist_play, release). */
    bool console_started;
    pthread_t console_thread;
    int console_wake_pipe[2];
    bool player_started;
    pthread_t player_thread;
    int exit_thread_count;
    pthread_t exit_threads[max_exit_threads];
    bool guard_caller_started;
    pthread_t guard_caller_thread;
};

/* Calls the exit handler (logging "event exit-requested" first) unless
 * there is none or release has begun. Any thread. */
void request_exit(libzmp_t *instance);

/* CLOCK_MONOTONIC now, in nanoseconds. */
std::int64_t monotonic_ns();

/* Sleeps the calling thread for the whole duration, through interruptions. */
void sleep_ns(std::int64_t duration);

/* Waits on instance->wake until deadline_ns (CLOCK_MONOTONIC); lock held. */
void wait_until(libzmp_t *instance, std::int64_t deadline_ns);

/* Each returns false (having said why on stderr) when its thread could not
 * be created. */
bool start_console(libzmp_t *instance);
bool start_player(libzmp_t *instance, int first_item);
bool start_exit_threads(libzmp_t *instance);
bool start_guard_caller(libzmp_t *instance);

/* Console's view of the player; lock held by the caller. */
std::int64_t current_position_ns(const libzmp_t *instance);

/* Writes the --report-process lines into the call log. */
void report_process();

/* ---- Text lines -------------------------------------------------------- */

/* A line built in memory and then written with a single write(2), so that
 * lines from several threads never interleave. Starts in a fixed buffer
 * and moves to the heap when a long item name needs it. */
struct text_line {
    char *data;
    std::size_t length;
    std::size_t capacity;
    char fixed[512];
};

void line_begin(text_line &line);
void line_end(text_line &line); /* frees what the line allocated */
void add(text_line &line, std::string_view text);
__attribute__((format(printf, 2, 3))) void add_format(text_line &line, const char *format, ...);
/* The text between double quotes with \\ \" \n \t and \xHH escapes, or
 * NULL for a null text: what the call log and the messages show. */
void add_quoted(text_line &line, const char *text);
void add_quoted(text_line &line, std::string_view text);
/* A duration as seconds with one decimal, e.g. "1.2". */
void add_seconds(text_line &line, std::int64_t ns);

/* Appends a newline and writes the line to fd; the line can be reused. */
void write_line(int fd, text_line &line);

/* "morvane: <message>\n" on stderr in one write. */
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
/* Text on stdout in one write (console replies, usage). */
__attribute__((format(printf, 1, 2))) void print_out(const char *format, ...);

/* The text for an errno value without strerror, which zmp refuses. */
const char *error_text(int error);

/* ---- The call log ------------------------------------------------------ */

/* Opens the log named by MORVANE_CALL_LOG the first time any engine
 * function runs; later calls do nothing. */
void call_log_init();
/* Opens path as the log in place of any earlier one; false when it cannot
 * be opened (said on stderr). */
bool call_log_open(const char *path);
bool call_log_enabled();
/* Writes line (plus newline) to the log, if there is one. */
void log_line(text_line &line);
/* A log line from a format with no quoted texts, e.g. "event playlist-end". */
__attribute__((format(printf, 1, 2))) void log_format(const char *format, ...);
