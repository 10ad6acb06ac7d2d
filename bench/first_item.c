/* Time to the first item: starts the GStreamer engine's zmp once and
 * measures the time from just before fork/exec to the moment it announces
 * its first item playing (the line 'morvane: playing "..." (1/N)' on its
 * standard error, which the engine writes as the stream starts at the
 * sinks), and its peak resident set.
 *
 *   first_item [-u] [-m PREFIX] [-w THREAD] [-h MS] PROGRAM [ARG...]
 *
 * -u: the child enters a new user namespace in which the caller's uid and
 *     gid are 1000 (zmp refuses the superuser), as `unshare --user
 *     --map-user=1000 --map-group=1000` does, without a second exec.
 * -m PREFIX: wait instead for the first line, on standard output or
 *     standard error (both come to us), that starts with PREFIX: with a
 *     fakesink that dumps what it renders ("00000000 "), exec to the
 *     first buffer rendered, for any program.
 * -w THREAD: once the first item plays, wait until the program has no
 *     thread of that name left (/proc/PID/task/{*}/comm, looked at every
 *     millisecond): with zmp-collection, until the whole collection has
 *     been read, so that the peak resident set holds every item.
 * -h MS: and keep the program running until MS milliseconds after its
 *     first item at least, so that peak resident sets are compared with
 *     playback under way in every case (a small collection ends before
 *     the pipeline has grown to its size, a large one after).
 * Then SIGTERM, and the child is reaped. Every wait is bounded by 60 s.
 *
 * The child reads /dev/null and writes its output to /dev/null; its
 * standard error comes to us and is copied to ours after the run (without
 * the lines before the first item, that is, all of it on failure).
 * One line on standard output:
 *   <ms to first item> <ms to THREAD gone, -1 if never seen> <VmHWM KiB
 *   just before SIGTERM> <ru_maxrss KiB from wait4> <items known at the
 *   first item> <exit status or -signal>
 * Exit status 0 when the first item was seen and the child exited with 0. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { wait_limit_ms = 60000 };

static const char *first_line = "morvane: playing \"";
static int output_too = 0;

static long long now_ns(void)
{
    struct timespec t;
    (void) clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void usage(void)
{
    fputs("usage: first_item [-u] [-m PREFIX] [-w THREAD] [-h MS] PROGRAM [ARG...]\n", stderr);
    exit(2);
}

static void fail(const char *what)
{
    fprintf(stderr, "first_item: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Only async-signal-safe calls between fork and exec. */
static int write_file(const char *path, const char *text, size_t length)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, length);
    (void) close(fd);
    return n == (ssize_t) length ? 0 : -1;
}

static void child_fail(const char *message, size_t length, int status)
{
    (void) write(2, message, length);
    _exit(status);
}

#define CHILD_FAIL(text, status) child_fail(text, sizeof text - 1, status)

static void run_child(char **program, const char *uid_map, const char *gid_map, int null_fd, int error_fd)
{
    if (uid_map != NULL) {
        if (unshare(CLONE_NEWUSER) != 0)
            CHILD_FAIL("first_item: unshare(CLONE_NEWUSER) failed\n", 126);
        if (write_file("/proc/self/setgroups", "deny", 4) != 0
            || write_file("/proc/self/uid_map", uid_map, strlen(uid_map)) != 0
            || write_file("/proc/self/gid_map", gid_map, strlen(gid_map)) != 0)
            CHILD_FAIL("first_item: cannot map the user namespace's ids\n", 126);
    }
    if (dup2(null_fd, 0) < 0 || dup2(output_too ? error_fd : null_fd, 1) < 0 || dup2(error_fd, 2) < 0)
        _exit(126);
    execvp(program[0], program);
    CHILD_FAIL("first_item: exec failed\n", 127);
}

/* The child's standard error so far. */
struct text {
    char *data;
    size_t length;
    size_t capacity;
};

/* Reads what is there; 0 at end of file. */
static int read_more(int fd, struct text *text)
{
    if (text->capacity - text->length < 4096) {
        text->capacity = text->capacity * 2 + 4096;
        text->data = realloc(text->data, text->capacity + 1);
        if (text->data == NULL)
            fail("realloc");
    }
    ssize_t n;
    do
        n = read(fd, text->data + text->length, text->capacity - text->length);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail("reading the child's standard error");
    text->length += (size_t) n;
    text->data[text->length] = '\0';
    return n > 0;
}

/* The offset of the first whole line starting with first_line, or -1. */
static long find_first_item(const struct text *text)
{
    for (const char *p = text->data; p != NULL && *p != '\0';) {
        const char *end = strchr(p, '\n');
        if (end == NULL)
            return -1;
        if (strncmp(p, first_line, strlen(first_line)) == 0)
            return p - text->data;
        p = end + 1;
    }
    return -1;
}

/* 1 while a thread of the process has that name, 0 when none has, -1
 * when the process's threads cannot be listed (it has ended). */
static int has_thread(pid_t pid, const char *name)
{
    char path[64];
    (void) snprintf(path, sizeof path, "/proc/%d/task", (int) pid);
    DIR *tasks = opendir(path);
    if (tasks == NULL)
        return -1;
    int found = 0;
    struct dirent *entry;
    while (!found && (entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] == '.')
            continue;
        char comm_path[320], comm[64];
        (void) snprintf(comm_path, sizeof comm_path, "/proc/%d/task/%s/comm", (int) pid, entry->d_name);
        int fd = open(comm_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, comm, sizeof comm - 1);
        (void) close(fd);
        if (n <= 0)
            continue;
        comm[n] = '\0';
        comm[strcspn(comm, "\n")] = '\0';
        found = strcmp(comm, name) == 0;
    }
    (void) closedir(tasks);
    return found;
}

