/* Starts one or more programs many times, alternating between them, and
 * prints for every run its wall time from fork to reaping and its peak
 * resident set as the kernel accounts it (ru_maxrss from wait4).
 *
 *   run_many [-u] COUNT PROGRAM [ARG...] [::: PROGRAM [ARG...]]...
 *
 * Each round runs every program once; odd rounds run them in reverse
 * order, so that a drift in the machine's load weighs on all alike.
 * -u: each child enters a new user namespace before exec, so that a
 * program refusing the superuser runs when started by root (all programs
 * get it, so that they are compared alike).
 * Children read /dev/null and write their output to /dev/null; their
 * standard error is ours. One line per run on standard output:
 *   <program index> <round> <nanoseconds> <maxrss KiB> <exit status or -signal>
 *   <user CPU microseconds> <system CPU microseconds> <voluntary context
 *   switches> <involuntary context switches> */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_programs = 8 };

static long long now_ns(void)
{
    struct timespec t;
    (void) clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void usage(void)
{
    fputs("usage: run_many [-u] COUNT PROGRAM [ARG...] [::: PROGRAM [ARG...]]...\n", stderr);
    exit(2);
}

/* Only async-signal-safe calls between fork and exec. */
static void run_child(char **program, int new_user_namespace, int null_fd)
{
    if (new_user_namespace && unshare(CLONE_NEWUSER) != 0) {
        static const char message[] = "run_many: unshare(CLONE_NEWUSER) failed\n";
        (void) write(2, message, sizeof message - 1);
        _exit(126);
    }
    if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0)
        _exit(126);
    execvp(program[0], program);
    static const char message[] = "run_many: exec failed\n";
    (void) write(2, message, sizeof message - 1);
    _exit(127);
}

int main(int argc, char **argv)
{
    int new_user_namespace = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-u") == 0) {
        new_user_namespace = 1;
        ++a;
    }
    if (a + 1 >= argc)
        usage();
    char *end;
    long count = strtol(argv[a], &end, 10);
    if (*end != '\0' || count <= 0)
        usage();
    ++a;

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
    if (null_fd < 0) {
        perror("run_many: /dev/null");
        return 1;
    }

    for (long round = 0; round < count; ++round) {
        for (int k = 0; k < program_count; ++k) {
            int p = round % 2 == 0 ? k : program_count - 1 - k;
            (void) fflush(stdout);
            long long start = now_ns();
            pid_t child = fork();
            if (child < 0) {
                perror("run_many: fork");
                return 1;
            }
            if (child == 0)
                run_child(programs[p], new_user_namespace, null_fd);
            int status;
            struct rusage usage_of_child;
            pid_t reaped;
            do
                reaped = wait4(child, &status, 0, &usage_of_child);
            while (reaped < 0 && errno == EINTR);
            long long elapsed = now_ns() - start;
            if (reaped < 0) {
                perror("run_many: wait4");
                return 1;
            }
            int result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            printf("%d %ld %lld %ld %d %lld %lld %ld %ld\n", p, round, elapsed, usage_of_child.ru_maxrss, result,
                   (long long) usage_of_child.ru_utime.tv_sec * 1000000LL + usage_of_child.ru_utime.tv_usec,
                   (long long) usage_of_child.ru_stime.tv_sec * 1000000LL + usage_of_child.ru_stime.tv_usec,
                   usage_of_child.ru_nvcsw, usage_of_child.ru_nivcsw);
        }
    }
    return 0;
}
