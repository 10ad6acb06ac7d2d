/* The engine's terminal interfaces: single-key controls ("hotkeys") when
 * standard input is a terminal, the default console that reads command
 * lines, and the status line redrawn in place when standard output is a
 * terminal. Standard input is watched from the loop; the terminal's
 * settings are put back on every way out. */
#include <glib-unix.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine.h"

namespace {

using namespace std::string_view_literals;

constexpr std::int64_t seek_step = 5 * GST_SECOND;
constexpr guint status_interval_ms = 500;
constexpr gsize max_line_length = 4096;

constexpr char command_list[] =
    "commands:\n"
    "  help    list the commands\n"
    "  status  show the current item and position\n"
    "  next    go to the next item\n"
    "  prev    go to the previous item\n"
    "  pause   pause or resume playback\n"
    "  quit    end the run\n";

constexpr char key_list[] =
    "keys: space pause/resume, n next, p previous, left/right seek -/+5 s, s status, h help, q quit\n";

/* The terminal is the process's, not the instance's: its saved settings
 * are kept here, under a lock, since any thread may put them back. */
pthread_mutex_t saved_mode_lock = PTHREAD_MUTEX_INITIALIZER;
bool mode_saved = false;
termios saved_mode;
bool status_line_open = false; /* under saved_mode_lock */

enum class escape_state { none, escape, bracket };

} // namespace

struct terminal_state {
    bool hotkeys;
    bool console;
    bool prompt;
    bool status_line; /* redrawn in place */
    GSource *input;
    GSource *status_timer;
    GString *line;
    escape_state escape;
};

namespace {

terminal_state *state_of(libzmp_t *instance)
{
    if (instance->terminal == nullptr) {
        instance->terminal = g_new0(terminal_state, 1);
        instance->terminal->line = g_string_new(nullptr);
    }
    return instance->terminal;
}

void append_time(GString *text, std::int64_t ns)
{
    if (ns < 0) {
        g_string_append(text, "-:--");
        return;
    }
    std::int64_t seconds = ns / GST_SECOND;
    g_string_append_printf(text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                           static_cast<long long>(seconds % 60));
}

void append_status(libzmp_t *instance, GString *text)
{
    if (!instance->play_started) {
        g_string_append(text, "playback not started");
        return;
    }
    if (instance->ended || instance->current < 0) {
        g_string_append_printf(text, "end of playlist (%d items)", instance->item_count);
        return;
    }
    g_string_append_printf(text, "[%d/%d] ", instance->current + 1, instance->item_count);
    append_quoted(text, instance->items[instance->current].text);
    g_string_append_c(text, ' ');
    append_time(text, player_position(instance));
    g_string_append(text, " / ");
    append_time(text, player_duration(instance));
    switch (instance->status) {
    case play_status::playing: g_string_append(text, ", playing"); break;
    case play_status::paused: g_string_append(text, ", paused"); break;
    case play_status::stopped: g_string_append(text, ", stopped"); break;
    }
}

void print_status(libzmp_t *instance)
{
    GString *text = g_string_new(nullptr);
    append_status(instance, text);
    g_string_append_c(text, '\n');
    print_out("%s", text->str);
    g_string_free(text, TRUE);
}

void draw_status_line(libzmp_t *instance)
{
    GString *text = g_string_new("\r\x1b[K");
    append_status(instance, text);
    (void) pthread_mutex_lock(&saved_mode_lock);
    print_out("%s", text->str);
    status_line_open = true;
    set_status_line_shown(isatty(2) == 1);
    (void) pthread_mutex_unlock(&saved_mode_lock);
    g_string_free(text, TRUE);
}

/* Ends an unfinished status line so that what follows starts on a line of
 * its own. saved_mode_lock held. */
void close_status_line()
{
    if (!status_line_open)
        return;
    print_out("\n");
    status_line_open = false;
    set_status_line_shown(false);
}

gboolean on_status_timer(gpointer data)
{
    draw_status_line(static_cast<libzmp_t *>(data));
    return G_SOURCE_CONTINUE;
}

void run_key(libzmp_t *instance, terminal_state *state, char key)
{
    switch (state->escape) {
    case escape_state::escape:
        state->escape = key == '[' ? escape_state::bracket : escape_state::none;
        return;
    case escape_state::bracket:
        state->escape = escape_state::none;
        if (key == 'C')
            (void) player_seek_by(instance, seek_step);
        else if (key == 'D')
            (void) player_seek_by(instance, -seek_step);
        return;
    case escape_state::none:
        break;
    }
    switch (key) {
    case '\x1b': state->escape = escape_state::escape; break;
    case ' ': player_toggle_pause(instance); break;
    case 'n': player_next(instance); break;
    case 'p': player_previous(instance); break;
    case 'q': request_exit(instance); break;
    case 's':
        if (!state->status_line)
            print_status(instance);
        break;
    case 'h':
        (void) pthread_mutex_lock(&saved_mode_lock);
        close_status_line();
        (void) pthread_mutex_unlock(&saved_mode_lock);
        print_out("%s", key_list);
        break;
    default: break;
    }
}

/* Carries out one command line; true when it ends the run. */
bool run_command(libzmp_t *instance, std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\v\f"sv;
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return false;
    std::string_view command = text.substr(first, text.find_last_not_of(blanks) - first + 1);

    GString *line = g_string_new("event console ");
    gchar *copy = g_strndup(command.data(), command.size());
    append_quoted(line, copy);
    log_line(line);
    g_string_free(line, TRUE);

    bool quit = false;
    if (command == "help"sv)
        print_out("%s", command_list);
    else if (command == "status"sv)
        print_status(instance);
    else if (command == "next"sv)
        player_next(instance);
    else if (command == "prev"sv)
        player_previous(instance);
    else if (command == "pause"sv)
        player_toggle_pause(instance);
    else if (command == "quit"sv)
        quit = true;
    else {
        GString *reply = g_string_new("unknown command ");
        append_quoted(reply, copy);
        g_string_append(reply, " (type help for the list)\n");
        print_out("%s", reply->str);
        g_string_free(reply, TRUE);
    }
    g_free(copy);
    return quit;
}

/* Returns true when the run is to end. */
bool take_lines(libzmp_t *instance, terminal_state *state, const char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != '\n') {
            g_string_append_c(state->line, bytes[i]);
            if (state->line->len < max_line_length)
                continue;
        }
        bool quit = run_command(instance, std::string_view(state->line->str, state->line->len));
        g_string_truncate(state->line, 0);
        if (quit)
            return true;
        if (state->prompt)
            print_out("> ");
    }
    return false;
}

