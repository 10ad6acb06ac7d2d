/* A library whose constructor writes to standard error and calls guarded
 * functions: it runs while dlopen holds the dynamic loader's lock. */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
using XErrorHandler = int (*)(void *, void *);
XErrorHandler XSetErrorHandler(XErrorHandler handler);
}

__attribute__((constructor)) static void on_load()
{
    std::fputs("constructor runs\n", stderr);
    (void) rand();
    (void) setenv("ZMP_CONSTRUCTOR", "1", 1);
    (void) XSetErrorHandler(XSetErrorHandler(nullptr));
}
