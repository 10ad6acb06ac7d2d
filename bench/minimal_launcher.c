/* The baseline of the launcher's cost: the engine calls zmp makes, in the
 * same order and with the same kind of argument list and signal handling,
 * and nothing else (no process preparation, no guards, no shutdown window).
 * What zmp costs beyond this program is the launcher's own overhead. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include "morvane.h"

/* As long as zmp's option: the prefix and 55 printable characters. */
static const char developer_key_option[] =
    "--oru-developer-key=baseline-credential:for-benchmarks-only-0123456789abcde";
_Static_assert(sizeof developer_key_option - 1 == 75, "the developer key option has 75 characters");

static void request_main_thread_exit(void *opaque)
{
    (void) pthread_kill(*(pthread_t *) opaque, SIGTERM);
}

int main(int argc, char **argv)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGCHLD);

    pthread_t main_thread_id = pthread_self();
    (void) pthread_sigmask(SIG_SETMASK, &set, NULL);

    const char **list = malloc(((size_t) argc + 3) * sizeof *list);
    if (list == NULL)
        return 1;
    list[0] = "--no-ignore-config";
    list[1] = "--media-library";
    for (int i = 1; i < argc; ++i)
        list[i + 1] = argv[i];
    list[argc + 1] = developer_key_option;
    list[argc + 2] = NULL;

    libzmp_t *engine = libzmp_new(argc + 2, list);
    if (engine == NULL)
        return 1;

    libzmp_set_exit_handler(engine, request_main_thread_exit, &main_thread_id);
    libzmp_set_app_id(engine, "org.Zorbatek.ZMP", "2.1.4", "orustreamplayer");
    libzmp_set_user_agent(engine, "ZMP media player", "ZMP/2.1.4");
    (void) libzmp_add_intf(engine, "hotkeys,none");
    (void) libzmp_add_intf(engine, "globalhotkeys,none");
    (void) libzmp_add_intf(engine, "dbus,none");
    if (libzmp_add_intf(engine, NULL) != 0) {
        libzmp_release(engine);
        return 1;
    }
    libzmp_playlist_play(engine, -1, 0, NULL);

    /* zmp's wait: the termination signals only. */
    sigdelset(&set, SIGCHLD);
    sigdelset(&set, SIGPIPE);
    int signum;
    (void) sigwait(&set, &signum);

    libzmp_release(engine);
    return 0;
}
