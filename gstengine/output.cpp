/* The GStreamer engine's output: messages on stderr and stdout and the call
 * log, each line written with one write(2) so that lines of several
 * threads never interleave. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace {

std::atomic<int> log_fd{-1};
std::atomic<bool> status_line_shown{false};
/* What the status line shows ("\r\x1b[K..."), while it stands on
 * standard error's terminal: a message ends it, and it is drawn again
 * under the message, so that it stays on the screen between redraws. */
pthread_mutex_t status_line_lock = PTHREAD_MUTEX_INITIALIZER;
char *status_line_text = nullptr;
pthread_once_t environment_log_once = PTHREAD_ONCE_INIT;

void write_all(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_text(int fd, GString *text)
{
    /* zmp writes its guard reports through the stderr stream under its
     * lock; taking it keeps our lines out of the middle of theirs. */
    if (fd == 2)
        flockfile(stderr);
    write_all(fd, text->str, text->len);
    if (fd == 2)
        funlockfile(stderr);
}

void write_line(int fd, GString *line)
{
    g_string_append_c(line, '\n');
    write_text(fd, line);
}

/* On a descriptor of 3 or more, so that a closed standard descriptor is
 * never taken over by the log. */
int open_log_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || fd >= 3)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    (void) close(fd);
    errno = error;
    return moved;
}

void open_environment_log()
{
    const char *path = getenv("MORVANE_CALL_LOG");
    if (path != nullptr && path[0] != '\0')
        (void) call_log_open(path);
}

} // namespace

void say(const char *format, ...)
{
    GString *line = g_string_new(nullptr);
    va_list arguments;
    va_start(arguments, format);
    g_string_append_vprintf(line, format, arguments);
    va_end(arguments);
    if (!status_line_shown.load()) {
        g_string_prepend(line, "morvane: ");
        write_line(2, line);
    } else {
        (void) pthread_mutex_lock(&status_line_lock);
        g_string_prepend(line, status_line_text != nullptr ? "\r\x1b[Kmorvane: " : "morvane: ");
        g_string_append_c(line, '\n');
        if (status_line_text != nullptr)
            g_string_append(line, status_line_text);
        write_text(2, line);
        (void) pthread_mutex_unlock(&status_line_lock);
    }
    g_string_free(line, TRUE);
}

void print_out(const char *format, ...)
{
    GString *line = g_string_new(nullptr);
    va_list arguments;
    va_start(arguments, format);
    g_string_append_vprintf(line, format, arguments);
    va_end(arguments);
    write_all(1, line->str, line->len);
    g_string_free(line, TRUE);
}

void set_status_line(const char *text)
{
    (void) pthread_mutex_lock(&status_line_lock);
    g_free(status_line_text);
    status_line_text = g_strdup(text);
    status_line_shown.store(text != nullptr);
    (void) pthread_mutex_unlock(&status_line_lock);
}

const char *error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void append_quoted(GString *line, const char *text)
{
    if (text == nullptr) {
        g_string_append(line, "NULL");
        return;
    }
    g_string_append_c(line, '"');
    for (const char *p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        switch (byte) {
        case '\\': g_string_append(line, "\\\\"); break;
        case '"': g_string_append(line, "\\\""); break;
        case '\n': g_string_append(line, "\\n"); break;
        case '\t': g_string_append(line, "\\t"); break;
        default:
            if (byte < 0x20 || byte >= 0x7f)
                g_string_append_printf(line, "\\x%02x", byte);
            else
                g_string_append_c(line, *p);
        }
    }
    g_string_append_c(line, '"');
}

void call_log_init()
{
    (void) pthread_once(&environment_log_once, open_environment_log);
}

bool call_log_open(const char *path)
{
    int fd = open_log_file(path);
    if (fd < 0) {
        say("cannot open the call log \"%s\": %s", path, error_text(errno));
        return false;
    }
    int previous = log_fd.exchange(fd);
    if (previous >= 0)
        (void) close(previous);
    return true;
}

bool call_log_enabled()
{
    return log_fd.load() >= 0;
}

void log_line(GString *line)
{
    int fd = log_fd.load();
    if (fd >= 0)
        write_line(fd, line);
}

void log_format(const char *format, ...)
{
    if (!call_log_enabled())
        return;
    GString *line = g_string_new(nullptr);
    va_list arguments;
    va_start(arguments, format);
    g_string_append_vprintf(line, format, arguments);
    va_end(arguments);
    log_line(line);
    g_string_free(line, TRUE);
}

void log_item_event(const char *name, int index, const char *text)
{
    if (!call_log_enabled())
        return;
    GString *line = g_string_new(nullptr);
    g_string_append_printf(line, "event %s %d ", name, index);
    append_quoted(line, text);
    log_line(line);
    g_string_free(line, TRUE);
}
