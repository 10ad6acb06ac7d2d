/* The stand-in engine's console interface: a thread that reads commands
 * from standard input and answers on standard output. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string_view>

#include "standin.h"

namespace {

using namespace std::string_view_literals;

constexpr std::size_t max_line_length = 4096;

constexpr char command_list[] =
    "commands:\n"
    "  help    list the commands\n"
    "  status  show the current item and position\n"
    "  next    go to the next item\n"
    "  prev    go to the previous item\n"
    "  pause   pause or resume playback\n"
    "  quit    end the run\n";

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\v\f"sv;
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return std::string_view(text.data() + first, last - first + 1);
}

void print_status(libzmp_t *instance)
{
    text_line line;
    line_begin(line);
    (void) pthread_mutex_lock(&instance->lock);
    switch (instance->state) {
    case play_state::not_started:
        add(line, "playback not started");
        break;
    case play_state::ended:
        add_format(line, "end of playlist (%d items)", instance->item_count);
        break;
    case play_state::on_item:
        add_format(line, "[%d/%d] ", instance->current + 1, instance->item_count);
        add_quoted(line, instance->items[instance->current]);
        add(line, " ");
        add_seconds(line, current_position_ns(instance));
        add(line, " s / ");
        add_seconds(line, instance->options.item_duration_ns);
        add(line, instance->paused ? " s, paused" : " s, playing");
        break;
    }
    (void) pthread_mutex_unlock(&instance->lock);
    write_line(1, line);
    line_end(line);
}

/* Asks the player to leave the current item and waits until it has, so
 * that a "status" right after shows where it went; false when no item is
 * playing. */
bool skip_item(libzmp_t *instance, skip_request request)
{
    (void) pthread_mutex_lock(&instance->lock);
    bool playing = instance->state == play_state::on_item;
    if (playing) {
        instance->skip = request;
        (void) pthread_cond_broadcast(&instance->wake);
        while (!instance->stopping && instance->skip != skip_request::none)
            (void) pthread_cond_wait(&instance->wake, &instance->lock);
    }
    (void) pthread_mutex_unlock(&instance->lock);
    return playing;
}

void toggle_pause(libzmp_t *instance)
{
    (void) pthread_mutex_lock(&instance->lock);
    bool playing = instance->state == play_state::on_item;
    if (playing) {
        /* The clock of the item stops: what has run so far is banked. */
        std::int64_t now = monotonic_ns();
        if (instance->paused)
            instance->clock_start_ns = now;
        else
            instance->played_ns += now - instance->clock_start_ns;
        instance->paused = !instance->paused;
        (void) pthread_cond_broadcast(&instance->wake);
    }
    bool paused = instance->paused;
    (void) pthread_mutex_unlock(&instance->lock);
    if (!playing)
        print_out("nothing is playing\n");
    else
        print_out(paused ? "paused\n" : "playing\n");
}

/* Carries out one command line; true when the console should end the run. */
bool run_command(libzmp_t *instance, std::string_view text)
{
    std::string_view command = trimmed(text);
    if (command.empty())
        return false;

    text_line line;
    line_begin(line);
    if (call_log_enabled()) {
        add(line, "event console ");
        add_quoted(line, command);
        log_line(line);
    }

    bool quit = false;
    if (command == "help")
        print_out("%s", command_list);
    else if (command == "status")
        print_status(instance);
    else if (command == "next" || command == "prev") {
        if (!skip_item(instance, command == "next" ? skip_request::next : skip_request::previous))
            print_out("nothing is playing\n");
    } else if (command == "pause")
        toggle_pause(instance);
    else if (command == "quit")
        quit = true;
    else {
        add(line, "unknown command ");
        add_quoted(line, command);
        add(line, " (type help for the list)");
        write_line(1, line);
    }
    line_end(line);
    return quit;
}

void *run_console(void *argument)
{
    auto *instance = static_cast<libzmp_t *>(argument);
    const bool prompt = isatty(0) == 1;
    /* A closed standard input is the end of input, even if another thread
     * opens something on descriptor 0 meanwhile. */
    const bool input_open = fcntl(0, F_GETFD) != -1;
    char buffer[max_line_length];
    std::size_t used = 0;
    bool quit = false;
    bool released = false;

    if (prompt)
        print_out("> ");
    while (input_open && !quit) {
        pollfd watched[2] = {{0, POLLIN, 0}, {instance->console_wake_pipe[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0) {
            released = true;
            break;
        }
        if (watched[0].revents == 0)
            continue;
        /* A closed standard input reads as the end of input. */
        if ((watched[0].revents & POLLNVAL) != 0)
            break;
        ssize_t got = read(0, buffer + used, sizeof buffer - used);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);

        std::size_t start = 0;
        for (std::size_t i = start; i < used && !quit; ++i) {
            if (buffer[i] != '\n')
                continue;
            quit = run_command(instance, std::string_view(buffer + start, i - start));
            start = i + 1;
            if (prompt && !quit)
                print_out("> ");
        }
        if (quit)
            break;
        /* A line longer than the buffer is taken as it is, in pieces. */
        if (start == 0 && used == sizeof buffer) {
            quit = run_command(instance, std::string_view(buffer, used));
            start = used;
        }
        for (std::size_t i = start; i < used; ++i)
            buffer[i - start] = buffer[i];
        used -= start;
    }
    if (released)
        return nullptr;
    /* End of input: the last line may have had no newline. */
    if (!quit && used > 0)
        (void) run_command(instance, std::string_view(buffer, used));
    request_exit(instance);
    return nullptr;
}

/* Moves fd to a descriptor of 3 or more: with standard input closed, the
 * pipe would otherwise become descriptor 0 and the console would read its
 * own wake-ups as commands. */
int above_standard_descriptors(int fd)
{
    if (fd < 0 || fd >= 3)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    (void) close(fd);
    errno = error;
    return moved;
}

} // namespace

bool start_console(libzmp_t *instance)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        say("cannot start the console: %s", error_text(errno));
        return false;
    }
    ends[0] = above_standard_descriptors(ends[0]);
    ends[1] = above_standard_descriptors(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        say("cannot start the console: %s", error_text(errno));
        if (ends[0] >= 0)
            (void) close(ends[0]);
        if (ends[1] >= 0)
            (void) close(ends[1]);
        return false;
    }
    instance->console_wake_pipe[0] = ends[0];
    instance->console_wake_pipe[1] = ends[1];
    int error = pthread_create(&instance->console_thread, nullptr, run_console, instance);
    if (error != 0) {
        say("cannot start the console: %s", error_text(error));
        return false;
    }
    instance->console_started = true;
    return true;
}
