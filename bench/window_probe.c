/* Watches a program's window from outside on an X display: starts the
 * command, and prints the milliseconds from exec to its window (found by
 * WM_CLASS) being viewable, and to the window first showing the test
 * pattern's yellow; then, with --to-exit, waits for the program's end and
 * prints its CPU time (user + system) in milliseconds and its peak
 * resident set in KiB; without, ends it with SIGTERM.
 *
 *   window_probe [--to-exit] CLASS COMMAND...   (DISPLAY from the environment)
 * Output: one line "mapped_ms frame_ms cpu_ms maxrss_kib" (-1: not measured). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec * 1e3 + (double) t.tv_nsec / 1e6;
}

static int ignore_errors(Display *display, XErrorEvent *event)
{
    (void) display;
    (void) event;
    return 0;
}

static Window find(Display *display, Window parent, const char *class_name)
{
    XClassHint hint;
    if (XGetClassHint(display, parent, &hint) != 0) {
        int ours = hint.res_class != NULL && strcmp(hint.res_class, class_name) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes;
        if (ours && XGetWindowAttributes(display, parent, &attributes) != 0 && attributes.map_state == IsViewable)
            return parent;
    }
    Window root, up, *children = NULL;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
        found = find(display, children[i], class_name);
    if (children != NULL)
        XFree(children);
    return found;
}

static int shows_yellow(Display *display, Window window)
{
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0)
        return 0;
    XImage *image = XGetImage(display, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height,
                              AllPlanes, ZPixmap);
    if (image == NULL)
        return 0;
    int found = 0;
    for (int y = 8; y < attributes.height && !found; y += 16)
        for (int x = 8; x < attributes.width && !found; x += 16) {
            unsigned long value = XGetPixel(image, x, y);
            found = ((value >> 16) & 0xff) > 200 && ((value >> 8) & 0xff) > 200 && (value & 0xff) < 60;
        }
    XDestroyImage(image);
    return found;
}

int main(int argc, char **argv)
{
    int to_exit = argc > 1 && strcmp(argv[1], "--to-exit") == 0;
    int first = 1 + to_exit;
    if (argc < first + 2)
        return 2;
    const char *class_name = argv[first];
    Display *display = XOpenDisplay(NULL);
    if (display == NULL)
        return 1;
    XSetErrorHandler(ignore_errors);
    double start = now_ms();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[first + 1], argv + first + 1);
        _exit(127);
    }
    double mapped = -1, frame = -1;
    Window window = 0;
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    int ended = 0;
    while (frame < 0 && now_ms() - start < 60000) {
        if (wait4(child, &status, WNOHANG, &usage) == child) {
            ended = 1;
            break;
        }
        if (window == 0) {
            window = find(display, DefaultRootWindow(display), class_name);
            if (window != 0)
                mapped = now_ms() - start;
        } else if (shows_yellow(display, window)) {
            frame = now_ms() - start;
        }
        usleep(1000);
    }
    if (!ended) {
        if (!to_exit)
            kill(child, SIGTERM);
        if (wait4(child, &status, 0, &usage) != child)
            return 1;
    }
    double cpu = to_exit ? (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                               + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3
                         : -1;
    printf("%.1f %.1f %.0f %ld\n", mapped, frame, cpu, to_exit ? usage.ru_maxrss : -1L);
    XCloseDisplay(display);
    return 0;
}
