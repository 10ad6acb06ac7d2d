/* The guard switch: off until the launcher is about to create the engine,
 * off again in any child the process forks. */
#include <execinfo.h>
#include <pthread.h>

#include "guards.h"

bool guards_enabled = false;

namespace {

void reset_call_guards()
{
    guards_enabled = false;
}

} // namespace

void enable_call_guards()
{
    /* The first backtrace loads the unwinder with dlopen; do it now rather
     * than inside some later report. */
    void *frame;
    (void) backtrace(&frame, 1);

    guards_enabled = true;
    (void) pthread_atfork(nullptr, nullptr, reset_call_guards);
}
