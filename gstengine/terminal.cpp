/* The engine's terminal interfaces: single-key controls ("hotkeys") when
 * standard input is a terminal, the default console that reads command
 * lines, and the status line redrawn in place when standard output is a
 * terminal. Standard input is watched from the loop; the terminal's
 * settings are put back on every way out. The terminal is touched only
 * while zmp's process group is in the foreground: stopped (Ctrl-Z) it
 * hands the terminal back as it found it, continued it takes it again. */
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "collection/collection.h"
#include "engine.h"

namespace {

using namespace std::string_view_literals;

constexpr std::int64_t seek_step = 5 * GST_SECOND;
constexpr guint status_margin_ms = 5;
/* How often a job in the background looks whether it has been brought to
 * the foreground: some shells' fg sends no SIGCONT to a job that runs. */
constexpr guint foreground_check_ms = 200;
constexpr gsize max_line_length = 4096;

constexpr char command_list[] =
    "commands:\n"
    "  help    list the commands\n"
    "  status  show the current item and position\n"
    "  next    go to the next item\n"
    "  prev    go to the previous item\n"
    "  pause   pause or resume playback\n"
    "  quit    end the run\n";


/* The terminal is the process's, not the instance's: its saved settings
 * are kept here, under a lock, since any thread may put them back. The
 * signal handlers read saved_mode and key_mode without the lock: both are
 * written before key_mode_wanted is first set. */
pthread_mutex_t saved_mode_lock = PTHREAD_MUTEX_INITIALIZER;
bool mode_saved = false;
termios saved_mode;
termios key_mode;
bool status_line_open = false; /* under saved_mode_lock */
/* The keys want the terminal in key mode while in the foreground. */
std::atomic<bool> key_mode_wanted{false};
/* Job-control and resize signals reach the loop through this pipe; made
 * once, it lives as long as the process. */
int wake_pipe[2] = {-1, -1};
pthread_once_t wake_pipe_once = PTHREAD_ONCE_INIT;

enum class escape_state { none, escape, bracket };

} // namespace

struct terminal_state {
    bool hotkeys;
    bool console;
    bool prompt;
    bool status_line; /* redrawn in place */
    bool reads_input; /* standard input is to be read once playback starts */
    GSource *input;
    GSource *status_timer;
    GSource *wake;
    GSource *foreground_check;
    GString *line;
    GString *drawn; /* the status line as last drawn */
    escape_state escape;
};

namespace {

/* Whether zmp may use descriptor fd: always when it is no terminal, on a
 * terminal only while zmp's process group is the foreground one (from the
 * background, reading stops zmp with SIGTTIN and changing settings with
 * SIGTTOU, and the terminal is the shell's). Async-signal-safe. */
bool may_use(int fd)
{
    pid_t group = tcgetpgrp(fd);
    if (group < 0)
        return errno == ENOTTY;
    return group == getpgrp();
}

/* Sets the terminal's mode if zmp is in the foreground. SIGTTOU is held
 * off meanwhile, so that a move to the background between the test and
 * the change cannot stop zmp. Async-signal-safe. */
bool set_mode(const termios &mode)
{
    if (!may_use(0) || isatty(0) != 1)
        return false;
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    sigaddset(&hold, SIGTTOU);
    (void) pthread_sigmask(SIG_BLOCK, &hold, &previous);
    bool done = tcsetattr(0, TCSANOW, &mode) == 0;
    (void) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done;
}

void wake_loop()
{
    if (wake_pipe[1] >= 0)
        (void) !write(wake_pipe[1], "", 1);
}

void on_stop_signal(int);

void set_handler(int signo, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void) sigaction(signo, &action, nullptr);
}

/* Ctrl-Z: the terminal goes back to the shell as it was, then zmp stops
 * as it would have; once continued, the loop takes the terminal again. */
void on_stop_signal(int)
{
    int saved_errno = errno;
    if (key_mode_wanted.load())
        (void) set_mode(saved_mode);
    set_handler(SIGTSTP, SIG_DFL);
    (void) raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    /* Stopped here until SIGCONT. */
    (void) pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    set_handler(SIGTSTP, on_stop_signal);
    wake_loop();
    errno = saved_errno;
}

