/* Shutdown latency: starts one or more launchers many times, alternating
 * between them, and measures for every run the time from SIGTERM to the
 * process's exit, the signal being sent only once the launcher idles in
 * its signal wait with the engine running.
 *
 *   shutdown_latency [-u] COUNT LOG_DIR PROGRAM [ARG...] [::: PROGRAM [ARG...]]...
 *
 * Each run gets MORVANE_CALL_LOG=LOG_DIR/call-log.<program>.<round>, a fresh
 * file. The run is ready when that log holds the line
 * "libzmp_playlist_play -1 0 NULL", the process has one thread left (the
 * stand-in's player thread, which ends at once on an empty playlist, is
 * gone) and the main thread is blocked in rt_sigtimedwait (the first field
 * of /proc/PID/syscall; "State: S" where that file cannot be read). Then
 * the clock starts, SIGTERM goes through a pidfd, and the clock stops when
 * the pidfd polls readable (the whole process has exited, its memory torn
 * down); the child is reaped after that. A run counts only if the program
 * exited with status 0 and its log ends with "event released".
 *
 * The log is watched with inotify; the last, short step (the player thread
 * ending, the main thread entering its wait) with a poll of /proc every
 * 20 microseconds. Every wait is bounded by 20 s.
 *
 * Each round runs every program once; odd rounds in reverse order, so that
 * a drift in the machine's load weighs on all alike. -u: each child enters
 * a new user namespace before exec (a launcher refusing the superuser then
 * runs when started by root; all programs get it, to be compared alike).
 * Children read /dev/null, write their standard output to /dev/null and
 * their standard error to LOG_DIR/stderr.<program>.
 * One line per run on standard output:
 *   <program index> <round> <nanoseconds from SIGTERM to exit> <exit status or -signal> */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_programs = 8, wait_limit_ms = 20000, proc_poll_interval_ns = 20000 };

static const char ready_line[] = "libzmp_playlist_play -1 0 NULL\n";
static const char released_line[] = "event released\n";
static const char log_variable[] = "MORVANE_CALL_LOG=";

extern char **environ;

