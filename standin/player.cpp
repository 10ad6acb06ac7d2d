/* The stand-in engine's playback: a player thread that spends a fixed time
 * on each playlist item without decoding anything, and the --exit-after
 * threads that end the run on their own. */
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "standin.h"

namespace {

/* Stream addresses are not checked: the stand-in opens no connection. */
bool is_available(const char *item, int &error)
{
    if (std::strstr(item, "://") != nullptr)
        return true;
    struct stat status;
    if (stat(item, &status) == 0)
        return true;
    error = errno;
    return false;
}

/* Says on stderr and in the log what becomes of item index. */
bool announce_item(const libzmp_t *instance, int index)
{
    const char *item = instance->items[index];
    int error = 0;
    bool available = is_available(item, error);

    text_line line;
    line_begin(line);
    if (available) {
        add(line, "morvane: playing ");
        add_quoted(line, item);
        add_format(line, " (%d/%d)", index + 1, instance->item_count);
    } else {
        add(line, "morvane: cannot open ");
        add_quoted(line, item);
        add_format(line, ": %s", error_text(error));
    }
    write_line(2, line);

    if (call_log_enabled()) {
        add_format(line, "event %s %d ", available ? "playing" : "missing", index + 1);
        add_quoted(line, item);
        log_line(line);
    }
    line_end(line);
    return available;
}

/* Waits out the current item: until its time has run, a skip is asked for
 * or the instance stops. Lock held. */
void play_current_item(libzmp_t *instance)
{
    instance->clock_start_ns = monotonic_ns();
    while (!instance->stopping && instance->skip == skip_request::none) {
        if (instance->paused) {
            (void) pthread_cond_wait(&instance->wake, &instance->lock);
            continue;
        }
        std::int64_t deadline =
            instance->clock_start_ns + instance->options.item_duration_ns - instance->played_ns;
        if (monotonic_ns() >= deadline)
            break;
        wait_until(instance, deadline);
    }
}

/* Items are announced with the lock held: a move from one item to the
 * next, over any missing ones, is then a single step for the console, whose
 * "next" waits for it and whose "status" never shows an item that turns
 * out to be missing. */
void *run_player(void *argument)
{
    auto *instance = static_cast<libzmp_t *>(argument);
    (void) pthread_mutex_lock(&instance->lock);
    int index = instance->current;
    int step = 1; /* -1 while going back: "prev" passes missing items too */
    while (!instance->stopping && index < instance->item_count) {
        if (!announce_item(instance, index)) {
            index += step;
            if (index < 0) { /* nothing before it: forward from the start */
                index = 1;
                step = 1;
            }
            continue;
        }
        instance->state = play_state::on_item;
        instance->current = index;
        instance->played_ns = 0;
        instance->skip = skip_request::none;
        (void) pthread_cond_broadcast(&instance->wake);

        play_current_item(instance);
        step = instance->skip == skip_request::previous ? -1 : 1;
        index += step;
        if (index < 0) { /* "prev" on the first item plays it again */
            index = 0;
            step = 1;
        }
    }
    bool finished = !instance->stopping;
    if (finished) {
        instance->state = play_state::ended;
        instance->skip = skip_request::none;
        (void) pthread_cond_broadcast(&instance->wake);
    }
    (void) pthread_mutex_unlock(&instance->lock);

    if (finished) {
        say("end of playlist");
        log_format("event playlist-end");
        if (instance->options.play_and_exit)
            request_exit(instance);
    }
    return nullptr;
}

/* Each --exit-after thread first waits for all the others, so that they
 * reach the exit handler together rather than one by one as they were
 * created. */
void *run_exit_timer(void *argument)
{
    auto *instance = static_cast<libzmp_t *>(argument);
    (void) pthread_mutex_lock(&instance->lock);
    ++instance->exit_threads_ready;
    (void) pthread_cond_broadcast(&instance->wake);
    while (!instance->stopping && instance->exit_threads_ready < instance->exit_threads_expected)
        (void) pthread_cond_wait(&instance->wake, &instance->lock);
    while (!instance->stopping && monotonic_ns() < instance->exit_deadline_ns)
        wait_until(instance, instance->exit_deadline_ns);
    bool due = !instance->stopping;
    (void) pthread_mutex_unlock(&instance->lock);
    if (due)
        request_exit(instance);
    return nullptr;
}

} // namespace

std::int64_t current_position_ns(const libzmp_t *instance)
{
    std::int64_t position = instance->played_ns;
    if (!instance->paused)
        position += monotonic_ns() - instance->clock_start_ns;
    if (position > instance->options.item_duration_ns)
        position = instance->options.item_duration_ns;
    return position;
}

bool start_player(libzmp_t *instance, int first_item)
{
    /* current is read by the new thread only after it takes the lock. */
    (void) pthread_mutex_lock(&instance->lock);
    instance->current = first_item;
    (void) pthread_mutex_unlock(&instance->lock);
    int error = pthread_create(&instance->player_thread, nullptr, run_player, instance);
    if (error != 0) {
        say("cannot start the player: %s", error_text(error));
        return false;
    }
    instance->player_started = true;
    return true;
}

bool start_exit_threads(libzmp_t *instance)
{
    (void) pthread_mutex_lock(&instance->lock);
    instance->exit_deadline_ns = monotonic_ns() + instance->options.exit_after_ns;
    instance->exit_threads_expected = instance->options.exit_threads;
    (void) pthread_mutex_unlock(&instance->lock);

    int error = 0;
    while (instance->exit_thread_count < instance->options.exit_threads) {
        error = pthread_create(&instance->exit_threads[instance->exit_thread_count], nullptr,
                               run_exit_timer, instance);
        if (error != 0)
            break;
        ++instance->exit_thread_count;
    }
    if (error == 0)
        return true;

    say("cannot start an exit thread: %s", error_text(error));
    /* The ones already waiting must not wait for the missing ones. */
    (void) pthread_mutex_lock(&instance->lock);
    instance->exit_threads_expected = instance->exit_thread_count;
    (void) pthread_cond_broadcast(&instance->wake);
    (void) pthread_mutex_unlock(&instance->lock);
    return false;
}
