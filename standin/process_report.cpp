/* --report-process: what the engine finds of the process the launcher
 * prepared (threads, environment, locale, signal masks and dispositions,
 * floating-point mode), written to the call log for the tests to check. */
#include <dirent.h>
#include <signal.h>
#include <xmmintrin.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace {

constexpr const char *reported_variables[] = {
    "MALLOC_CHECK_", "GNOME_DISABLE_CRASH_DIALOG", "DESKTOP_STARTUP_ID", "LC_ALL", "LANG",
};

struct named_signal {
    int number;
    const char *name;
};

constexpr named_signal reported_signals[] = {
    {SIGPIPE, "SIGPIPE"}, {SIGCHLD, "SIGCHLD"}, {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}, {SIGALRM, "SIGALRM"},
};

/* What a thread sees of itself. */
struct thread_view {
    unsigned long long blocked; /* bit signo - 1, as SigBlk in /proc */
    unsigned mxcsr;
};

thread_view look_at_this_thread()
{
    thread_view view{0, _mm_getcsr()};
    sigset_t blocked;
    (void) pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int signo = 1; signo <= 64; ++signo) {
        if (sigismember(&blocked, signo) == 1)
            view.blocked |= 1ull << (signo - 1);
    }
    return view;
}

void *look_from_new_thread(void *result)
{
    *static_cast<thread_view *>(result) = look_at_this_thread();
    return nullptr;
}

int count_threads()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    (void) closedir(tasks);
    return count;
}

const char *disposition(int signo)
{
    struct sigaction action;
    if (sigaction(signo, nullptr, &action) != 0)
        return "unknown";
    if (action.sa_handler == SIG_IGN)
        return "ignore";
    if (action.sa_handler == SIG_DFL)
        return "default";
    return "handler";
}

void log_quoted(const char *prefix, const char *text)
{
    text_line line;
    line_begin(line);
    add(line, prefix);
    add_quoted(line, text);
    log_line(line);
    line_end(line);
}

} // namespace

void report_process()
{
    if (!call_log_enabled())
        return;
    /* Counted first: the probe thread below is not the launcher's. */
    log_format("process threads %d", count_threads());

    for (const char *name : reported_variables) {
        text_line line;
        line_begin(line);
        add_format(line, "process env %s ", name);
        add_quoted(line, getenv(name));
        log_line(line);
        line_end(line);
    }
    log_quoted("process locale ", setlocale(LC_ALL, nullptr));

    /* A thread the engine creates inherits the caller's mask and
     * floating-point mode; the probe shows what engine threads get. */
    thread_view caller = look_at_this_thread();
    thread_view created{};
    pthread_t probe;
    bool probed = pthread_create(&probe, nullptr, look_from_new_thread, &created) == 0;
    if (probed)
        (void) pthread_join(probe, nullptr);

    log_format("process sigmask caller %016llx", caller.blocked);
    if (probed)
        log_format("process sigmask thread %016llx", created.blocked);
    else
        log_format("process sigmask thread unknown");
    for (const named_signal &signal : reported_signals)
        log_format("process disposition %s %s", signal.name, disposition(signal.number));
    log_format("process mxcsr caller 0x%04x", caller.mxcsr);
    if (probed)
        log_format("process mxcsr thread 0x%04x", created.mxcsr);
    else
        log_format("process mxcsr thread unknown");
}
