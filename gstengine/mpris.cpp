/* placeholder */
#include "engine.h"
int mpris_start(libzmp_t *) { say("dbus: not yet"); return -1; }
void mpris_stop(libzmp_t *) {}
void mpris_notify(libzmp_t *, unsigned) {}
void mpris_seeked(libzmp_t *, std::int64_t) {}