/* Continued (fg, bg) or resized: the loop looks at the terminal again. */
void on_terminal_signal(int)
{
    int saved_errno = errno;
    wake_loop();
    errno = saved_errno;
}

void make_wake_pipe()
{
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
}

terminal_state *state_of(libzmp_t *instance)
{
    if (instance->terminal == nullptr) {
        instance->terminal = g_new0(terminal_state, 1);
        instance->terminal->line = g_string_new(nullptr);
        instance->terminal->drawn = g_string_new(nullptr);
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

/* The display width of text, a column per character but for wide and
 * zero-width ones; invalid UTF-8 counts a column per byte. */
gsize columns_of(const char *text, gsize length)
{
    if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr))
        return length;
    gsize columns = 0;
    for (const char *p = text; p < text + length; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        columns += g_unichar_iszerowidth(c) ? 0 : g_unichar_iswide(c) ? 2 : 1;
    }
    return columns;
}

/* Cuts text to at most columns display columns, ending it with "..." when
 * something was cut and there is room for it. */
void fit(GString *text, gsize columns)
{
    if (columns_of(text->str, text->len) <= columns)
        return;
    gsize keep = columns >= 3 ? columns - 3 : columns;
    bool utf8 = g_utf8_validate(text->str, static_cast<gssize>(text->len), nullptr);
    gsize used = 0;
    const char *p = text->str;
    while (p < text->str + text->len) {
        const char *next = utf8 ? g_utf8_next_char(p) : p + 1;
        gsize width = columns_of(p, static_cast<gsize>(next - p));
        if (used + width > keep)
            break;
        used += width;
        p = next;
    }
    g_string_truncate(text, static_cast<gsize>(p - text->str));
    if (columns >= 3)
        g_string_append(text, "...");
}

/* Text of a tag or a file name, quoted, as the terminal can show it: its
 * characters (valid UTF-8 always), control characters as '?'. */
void append_shown(GString *line, const char *text)
{
    g_string_append_c(line, '"');
    for (const char *p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7f)
            g_string_append_c(line, '?');
        else if (byte == '"')
            g_string_append(line, "\\\"");
        else
            g_string_append_c(line, *p);
    }
    g_string_append_c(line, '"');
}

/* "Artist - Title" from "Album", track N */
void append_tags(GString *line, const playlist_item &item)
{
    char *heading = item_heading(item);
    append_shown(line, heading);
    g_free(heading);
    if (item.album != nullptr) {
        g_string_append(line, " from ");
        append_shown(line, item.album);
    }
    if (item.track > 0)
        g_string_append_printf(line, ", track %u", item.track);
}

/* The status, fitted into columns (0: no limit): the item's name gives
 * way first, so that its number, the times and the state stay whole. */
void append_status(libzmp_t *instance, GString *text, gsize columns = 0)
{
    GString *line = g_string_new(nullptr);
    if (!instance->play_started) {
        g_string_append(line, "playback not started");
    } else if (instance->pending_start >= 0) {
        g_string_append_printf(line, "reading the playlist (%d items)", instance->item_count);
    } else if (instance->ended || instance->current < 0) {
        g_string_append_printf(line, "end of playlist (%d items)", instance->item_count);
    } else {
        GString *tail = g_string_new(" ");
        append_time(tail, player_position(instance));
        g_string_append(tail, " / ");
        append_time(tail, player_duration(instance));
        switch (instance->status) {
        case play_status::playing: g_string_append(tail, ", playing"); break;
        case play_status::paused: g_string_append(tail, ", paused"); break;
        case play_status::stopped: g_string_append(tail, ", stopped"); break;
        }
        g_string_append_printf(line, "[%d/%d] ", instance->current + 1, instance->item_count);
        GString *name = g_string_new(nullptr);
        char *heading = item_heading(instance->items[instance->current]);
        append_shown(name, heading);
        g_free(heading);
        if (columns > 0) {
            gsize fixed = columns_of(line->str, line->len) + columns_of(tail->str, tail->len);
            fit(name, fixed < columns ? columns - fixed : 0);
        }
        g_string_append_len(line, name->str, static_cast<gssize>(name->len));
        g_string_append_len(line, tail->str, static_cast<gssize>(tail->len));
        g_string_free(name, TRUE);
        g_string_free(tail, TRUE);
    }
    if (columns > 0)
        fit(line, columns);
    g_string_append_len(text, line->str, static_cast<gssize>(line->len));
    g_string_free(line, TRUE);
}

