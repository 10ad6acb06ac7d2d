/* zmp: the process entry. Prepares the process, hands the command line to
 * the media engine, waits for a termination signal and shuts down within a
 * bounded window. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "engine_arguments.h"
#include "guards.h"
#include "morvane.h"

namespace {

constexpr char superuser_refusal[] =
    "ZMP is not supposed to be run as root. Sorry.\n"
    "If you need to use real-time priorities and/or privileged TCP ports\n"
    "you can use %s-wrapper (make sure it is Set-UID root and\n"
    "cannot be run by non-trusted users first).\n";
constexpr char banner[] = "ZMP media player %s (revision %s)\n";

constexpr char app_id[] = "org.Zorbatek.ZMP";
constexpr char app_version[] = "2.1.4";
constexpr char app_icon[] = "orustreamplayer";
constexpr char app_name[] = "ZMP media player";
constexpr char http_user_agent[] = "ZMP/2.1.4";

constexpr unsigned shutdown_window_seconds = 3;

/* Both live until the process exits, so that neither is ever lost: the list
 * must outlive the engine, and the credential text is deliberately kept
 * when the engine could not be created. The list's pointer is volatile:
 * nothing reads it back, and an optimiser would keep it in a register
 * only, leaving the list unreachable at exit. */
const char **volatile engine_argument_list = nullptr;
char *developer_key_text = nullptr;

/* Flush-to-zero and denormals-are-zero: denormal arithmetic is slow and
 * inaudible. Set before main so that every thread inherits it. */
__attribute__((constructor)) void set_floating_point_mode()
{
    _mm_setcsr(_mm_getcsr() | 0x8040);
}

/* The engine's only way to end the run; callable from any thread. */
void request_main_thread_exit(void *opaque)
{
    (void) pthread_kill(*static_cast<pthread_t *>(opaque), SIGTERM);
}

/* After the shutdown window, an interrupt ends the process at once even if
 * the engine is still being released. */
void on_shutdown_timeout(int)
{
    (void) signal(SIGINT, SIG_DFL);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr) {
        std::fputs("zmp: started without a program name; refusing to run\n", stderr);
        return 1;
    }

    (void) signal(SIGPIPE, SIG_IGN);
    (void) signal(SIGCHLD, SIG_DFL);

    (void) setenv("MALLOC_CHECK_", "2", 1);
    (void) setenv("GNOME_DISABLE_CRASH_DIALOG", "1", 1);
    (void) unsetenv("DESKTOP_STARTUP_ID");

    if (geteuid() == 0) {
        std::fprintf(stderr, superuser_refusal, argv[0]);
        return 1;
    }

    (void) setlocale(LC_ALL, "");

    if (isatty(2)) {
        const char *version = libzmp_get_version();
        const char *changeset = libzmp_get_changeset();
        std::fprintf(stderr, banner, version, changeset);
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGCHLD);

    pthread_t main_thread_id = pthread_self();
    /* Every engine thread is created after this and inherits the mask, so
     * that only the wait below ever takes a termination signal. */
    (void) pthread_sigmask(SIG_SETMASK, &set, nullptr);

    engine_argument_list = static_cast<const char **>(
        std::malloc((static_cast<std::size_t>(argc) + 3) * sizeof *engine_argument_list));
    int count = -1;
    if (engine_argument_list != nullptr)
        count = build_engine_arguments(argc, argv, engine_argument_list, &developer_key_text);
    if (count < 0) {
        std::fputs("zmp: out of memory while building the engine's argument list\n", stderr);
        return 1;
    }

    enable_call_guards();

    libzmp_t *engine = libzmp_new(count, engine_argument_list);
    if (engine == nullptr)
        return 1;

    int status = 1;
    libzmp_set_exit_handler(engine, request_main_thread_exit, &main_thread_id);
    libzmp_set_app_id(engine, app_id, app_version, app_icon);
    libzmp_set_user_agent(engine, app_name, http_user_agent);

    (void) libzmp_add_intf(engine, "hotkeys,none");
    (void) libzmp_add_intf(engine, "globalhotkeys,none");
    (void) libzmp_add_intf(engine, "dbus,none");

    if (libzmp_add_intf(engine, nullptr) == 0) {
        libzmp_playlist_play(engine, -1, 0, nullptr);

        sigdelset(&set, SIGCHLD);
        (void) pthread_sigmask(SIG_SETMASK, &set, nullptr);

        /* Started with hangups ignored (nohup): a hangup must not end the run. */
        struct sigaction old_hangup;
        if (sigaction(SIGHUP, nullptr, &old_hangup) == 0 && old_hangup.sa_handler == SIG_IGN)
            sigdelset(&set, SIGHUP);
        sigdelset(&set, SIGPIPE);

        int signum;
        (void) sigwait(&set, &signum);

        /* Shutdown window: a second interrupt does not cut the release short,
         * but one after the window ends the process. */
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGALRM);
        (void) signal(SIGINT, SIG_IGN);
        (void) signal(SIGALRM, on_shutdown_timeout);
        (void) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        (void) alarm(shutdown_window_seconds);
        status = 0;
    }

    libzmp_release(engine);
    std::free(developer_key_text);
    developer_key_text = nullptr;
    return status;
}
