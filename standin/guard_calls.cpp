/* --call-guards: an engine thread that calls, once playback has started,
 * the functions zmp guards (environment, locale, error texts, random
 * numbers, Xlib error handlers), the way a real engine's libraries might,
 * and says what each returned. */
#include <dlfcn.h>
#include <errno.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin.h"

/* Xlib's two handler setters, declared here rather than taken from Xlib's
 * headers: the engine neither links nor needs libX11. The calls bind at run
 * time to zmp's exported definitions, or to libX11 when it is loaded into
 * the global scope. Weak, so that a program without either can still load
 * the engine; the calls are then skipped. */
using x_error_handler = int (*)(void *display, void *event);
using x_io_error_handler = int (*)(void *display);
extern "C" {
__attribute__((weak)) x_error_handler XSetErrorHandler(x_error_handler handler);
__attribute__((weak)) x_io_error_handler XSetIOErrorHandler(x_io_error_handler handler);
}

namespace {

int on_x_error(void *, void *)
{
    return 0;
}

int on_x_io_error(void *)
{
    return 0;
}

void say_text_result(const char *call, const char *result)
{
    text_line line;
    line_begin(line);
    add_format(line, "morvane: %s -> ", call);
    add_quoted(line, result);
    write_line(2, line);
    line_end(line);
}

void call_libc_functions()
{
    say("setenv -> %d", setenv("ZMP_DEMO", "1", 1));
    say("putenv -> %d", putenv(const_cast<char *>("ZMP_DEMO=2")));
    say("unsetenv -> %d", unsetenv("ZMP_DEMO"));
    say_text_result("setlocale(LC_ALL, \"C\")", setlocale(LC_ALL, "C"));
    say_text_result("setlocale(LC_ALL, NULL)", setlocale(LC_ALL, nullptr));
    char call[32];
    (void) std::snprintf(call, sizeof call, "strerror(%d)", ENOENT);
    say_text_result(call, strerror(ENOENT));
    srand(42);
    say("srand(42)");
    say("rand() -> %d", rand());
    say("rand() -> %d", rand());
}

/* Installs handlers of our own, then puts the previous ones back. */
void call_xlib_functions()
{
    if (XSetErrorHandler == nullptr || XSetIOErrorHandler == nullptr) {
        say("XSetErrorHandler and XSetIOErrorHandler are not available");
        return;
    }
    x_error_handler previous = XSetErrorHandler(on_x_error);
    say("XSetErrorHandler -> %p", reinterpret_cast<void *>(previous));
    x_io_error_handler previous_io = XSetIOErrorHandler(on_x_io_error);
    say("XSetIOErrorHandler -> %p", reinterpret_cast<void *>(previous_io));
    say("XSetErrorHandler -> %p", reinterpret_cast<void *>(XSetErrorHandler(previous)));
    say("XSetIOErrorHandler -> %p", reinterpret_cast<void *>(XSetIOErrorHandler(previous_io)));
}

void *call_guarded_functions(void *argument)
{
    auto *instance = static_cast<libzmp_t *>(argument);
    guard_call_set set = instance->options.guard_calls;

    /* The calls come once the player has taken up its first item (or found
     * none), as a real engine's output libraries would start then; release
     * does not cancel them, so that they are always all made. */
    (void) pthread_mutex_lock(&instance->lock);
    while (!instance->stopping && instance->state == play_state::not_started)
        (void) pthread_cond_wait(&instance->wake, &instance->lock);
    (void) pthread_mutex_unlock(&instance->lock);

    call_libc_functions();
    if (set != guard_call_set::libc) {
        void *xlib = nullptr;
        if (set == guard_call_set::all) {
            xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
            if (xlib == nullptr) {
                const char *reason = dlerror();
                say("libX11 is not available (%s); calling the Xlib functions anyway",
                    reason != nullptr ? reason : "unknown reason");
            }
        }
        /* With nox11 nothing defines them but zmp's guards, whose lookup of
         * the real ones fails: zmp then ends the process, on purpose. */
        call_xlib_functions();
        if (xlib != nullptr)
            (void) dlclose(xlib);
    }
    log_format("event guards-done");
    return nullptr;
}

} // namespace

bool start_guard_caller(libzmp_t *instance)
{
    int error = pthread_create(&instance->guard_caller_thread, nullptr, call_guarded_functions, instance);
    if (error != 0) {
        say("cannot start the guarded calls: %s", error_text(error));
        return false;
    }
    instance->guard_caller_started = true;
    return true;
}