void print_status(libzmp_t *instance)
{
    GString *text = g_string_new(nullptr);
    append_status(instance, text);
    g_string_append_c(text, '\n');
    print_out("%s", text->str);
    g_string_free(text, TRUE);
}

/* Redrawn in place, one column short of the terminal's width: a line that
 * fills the last column wraps on many terminals, and each redraw would
 * then scroll. */
void draw_status_line(libzmp_t *instance, bool again = false)
{
    if (!may_use(1))
        return;
    terminal_state *state = instance->terminal;
    winsize size{};
    gsize columns = ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 0;
    GString *text = g_string_new("\r\x1b[K");
    append_status(instance, text, columns);
    (void) pthread_mutex_lock(&saved_mode_lock);
    /* Drawn only when what it shows has changed: an idle terminal costs
     * no wakeup and no write. */
    if (again || !status_line_open || state == nullptr || !g_string_equal(text, state->drawn)) {
        print_out("%s", text->str);
        status_line_open = true;
        set_status_line(isatty(2) == 1 ? text->str : nullptr);
        if (state != nullptr)
            g_string_assign(state->drawn, text->str);
    }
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
    set_status_line(nullptr);
}

void schedule_status_line(libzmp_t *instance);
void drop_source(GSource **source);

gboolean on_status_timer(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    draw_status_line(instance);
    schedule_status_line(instance);
    return G_SOURCE_REMOVE;
}

/* The line shows whole seconds: while playing, it is drawn again as the
 * position reaches the next one; otherwise nothing is timed, and it is
 * drawn when the player says something it shows has changed. */
void schedule_status_line(libzmp_t *instance)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr || !state->status_line)
        return;
    drop_source(&state->status_timer);
    if (!instance->play_started || instance->ended || instance->status != play_status::playing)
        return;
    std::int64_t position = player_position(instance);
    double rate = instance->rate > 0.0 ? instance->rate : 1.0;
    /* Just past the second, so that the position read then has reached
     * it; a position not known yet is looked at again in a second. */
    std::int64_t wait = position >= 0 ? GST_SECOND - position % GST_SECOND : GST_SECOND;
    auto wait_ms = static_cast<guint>(static_cast<double>(wait) / rate / GST_MSECOND) + status_margin_ms;
    state->status_timer = g_timeout_source_new(wait_ms);
    g_source_set_callback(state->status_timer, on_status_timer, instance, nullptr);
    (void) g_source_attach(state->status_timer, instance->context);
}

constexpr double rate_step = 0.1;

/* Volume in steps of 5 %, from silence to 150 %. */
constexpr double volume_step = 0.05;
constexpr double volume_most = 1.5;

void change_volume(libzmp_t *instance, double step)
{
    double volume = std::round((player_volume(instance) + step) / volume_step) * volume_step;
    volume = volume < 0.0 ? 0.0 : volume > volume_most ? volume_most : volume;
    player_set_volume(instance, volume);
    say("volume %d%%%s", static_cast<int>(std::lround(volume * 100.0)), player_muted(instance) ? " (muted)" : "");
}

