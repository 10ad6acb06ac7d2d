/* What the engine and the window module hand each other. GTK and its
 * libraries come into the process with the module, only when a window is
 * wanted and a display is there: a run on a terminal or a silent run never
 * maps them. The module reaches the engine only through the host's calls;
 * the engine reaches the window only through the module's. */
#pragma once

#include "engine.h"

struct window_host {
    void (*say)(const char *text);
    const char *(*error_text)(int error);
    void (*post)(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy);
    void (*request_exit)(libzmp_t *instance);
    void (*interfaces_notify)(libzmp_t *instance, unsigned changes);
    const char *(*item_title)(const playlist_item &item);
    std::int64_t (*player_duration)(libzmp_t *instance);
    std::int64_t (*player_position)(libzmp_t *instance);
    void (*player_next)(libzmp_t *instance);
    void (*player_previous)(libzmp_t *instance);
    void (*player_open_uri)(libzmp_t *instance, const char *uri);
    bool (*player_seek_by)(libzmp_t *instance, std::int64_t offset);
    bool (*player_seek_to)(libzmp_t *instance, std::int64_t position);
    void (*player_set_video_sink)(libzmp_t *instance, GstElement *sink);
    double (*player_volume)(libzmp_t *instance);
    void (*player_set_volume)(libzmp_t *instance, double volume);
    void (*player_start)(libzmp_t *instance, int item);
    void (*player_toggle_pause)(libzmp_t *instance);
};

struct window_calls {
    window_state *(*open)(libzmp_t *instance, bool quiet);
    void (*attach)(libzmp_t *instance, window_state *state);
    void (*detach)(libzmp_t *instance);
    void (*stop)(libzmp_t *instance);
    void (*notify)(libzmp_t *instance, unsigned changes);
    void (*seeked)(libzmp_t *instance);
    bool (*shown)(const libzmp_t *instance);
    bool (*fullscreen)(const libzmp_t *instance);
    void (*set_fullscreen)(libzmp_t *instance, bool fullscreen);
    void (*raise)(libzmp_t *instance);
};

/* The module's one entry point: takes the host's calls (which must
 * outlive it) and gives its own. */
#define WINDOW_MODULE_ENTRY "morvane_window_module"
extern "C" const window_calls *morvane_window_module(const window_host *host);