static long long now_ns(void)
{
    struct timespec t;
    (void) clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void usage(void)
{
    fputs("usage: shutdown_latency [-u] COUNT LOG_DIR PROGRAM [ARG...] [::: PROGRAM [ARG...]]...\n", stderr);
    exit(2);
}

static void fail(const char *what)
{
    fprintf(stderr, "shutdown_latency: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* The whole log so far, grown as the child appends to it. */
struct log_text {
    char *text;
    size_t length;
    size_t capacity;
};

static void read_more(int fd, struct log_text *log)
{
    for (;;) {
        if (log->capacity - log->length < 4096) {
            log->capacity = log->capacity * 2 + 4096;
            log->text = realloc(log->text, log->capacity + 1);
            if (log->text == NULL)
                fail("realloc");
        }
        ssize_t n = pread(fd, log->text + log->length, log->capacity - log->length, (off_t) log->length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("reading the call log");
        if (n == 0)
            break;
        log->length += (size_t) n;
    }
    log->text[log->length] = '\0';
}

/* line ends in '\n' and is matched whole. */
static int has_line(const struct log_text *log, const char *line)
{
    size_t length = strlen(line);
    for (const char *p = log->text; p != NULL && *p != '\0';) {
        if (strncmp(p, line, length) == 0)
            return 1;
        p = strchr(p, '\n');
        if (p != NULL)
            ++p;
    }
    return 0;
}

static int ends_with_line(const struct log_text *log, const char *line)
{
    size_t length = strlen(line);
    return log->length >= length && memcmp(log->text + log->length - length, line, length) == 0 &&
           (log->length == length || log->text[log->length - length - 1] == '\n');
}

static int read_proc_file(pid_t pid, const char *name, char *buffer, size_t size)
{
    char path[64];
    (void) snprintf(path, sizeof path, "/proc/%d/%s", (int) pid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buffer, size - 1);
    (void) close(fd);
    if (n < 0)
        return -1;
    buffer[n] = '\0';
    return 0;
}

/* 1 when the process has a single thread, blocked in its signal wait. */
static int in_signal_wait(pid_t pid)
{
    char status[4096];
    if (read_proc_file(pid, "status", status, sizeof status) != 0)
        return 0;
    const char *threads = strstr(status, "\nThreads:\t");
    if (threads == NULL || strtol(threads + 10, NULL, 10) != 1)
        return 0;
    char syscall_line[256];
    if (read_proc_file(pid, "syscall", syscall_line, sizeof syscall_line) == 0)
        return strncmp(syscall_line, "128 ", 4) == 0; /* rt_sigtimedwait on x86-64 */
    return strstr(status, "\nState:\tS") != NULL;
}

/* Only async-signal-safe calls between fork and exec. */
static void run_child(char **program, char **environment, int new_user_namespace, int null_fd, int error_fd)
{
    if (new_user_namespace && unshare(CLONE_NEWUSER) != 0) {
        static const char message[] = "shutdown_latency: unshare(CLONE_NEWUSER) failed\n";
        (void) write(2, message, sizeof message - 1);
        _exit(126);
    }
    if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(error_fd, 2) < 0)
        _exit(126);
    execvpe(program[0], program, environment);
    static const char message[] = "shutdown_latency: exec failed\n";
    (void) write(2, message, sizeof message - 1);
    _exit(127);
}

/* Our environment less any MORVANE_CALL_LOG, with one free slot for it
 * (at index *slot) and the terminating null. */
static char **child_environment(size_t *slot)
{
    size_t count = 0;
    while (environ[count] != NULL)
        ++count;
    char **environment = calloc(count + 2, sizeof *environment);
    if (environment == NULL)
        fail("calloc");
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (strncmp(environ[i], log_variable, sizeof log_variable - 1) != 0)
            environment[kept++] = environ[i];
    *slot = kept;
    return environment;
}

/* One run; returns the nanoseconds from SIGTERM to the exit, and the exit
 * status (or -signal) in *result. */
static long long run_once(char **program, int index, long round, const char *log_dir, char **environment,
                          size_t slot, int new_user_namespace, int null_fd, int error_fd, int *result)
{
    char log_path[4096];
    if ((size_t) snprintf(log_path, sizeof log_path, "%s/call-log.%d.%ld", log_dir, index, round) >= sizeof log_path) {
        fputs("shutdown_latency: LOG_DIR is too long\n", stderr);
        exit(1);
    }
    (void) unlink(log_path);
    /* Created here, so that the watch can be set before the child starts;
     * writable by the overflow user a child becomes in its namespace. */
    int log_fd = open(log_path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (log_fd < 0 || fchmod(log_fd, 0666) != 0)
        fail(log_path);
    int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, log_path, IN_MODIFY) < 0)
        fail("inotify");

    char variable[sizeof log_variable + sizeof log_path];
    (void) snprintf(variable, sizeof variable, "%s%s", log_variable, log_path);
    environment[slot] = variable;
    environment[slot + 1] = NULL;

    (void) fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
        run_child(program, environment, new_user_namespace, null_fd, error_fd);
    /* Not reaped before the pidfd is open, so the pid cannot be reused. */
    int pid_fd = pidfd_open(child, 0);
    if (pid_fd < 0)
        fail("pidfd_open");

    struct log_text log = {NULL, 0, 0};
    long long deadline = now_ns() + (long long) wait_limit_ms * 1000000LL;
    int ready = 0;
    int exited_early = 0;
    while (!ready && !exited_early && now_ns() < deadline) {
        read_more(log_fd, &log);
        if (has_line(&log, ready_line)) {
            if (in_signal_wait(child)) {
                ready = 1;
                break;
            }
            struct pollfd exit_poll = {pid_fd, POLLIN, 0};
            if (poll(&exit_poll, 1, 0) > 0) {
                exited_early = 1;
                break;
            }
            struct timespec pause = {0, proc_poll_interval_ns};
            (void) nanosleep(&pause, NULL);
            continue;
        }
        struct pollfd waits[2] = {{watch_fd, POLLIN, 0}, {pid_fd, POLLIN, 0}};
        int remaining_ms = (int) ((deadline - now_ns()) / 1000000LL) + 1;
        if (poll(waits, 2, remaining_ms) < 0 && errno != EINTR)
            fail("poll");
        if (waits[0].revents & POLLIN) {
            char events[4096];
            while (read(watch_fd, events, sizeof events) > 0) {
            }
        }
        if (waits[1].revents & POLLIN) {
            read_more(log_fd, &log);
            exited_early = !has_line(&log, ready_line);
        }
    }
    if (!ready) {
        fprintf(stderr, "shutdown_latency: %s %s (round %ld; standard error in %s/stderr.%d); call log %s:\n%s",
                program[0], exited_early ? "exited before its signal wait" : "did not reach its signal wait in time",
                round, log_dir, index, log_path, log.text != NULL ? log.text : "");
        (void) kill(child, SIGKILL);
        (void) waitpid(child, NULL, 0);
        exit(1);
    }

    long long start = now_ns();
    if (pidfd_send_signal(pid_fd, SIGTERM, NULL, 0) != 0)
        fail("pidfd_send_signal");
    struct pollfd exit_poll = {pid_fd, POLLIN, 0};
    int polled;
    do
        polled = poll(&exit_poll, 1, wait_limit_ms);
    while (polled < 0 && errno == EINTR);
    long long elapsed = now_ns() - start;
    if (polled == 0) {
        fprintf(stderr, "shutdown_latency: %s did not exit within %d ms of SIGTERM (round %ld)\n", program[0],
                wait_limit_ms, round);
        (void) kill(child, SIGKILL);
        (void) waitpid(child, NULL, 0);
        exit(1);
    }
    if (polled < 0)
        fail("poll");

    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PIDFD, (id_t) pid_fd, &info, WEXITED) != 0)
        fail("waitid");
    *result = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;

    read_more(log_fd, &log);
    if (*result == 0 && !ends_with_line(&log, released_line)) {
        fprintf(stderr, "shutdown_latency: %s exited without releasing the engine (round %ld); call log %s:\n%s",
                program[0], round, log_path, log.text);
        exit(1);
    }

    free(log.text);
    (void) close(pid_fd);
    (void) close(watch_fd);
    (void) close(log_fd);
    (void) unlink(log_path);
    return elapsed;
}