static long vm_hwm_kib(pid_t pid)
{
    char path[64], status[8192];
    (void) snprintf(path, sizeof path, "/proc/%d/status", (int) pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, status, sizeof status - 1);
    (void) close(fd);
    if (n <= 0)
        return -1;
    status[n] = '\0';
    const char *field = strstr(status, "\nVmHWM:");
    return field != NULL ? strtol(field + 7, NULL, 10) : -1;
}

int main(int argc, char **argv)
{
    int user_namespace = 0;
    const char *thread = NULL;
    long hold_ms = 0;
    int option;
    while ((option = getopt(argc, argv, "+um:w:h:")) != -1) {
        if (option == 'u') {
            user_namespace = 1;
        } else if (option == 'm') {
            first_line = optarg;
            output_too = 1;
        } else if (option == 'w') {
            thread = optarg;
        } else if (option == 'h') {
            hold_ms = strtol(optarg, NULL, 10);
        } else {
            usage();
        }
    }
    if (optind >= argc)
        usage();
    char **program = &argv[optind];

    char uid_map[64], gid_map[64];
    (void) snprintf(uid_map, sizeof uid_map, "1000 %u 1\n", (unsigned) getuid());
    (void) snprintf(gid_map, sizeof gid_map, "1000 %u 1\n", (unsigned) getgid());
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipe_fds[2];
    if (null_fd < 0)
        fail("/dev/null");
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("pipe2");

    long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        run_child(program, user_namespace ? uid_map : NULL, gid_map, null_fd, pipe_fds[1]);
    (void) close(pipe_fds[1]);
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0)
        fail("pidfd_open");

    struct text error_text = {NULL, 0, 0};
    long first = -1;
    long long first_ns = -1, thread_gone_ns = -1;
    int open_pipe = 1, exited = 0;
    long long deadline = start + wait_limit_ms * 1000000LL;
    /* Until the first item plays, or the child ends. */
    while (first < 0 && open_pipe && !exited && now_ns() < deadline) {
        struct pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR)
            fail("poll");
        if (fds[0].revents != 0) {
            open_pipe = read_more(pipe_fds[0], &error_text);
            first = find_first_item(&error_text);
            if (first >= 0)
                first_ns = now_ns();
        } else if (fds[1].revents != 0) {
            exited = 1;
        }
    }
    long items = -1;
    if (first >= 0) {
        const char *count = strstr(error_text.data + first, "\" (1/");
        const char *end = strchr(error_text.data + first, '\n');
        if (count != NULL && count < end)
            items = strtol(count + 5, NULL, 10);
    }

    if (first >= 0 && thread != NULL) {
        /* Polled: a thread's end gives no event outside the process. Its
         * standard error is drained meanwhile so that it never blocks. */
        int seen = 0;
        while (now_ns() < deadline) {
            int present = has_thread(pid, thread);
            if (present < 0)
                break;
            if (present == 0) {
                if (seen)
                    thread_gone_ns = now_ns();
                break;
            }
            seen = 1;
            struct pollfd fds[1] = {{pipe_fds[0], POLLIN, 0}};
            if (open_pipe && poll(fds, 1, 1) > 0)
                open_pipe = read_more(pipe_fds[0], &error_text);
            else if (!open_pipe)
                (void) nanosleep(&(struct timespec){0, 1000000}, NULL);
        }
    }

    if (first >= 0) {
        long long until = first_ns + hold_ms * 1000000LL;
        while (now_ns() < until && now_ns() < deadline) {
            struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
            int ready = poll(fds, open_pipe ? 2 : 1, (int) ((until - now_ns()) / 1000000LL) + 1);
            if (ready < 0 && errno != EINTR)
                fail("poll");
            if (ready > 0 && fds[0].revents != 0)
                break;
            if (ready > 0 && open_pipe && fds[1].revents != 0)
                open_pipe = read_more(pipe_fds[0], &error_text);
        }
    }

    long hwm = vm_hwm_kib(pid);
    (void) kill(pid, first >= 0 && now_ns() < deadline ? SIGTERM : SIGKILL);
    /* Drained until the child has exited (not until end of file: a child
     * of its own could hold the pipe). */
    for (;;) {
        struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
        int ready = poll(fds, open_pipe ? 2 : 1, wait_limit_ms);
        if (ready == 0) {
            (void) kill(pid, SIGKILL);
            continue;
        }
        if (ready < 0 && errno != EINTR)
            fail("poll");
        if (fds[0].revents != 0)
            break;
        if (open_pipe && fds[1].revents != 0)
            open_pipe = read_more(pipe_fds[0], &error_text);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        fail("wait4");
    while (open_pipe) {
        struct pollfd fds[1] = {{pipe_fds[0], POLLIN, 0}};
        if (poll(fds, 1, 0) <= 0)
            break;
        open_pipe = read_more(pipe_fds[0], &error_text);
    }

    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (error_text.length > 0) {
        const char *shown = first >= 0 ? error_text.data + first : error_text.data;
        fputs(shown, stderr);
    }
    printf("%.3f %.3f %ld %ld %ld %d\n", first_ns >= 0 ? (double) (first_ns - start) / 1e6 : -1.0,
           thread_gone_ns >= 0 ? (double) (thread_gone_ns - start) / 1e6 : -1.0, hwm, usage.ru_maxrss, items,
           result);
    return first >= 0 && result == 0 ? 0 : 1;
}
