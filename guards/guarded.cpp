/* The guarded functions: the launcher's own definitions of nine functions
 * of glibc and Xlib, exported so that every object in the process reaches
 * them. While the switch is on they refuse environment and locale changes,
 * answer strerror with a fixed text and serialise Xlib error-handler
 * installs; srand and rand always share one locked seed. */
#include <pthread.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "guards.h"

#define GUARDED extern "C" __attribute__((visibility("default")))

/* Xlib's handler types, declared here: the launcher neither links nor
 * loads Xlib, it only passes these pointers on. */
struct _XDisplay;
union _XEvent;
using XErrorHandler = int (*)(_XDisplay *, _XEvent *);
using XIOErrorHandler = int (*)(_XDisplay *);

namespace {

unsigned putenv_reports;
unsigned setenv_reports;
unsigned unsetenv_reports;
unsigned setlocale_reports;
unsigned strerror_reports;
unsigned srand_reports;
unsigned rand_reports;
unsigned x_error_handler_reports;
unsigned x_io_error_handler_reports;

pthread_mutex_t random_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned random_seed = 0;

pthread_mutex_t x_error_handler_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr char strerror_text[] = "Error message unavailable (use strerror_r instead of strerror)!";

template <typename Function>
Function next_definition(const char *name, Function)
{
    return reinterpret_cast<Function>(resolve_next_symbol(name));
}

/* glibc declares most of these parameters non-null, which lets the compiler
 * drop a null test on them; hiding the value from it keeps the test. */
const char *printable(const char *text)
{
    asm("" : "+r"(text));
    return text != nullptr ? text : "(null)";
}

void lock_random()
{
    (void) pthread_mutex_lock(&random_lock);
}

void unlock_random()
{
    (void) pthread_mutex_unlock(&random_lock);
}

/* A child forked while another thread draws a number must not inherit the
 * lock held. */
__attribute__((constructor)) void install_random_fork_handlers()
{
    (void) pthread_atfork(lock_random, unlock_random, unlock_random);
}

} // namespace

GUARDED int putenv(char *string) noexcept
{
    if (!guards_enabled)
        return next_definition("putenv", &putenv)(string);
    report_guarded_call(&putenv_reports, "Blocked", "putenv", "\"%s\"", printable(string));
    return 0;
}

GUARDED int setenv(const char *name, const char *value, int overwrite) noexcept
{
    if (!guards_enabled)
        return next_definition("setenv", &setenv)(name, value, overwrite);
    report_guarded_call(&setenv_reports, "Blocked", "setenv", "\"%s\", \"%s\", %d",
                        printable(name), printable(value), overwrite);
    return 0;
}

GUARDED int unsetenv(const char *name) noexcept
{
    if (!guards_enabled)
        return next_definition("unsetenv", &unsetenv)(name);
    report_guarded_call(&unsetenv_reports, "Blocked", "unsetenv", "\"%s\"", printable(name));
    return 0;
}

GUARDED char *setlocale(int category, const char *locale) noexcept
{
    /* A query (null locale) changes nothing and is always answered. */
    if (!guards_enabled || locale == nullptr)
        return next_definition("setlocale", &setlocale)(category, locale);
    report_guarded_call(&setlocale_reports, "Blocked", "setlocale", "%d, \"%s\"", category, printable(locale));
    return nullptr;
}

GUARDED char *strerror(int errnum) noexcept
{
    if (!guards_enabled)
        return next_definition("strerror", &strerror)(errnum);
    report_guarded_call(&strerror_reports, "Blocked", "strerror", "%d", errnum);
    return const_cast<char *>(strerror_text);
}

/* The report is written before random_lock is taken: a caller may hold the
 * stream lock already, and waiting for it under random_lock would deadlock
 * against another thread in here. */
GUARDED void srand(unsigned seed) noexcept
{
    report_guarded_call(&srand_reports, "Warning", "srand", "%d", static_cast<int>(seed));
    lock_random();
    random_seed = seed;
    unlock_random();
}

GUARDED int rand() noexcept
{
    report_guarded_call(&rand_reports, "Warning", "rand", "");
    lock_random();
    int result = rand_r(&random_seed);
    unlock_random();
    return result;
}

/* Report and lookup come before x_error_handler_lock, for the same reason
 * as above and because the lookup takes the loader's lock. */
GUARDED XErrorHandler XSetErrorHandler(XErrorHandler handler)
{
    if (!guards_enabled)
        return next_definition("XSetErrorHandler", &XSetErrorHandler)(handler);
    report_guarded_call(&x_error_handler_reports, "Error", "XSetErrorHandler", "%p",
                        reinterpret_cast<void *>(handler));
    auto next = next_definition("XSetErrorHandler", &XSetErrorHandler);
    (void) pthread_mutex_lock(&x_error_handler_lock);
    XErrorHandler previous = next(handler);
    (void) pthread_mutex_unlock(&x_error_handler_lock);
    return previous;
}

GUARDED XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler)
{
    if (!guards_enabled)
        return next_definition("XSetIOErrorHandler", &XSetIOErrorHandler)(handler);
    report_guarded_call(&x_io_error_handler_reports, "Error", "XSetIOErrorHandler", "%p",
                        reinterpret_cast<void *>(handler));
    auto next = next_definition("XSetIOErrorHandler", &XSetIOErrorHandler);
    (void) pthread_mutex_lock(&x_error_handler_lock);
    XIOErrorHandler previous = next(handler);
    (void) pthread_mutex_unlock(&x_error_handler_lock);
    return previous;
}
