/* What the engine and the media keys module hand each other. The X
 * client libraries come into the process with the module, only when an X
 * display is named: a run on a console without one never maps them. */
#pragma once

#include "engine.h"

struct media_keys_host {
    void (*say)(const char *text);
    const char *(*error_text)(int error);
    void (*post)(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy);
    void (*append_quoted)(GString *line, const char *text);
    void (*log_intf_event)(const char *name, const char *module);
    void (*log_line)(GString *line);
    void (*player_next)(libzmp_t *instance);
    void (*player_previous)(libzmp_t *instance);
    void (*player_stop)(libzmp_t *instance);
    void (*player_toggle_pause)(libzmp_t *instance);
};

struct media_keys_calls {
    int (*start)(libzmp_t *instance);
    void (*stop)(libzmp_t *instance);
};

#define MEDIA_KEYS_MODULE_ENTRY "morvane_media_keys_module"
extern "C" const media_keys_calls *morvane_media_keys_module(const media_keys_host *host);
