/* The window's interface to the rest of the engine: all the player knows
 * of it. The window runs GTK on a thread of its own; these functions are
 * called on the engine's loop thread unless said otherwise, and none of
 * them waits for the window's thread except window_open (bounded) and
 * window_stop. */
#pragma once

#include "engine.h"

/* Opens the display and shows the window; on the caller's thread, which
 * waits at most 5 s for the display. The window, or null with one line
 * saying why (none when quiet is set and no display is named). */
window_state *window_open(libzmp_t *instance, bool quiet);
/* Makes the window follow the player and hands the player its video sink;
 * on the loop thread, before playback starts. */
void window_attach(libzmp_t *instance, window_state *state);
/* Stops following the player; before the player is destroyed. */
void window_detach(libzmp_t *instance);
/* Closes the window and joins its thread; after the player is destroyed. */
void window_stop(libzmp_t *instance);
void window_notify(libzmp_t *instance, unsigned changes);
void window_seeked(libzmp_t *instance);

/* For MPRIS; any thread. */
bool window_shown(const libzmp_t *instance);
bool window_fullscreen(const libzmp_t *instance);
void window_set_fullscreen(libzmp_t *instance, bool fullscreen);
void window_raise(libzmp_t *instance);