/* What is known of the item playing, a line each. */
void print_tags(libzmp_t *instance)
{
    if (instance->current < 0 || instance->current >= instance->item_count) {
        print_out("nothing is playing\n");
        return;
    }
    const playlist_item &item = instance->items[instance->current];
    GString *text = g_string_new(nullptr);
    auto row = [&](const char *name, const char *value) {
        if (value == nullptr)
            return;
        g_string_append_printf(text, "  %-8s ", name);
        append_shown(text, value);
        g_string_append_c(text, '\n');
    };
    row("title", item_title(item));
    char *artists = item.artists != nullptr ? g_strjoinv(", ", item.artists) : nullptr;
    row("artist", artists);
    g_free(artists);
    row("album", item.album);
    if (item.track > 0)
        g_string_append_printf(text, "  %-8s %u\n", "track", item.track);
    row("file", item.name);
    std::int64_t duration = player_duration(instance);
    if (duration >= 0) {
        g_string_append_printf(text, "  %-8s ", "length");
        append_time(text, duration);
        g_string_append_c(text, '\n');
    }
    (void) pthread_mutex_lock(&saved_mode_lock);
    close_status_line();
    (void) pthread_mutex_unlock(&saved_mode_lock);
    print_out("%s", text->str);
    g_string_free(text, TRUE);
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
        else if (key == 'A')
            change_volume(instance, volume_step);
        else if (key == 'B')
            change_volume(instance, -volume_step);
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
    case '0': change_volume(instance, volume_step); break;
    case '9': change_volume(instance, -volume_step); break;
    case 'm':
        player_set_muted(instance, !player_muted(instance));
        say("%s", player_muted(instance) ? "muted" : "sound on");
        break;
    case 'l':
        player_set_loop(instance, !instance->loop_playlist, instance->repeat_item);
        say("loop the playlist: %s", instance->loop_playlist ? "on" : "off");
        break;
    case 'r':
        player_set_loop(instance, instance->loop_playlist, !instance->repeat_item);
        say("repeat the item: %s", instance->repeat_item ? "on" : "off");
        break;
    case 'i': print_tags(instance); break;
    case '[':
    case ']':
        player_set_rate(instance, instance->rate + (key == ']' ? rate_step : -rate_step));
        say("speed %.1fx", instance->rate);
        break;
    case '?':
    case 'h':
        (void) pthread_mutex_lock(&saved_mode_lock);
        close_status_line();
        (void) pthread_mutex_unlock(&saved_mode_lock);
        print_out("%s", keys_text());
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
    std::string_view command = text_part(text, first, text.find_last_not_of(blanks) - first + 1);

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
            if (state->status_line)
                draw_status_line(instance);
            return G_SOURCE_CONTINUE;
        }
        if (take_lines(instance, state, bytes, static_cast<std::size_t>(count))) {
            request_exit(instance);
            state->reads_input = false;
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
    state->reads_input = false;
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

void drop_source(GSource **source)
{
    if (*source == nullptr)
        return;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
}

void refresh(libzmp_t *instance);

gboolean on_foreground_check(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    if (!may_use(0))
        return G_SOURCE_CONTINUE;
    g_source_unref(instance->terminal->foreground_check);
    instance->terminal->foreground_check = nullptr;
    refresh(instance);
    return G_SOURCE_REMOVE;
}

/* Standard input is read once the playlist has started, so that commands
 * piped in at start act on it, and only from the foreground; in the
 * background zmp looks now and then whether it is there again. */
/* Commands act on the playlist: once the whole of it is known, or its
 * first item has begun (a large folder is still being read), or it has
 * ended. */
bool playlist_settled(const libzmp_t *instance)
{
    if (!instance->play_started || instance->pending_start >= 0)
        return false;
    return !instance->collecting || instance->ended
        || (instance->current >= 0 && instance->current < instance->item_count
            && instance->items[instance->current].played);
}

void follow_input(libzmp_t *instance, terminal_state *state)
{
    if (!state->reads_input && !key_mode_wanted.load())
        return;
    if (may_use(0)) {
        /* Back in the foreground: the keys take the terminal again. */
        if (state->foreground_check != nullptr && key_mode_wanted.load())
            (void) set_mode(key_mode);
        drop_source(&state->foreground_check);
        if (state->reads_input && playlist_settled(instance))
            watch_input(instance, state);
        return;
    }
    drop_source(&state->input);
    if (state->foreground_check == nullptr) {
        state->foreground_check = g_timeout_source_new(foreground_check_ms);
        g_source_set_callback(state->foreground_check, on_foreground_check, instance, nullptr);
        (void) g_source_attach(state->foreground_check, instance->context);
    }
}

/* Takes the terminal or leaves it, as zmp's place in the foreground now
 * says; redraws the status line at the terminal's width. */
void refresh(libzmp_t *instance)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr)
        return;
    if (key_mode_wanted.load())
        (void) set_mode(key_mode);
    follow_input(instance, state);
    if (state->status_line)
        draw_status_line(instance, true);
}

