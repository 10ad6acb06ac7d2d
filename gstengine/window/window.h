/* The window's interface to the rest of the engine: all the player knows
 * of it. The window runs GTK on a thread of its own; these functions are
 * called on the engine's loop thread unless said otherwise, and none of
 * them waits for the window's thread except window_start (bounded) and
 * window_stop. */
#pragma once

#include "engine.h"

/* Opens the display and shows the window. 0 when it is up; otherwise -1,
 * with one line saying why unless quiet is set and there is no display
 * to try at all. Hands the window's video sink to the player. */
int window_start(libzmp_t *instance, bool quiet);
/* Stops following the player; before the player is destroyed. */
void window_detach(libzmp_t *instance);
/* Closes the window and joins its thread; after the player is destroyed. */
void window_stop(libzmp_t *instance);
void window_notify(libzmp_t *instance, unsigned changes);

/* For MPRIS; any thread. */
bool window_shown(const libzmp_t *instance);
bool window_fullscreen(const libzmp_t *instance);
void window_set_fullscreen(libzmp_t *instance, bool fullscreen);
void window_raise(libzmp_t *instance);
