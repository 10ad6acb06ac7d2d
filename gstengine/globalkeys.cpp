/* placeholder */
#include "engine.h"
int global_keys_start(libzmp_t *) { say("globalhotkeys: not yet"); return -1; }
void global_keys_stop(libzmp_t *) {}