gboolean on_input(gint fd, GIOCondition, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    terminal_state *state = instance->terminal;
    char bytes[512];
    ssize_t count = read(fd, bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    if (count > 0) {
        if (state->hotkeys) {
            for (ssize_t i = 0; i < count; ++i)
                run_key(instance, state, bytes[i]);
            return G_SOURCE_CONTINUE;
        }
        if (take_lines(instance, state, bytes, static_cast<std::size_t>(count))) {
            request_exit(instance);
            g_source_unref(state->input);
            state->input = nullptr;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
    /* End of input: the console ends the run, the keys simply stop. */
    if (state->console && !state->hotkeys) {
        if (state->line->len > 0)
            (void) run_command(instance, std::string_view(state->line->str, state->line->len));
        request_exit(instance);
    }
    g_source_unref(state->input);
    state->input = nullptr;
    return G_SOURCE_REMOVE;
}

void watch_input(libzmp_t *instance, terminal_state *state)
{
    if (state->input != nullptr)
        return;
    state->input = g_unix_fd_source_new(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(state->input, G_SOURCE_FUNC(on_input), instance, nullptr);
    (void) g_source_attach(state->input, instance->context);
}

} // namespace

int terminal_start_hotkeys(libzmp_t *instance)
{
    if (isatty(0) != 1)
        return -1;
    termios mode;
    if (tcgetattr(0, &mode) != 0) {
        say("hotkeys: cannot read the terminal's settings: %s", error_text(errno));
        return -1;
    }
    (void) pthread_mutex_lock(&saved_mode_lock);
    if (!mode_saved) {
        saved_mode = mode;
        mode_saved = true;
    }
    (void) pthread_mutex_unlock(&saved_mode_lock);
    /* Keys arrive one at a time and unechoed; Ctrl-C still interrupts. */
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &mode) != 0) {
        say("hotkeys: cannot set up the terminal: %s", error_text(errno));
        terminal_restore(instance);
        return -1;
    }
    terminal_state *state = state_of(instance);
    state->hotkeys = true;
    watch_input(instance, state);
    return 0;
}

int terminal_start_console(libzmp_t *instance)
{
    terminal_state *state = state_of(instance);
    state->console = true;
    if (state->hotkeys) {
        print_out("%s", key_list);
    } else {
        state->prompt = isatty(0) == 1;
        if (state->prompt)
            print_out("> ");
    }
    watch_input(instance, state);
    /* In line mode on a terminal, a redrawn line would run over the
     * command being typed. */
    state->status_line = isatty(1) == 1 && (state->hotkeys || isatty(0) != 1);
    if (state->status_line) {
        state->status_timer = g_timeout_source_new(status_interval_ms);
        g_source_set_callback(state->status_timer, on_status_timer, instance, nullptr);
        (void) g_source_attach(state->status_timer, instance->context);
    }
    return 0;
}

void terminal_notify(libzmp_t *instance, unsigned changes)
{
    terminal_state *state = instance->terminal;
    if (state != nullptr && state->status_line && (changes & (changed_status | changed_track)) != 0)
        draw_status_line(instance);
}

void terminal_restore(libzmp_t *)
{
    (void) pthread_mutex_lock(&saved_mode_lock);
    close_status_line();
    if (mode_saved) {
        (void) tcsetattr(0, TCSANOW, &saved_mode);
        mode_saved = false;
    }
    (void) pthread_mutex_unlock(&saved_mode_lock);
}

void terminal_stop(libzmp_t *instance)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr)
        return;
    for (GSource **source : {&state->input, &state->status_timer}) {
        if (*source != nullptr) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    terminal_restore(instance);
    g_string_free(state->line, TRUE);
    g_free(state);
    instance->terminal = nullptr;
}
