/* The stand-in engine's output: lines built in memory and written whole, to
 * stderr, stdout or the call log, and the call log's descriptor. Nothing
 * here writes through stdio streams: a write(2) per line keeps lines from
 * several threads apart, and builds no line while holding a stream lock. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace {

/* -1 while there is no log. Replaced only by libzmp_new, before the
 * instance has threads; atomic so that a thread of an earlier instance
 * still writing is not a data race. */
std::atomic<int> log_fd{-1};
pthread_once_t environment_log_once = PTHREAD_ONCE_INIT;

/* Makes room for extra more bytes; on allocation failure the line simply
 * stays shorter, which is better than losing it. */
bool reserve(text_line &line, std::size_t extra)
{
    if (line.length + extra <= line.capacity)
        return true;
    std::size_t wanted = line.capacity * 2;
    if (wanted < line.length + extra)
        wanted = line.length + extra;
    char *grown = static_cast<char *>(
        line.data == line.fixed ? std::malloc(wanted) : std::realloc(line.data, wanted));
    if (grown == nullptr)
        return false;
    if (line.data == line.fixed)
        std::memcpy(grown, line.fixed, line.length);
    line.data = grown;
    line.capacity = wanted;
    return true;
}

// The callers' formats are checked where they are written.
__attribute__((format(printf, 2, 0)))
void add_formatted(text_line &line, const char *format, va_list arguments)
{
    va_list again;
    va_copy(again, arguments);
    int needed = std::vsnprintf(line.data + line.length, line.capacity - line.length, format, arguments);
    if (needed > 0) {
        auto size = static_cast<std::size_t>(needed);
        if (line.length + size < line.capacity)
            line.length += size;
        else if (reserve(line, size + 1)) {
            (void) std::vsnprintf(line.data + line.length, size + 1, format, again);
            line.length += size;
        }
    }
    va_end(again);
}

/* Writes all of it, going on after an interruption or a short write. */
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

/* Opens path for appending on a descriptor of 3 or more, so that a closed
 * standard descriptor is never taken over by the log. */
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

/* origin names where the path came from, or is empty. */
void report_log_open_failure(const char *path, const char *origin, int error)
{
    text_line line;
    line_begin(line);
    add(line, "morvane: cannot open the call log ");
    add_quoted(line, path);
    add_format(line, "%s: %s", origin, error_text(error));
    write_line(2, line);
    line_end(line);
}

void open_environment_log()
{
    const char *path = getenv("MORVANE_CALL_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    int fd = open_log_file(path);
    if (fd < 0) {
        report_log_open_failure(path, " (MORVANE_CALL_LOG)", errno);
        return;
    }
    log_fd.store(fd);
}

} // namespace

void line_begin(text_line &line)
{
    line.data = line.fixed;
    line.length = 0;
    line.capacity = sizeof line.fixed;
}

void line_end(text_line &line)
{
    if (line.data != line.fixed)
        std::free(line.data);
    line_begin(line);
}

void add(text_line &line, std::string_view text)
{
    if (!reserve(line, text.size()))
        return;
    std::memcpy(line.data + line.length, text.data(), text.size());
    line.length += text.size();
}

void add_format(text_line &line, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    add_formatted(line, format, arguments);
    va_end(arguments);
}

void add_quoted(text_line &line, const char *text)
{
    if (text == nullptr) {
        add(line, "NULL");
        return;
    }
    add_quoted(line, std::string_view(text));
}

void add_quoted(text_line &line, std::string_view text)
{
    add(line, "\"");
    for (const char &c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\\': add(line, "\\\\"); break;
        case '"': add(line, "\\\""); break;
        case '\n': add(line, "\\n"); break;
        case '\t': add(line, "\\t"); break;
        default:
            if (byte < 0x20 || byte >= 0x7f)
                add_format(line, "\\x%02x", byte);
            else
                add(line, std::string_view(&c, 1));
        }
    }
    add(line, "\"");
}

void add_seconds(text_line &line, std::int64_t ns)
{
    std::int64_t tenths = ns / 100'000'000;
    add_format(line, "%lld.%lld", static_cast<long long>(tenths / 10), static_cast<long long>(tenths % 10));
}

void write_line(int fd, text_line &line)
{
    add(line, "\n");
    /* zmp writes its guard reports through the stderr stream, a piece at a
     * time under the stream's lock; taking that lock keeps our lines out
     * of the middle of theirs. It is never held while waiting for
     * anything but the write. */
    if (fd == 2)
        flockfile(stderr);
    write_all(fd, line.data, line.length);
    if (fd == 2)
        funlockfile(stderr);
    line.length = 0;
}

void say(const char *format, ...)
{
    text_line line;
    line_begin(line);
    add(line, "morvane: ");
    va_list arguments;
    va_start(arguments, format);
    add_formatted(line, format, arguments);
    va_end(arguments);
    write_line(2, line);
    line_end(line);
}

void print_out(const char *format, ...)
{
    text_line line;
    line_begin(line);
    va_list arguments;
    va_start(arguments, format);
    add_formatted(line, format, arguments);
    va_end(arguments);
    write_all(1, line.data, line.length);
    line_end(line);
}

const char *error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void call_log_init()
{
    (void) pthread_once(&environment_log_once, open_environment_log);
}

bool call_log_open(const char *path)
{
    int fd = open_log_file(path);
    if (fd < 0) {
        report_log_open_failure(path, "", errno);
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

void log_line(text_line &line)
{
    int fd = log_fd.load();
    if (fd >= 0)
        write_line(fd, line);
    else
        line.length = 0;
}

void log_format(const char *format, ...)
{
    int fd = log_fd.load();
    if (fd < 0)
        return;
    text_line line;
    line_begin(line);
    va_list arguments;
    va_start(arguments, format);
    add_formatted(line, format, arguments);
    va_end(arguments);
    write_line(fd, line);
    line_end(line);
}