int main(int argc, char **argv)
{
    int new_user_namespace = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-u") == 0) {
        new_user_namespace = 1;
        ++a;
    }
    if (a + 2 >= argc)
        usage();
    char *end;
    long count = strtol(argv[a], &end, 10);
    if (*end != '\0' || count <= 0)
        usage();
    const char *log_dir = argv[a + 1];
    a += 2;

    /* Split the rest at ":::" in place. */
    char **programs[max_programs];
    int program_count = 0;
    programs[program_count++] = &argv[a];
    for (int i = a; i < argc; ++i) {
        if (strcmp(argv[i], ":::") != 0)
            continue;
        argv[i] = NULL;
        if (program_count == max_programs || i + 1 >= argc)
            usage();
        programs[program_count++] = &argv[i + 1];
    }
    for (int p = 0; p < program_count; ++p)
        if (programs[p][0] == NULL)
            usage();

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        fail("/dev/null");
    int error_fds[max_programs];
    for (int p = 0; p < program_count; ++p) {
        char path[4096];
        (void) snprintf(path, sizeof path, "%s/stderr.%d", log_dir, p);
        error_fds[p] = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
        if (error_fds[p] < 0)
            fail(path);
    }
    size_t slot;
    char **environment = child_environment(&slot);

    for (long round = 0; round < count; ++round) {
        for (int k = 0; k < program_count; ++k) {
            int p = round % 2 == 0 ? k : program_count - 1 - k;
            int result;
            long long elapsed = run_once(programs[p], p, round, log_dir, environment, slot, new_user_namespace,
                                         null_fd, error_fds[p], &result);
            printf("%d %ld %lld %d\n", p, round, elapsed, result);
        }
    }
    return 0;
}
