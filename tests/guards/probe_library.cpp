/* A library that calls guarded functions from exported functions of its
 * own, so that the report's stack shows a frame with a symbol name. */
#include <cstdlib>

extern "C" __attribute__((visibility("default"), noinline)) int call_rand_from_library()
{
    int value = rand();
    asm volatile("" ::: "memory"); /* keep the call from becoming a jump */
    return value;
}