gboolean on_wake(gint fd, GIOCondition, gpointer data)
{
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    refresh(static_cast<libzmp_t *>(data));
    return G_SOURCE_CONTINUE;
}

void watch_terminal_signals(libzmp_t *instance, terminal_state *state)
{
    if (state->wake != nullptr)
        return;
    (void) pthread_once(&wake_pipe_once, make_wake_pipe);
    if (wake_pipe[0] < 0)
        return;
    state->wake = g_unix_fd_source_new(wake_pipe[0], G_IO_IN);
    g_source_set_callback(state->wake, G_SOURCE_FUNC(on_wake), instance, nullptr);
    (void) g_source_attach(state->wake, instance->context);
    set_handler(SIGTSTP, on_stop_signal);
    set_handler(SIGCONT, on_terminal_signal);
    set_handler(SIGWINCH, on_terminal_signal);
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
    /* Keys arrive one at a time and unechoed; Ctrl-C still interrupts. */
    key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    (void) pthread_mutex_unlock(&saved_mode_lock);
    /* Started in the background (zmp FILE &), the keys wait for the
     * foreground. */
    if (may_use(0) && !set_mode(key_mode)) {
        say("hotkeys: cannot set up the terminal: %s", error_text(errno));
        terminal_restore(instance);
        return -1;
    }
    key_mode_wanted.store(true);
    terminal_state *state = state_of(instance);
    state->hotkeys = true;
    state->reads_input = true;
    watch_terminal_signals(instance, state);
    follow_input(instance, state);
    return 0;
}

int terminal_start_console(libzmp_t *instance)
{
    terminal_state *state = state_of(instance);
    state->console = true;
    if (state->hotkeys) {
        print_out("%s", keys_text());
    } else {
        state->prompt = isatty(0) == 1;
        if (state->prompt)
            print_out("> ");
    }
    state->reads_input = true;
    /* In line mode on a terminal, a redrawn line would run over the
     * command being typed. */
    state->status_line = isatty(1) == 1 && (state->hotkeys || isatty(0) != 1);
    if (state->status_line)
        schedule_status_line(instance);
    if (isatty(0) == 1 || isatty(1) == 1)
        watch_terminal_signals(instance, state);
    follow_input(instance, state);
    return 0;
}

void terminal_notify(libzmp_t *instance, unsigned changes)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr)
        return;
    follow_input(instance, state);
    if ((changes & changed_tags) != 0 && instance->current >= 0 && instance->current < instance->item_count) {
        playlist_item &item = instance->items[instance->current];
        /* The item line, once its tags say more than its file name. */
        if (!item.announced && (item.title != nullptr || item.artists != nullptr)) {
            item.announced = true;
            GString *line = g_string_new(nullptr);
            append_tags(line, item);
            say("%s", line->str);
            g_string_free(line, TRUE);
        }
    }
    if (state->status_line && changes != 0) {
        draw_status_line(instance);
        schedule_status_line(instance);
    }
}

void terminal_seeked(libzmp_t *instance)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr || !state->status_line)
        return;
    draw_status_line(instance);
    schedule_status_line(instance);
}

void terminal_restore(libzmp_t *)
{
    key_mode_wanted.store(false);
    (void) pthread_mutex_lock(&saved_mode_lock);
    close_status_line();
    if (mode_saved) {
        (void) set_mode(saved_mode);
        mode_saved = false;
    }
    (void) pthread_mutex_unlock(&saved_mode_lock);
}

void terminal_stop(libzmp_t *instance)
{
    terminal_state *state = instance->terminal;
    if (state == nullptr)
        return;
    if (state->wake != nullptr) {
        for (int signo : {SIGTSTP, SIGCONT, SIGWINCH})
            set_handler(signo, SIG_DFL);
    }
    for (GSource **source : {&state->input, &state->status_timer, &state->wake, &state->foreground_check})
        drop_source(source);
    terminal_restore(instance);
    g_string_free(state->line, TRUE);
    g_string_free(state->drawn, TRUE);
    g_free(state);
    instance->terminal = nullptr;
}
