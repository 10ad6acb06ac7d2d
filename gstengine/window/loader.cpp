/* The engine's side of the window: loads the window module when a window
 * is first wanted and a display is named, and passes the window's calls
 * on to it. Until then (and in every run without a window) these calls
 * answer as for no window, and GTK is never loaded. */
#include <atomic>

#include "collection/collection.h"
#include "modules.h"
#include "window/module.h"
#include "window/window.h"

namespace {

const window_host host = {
    [](const char *text) { say("%s", text); },
    error_text,
    post,
    request_exit,
    interfaces_notify,
    item_title,
    player_duration,
    player_position,
    player_next,
    player_previous,
    player_open_uri,
    player_seek_by,
    player_seek_to,
    player_set_video_sink,
    player_volume,
    player_set_volume,
    player_start,
    player_toggle_pause,
};

/* Set once, before any window exists, and never cleared. */
std::atomic<const window_calls *> module{nullptr};

bool display_named()
{
    const char *display = g_getenv("DISPLAY");
    const char *wayland = g_getenv("WAYLAND_DISPLAY");
    return (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

} // namespace

window_state *window_open(libzmp_t *instance, bool quiet)
{
    const window_calls *calls = module.load();
    if (calls == nullptr) {
        /* A run that asks for no window by name and has no display to
         * show one on never loads the toolkit. */
        if (quiet && !display_named())
            return nullptr;
        char *why = nullptr;
        void *entry = module_entry("window", WINDOW_MODULE_ENTRY, &why);
        if (entry == nullptr) {
            say("window: cannot load the window's module: %s", why);
            g_free(why);
            return nullptr;
        }
        calls = reinterpret_cast<decltype(&morvane_window_module)>(entry)(&host);
        module.store(calls);
    }
    return calls->open(instance, quiet);
}

void window_attach(libzmp_t *instance, window_state *state)
{
    if (const window_calls *calls = module.load())
        calls->attach(instance, state);
}

void window_detach(libzmp_t *instance)
{
    if (const window_calls *calls = module.load())
        calls->detach(instance);
}

void window_stop(libzmp_t *instance)
{
    if (const window_calls *calls = module.load())
        calls->stop(instance);
}

void window_notify(libzmp_t *instance, unsigned changes)
{
    if (instance->window == nullptr)
        return;
    if (const window_calls *calls = module.load())
        calls->notify(instance, changes);
}

void window_seeked(libzmp_t *instance)
{
    if (instance->window == nullptr)
        return;
    if (const window_calls *calls = module.load())
        calls->seeked(instance);
}

bool window_shown(const libzmp_t *instance)
{
    const window_calls *calls = module.load();
    return calls != nullptr && calls->shown(instance);
}

bool window_fullscreen(const libzmp_t *instance)
{
    const window_calls *calls = module.load();
    return calls != nullptr && calls->fullscreen(instance);
}

void window_set_fullscreen(libzmp_t *instance, bool fullscreen)
{
    if (const window_calls *calls = module.load())
        calls->set_fullscreen(instance, fullscreen);
}

void window_raise(libzmp_t *instance)
{
    if (const window_calls *calls = module.load())
        calls->raise(instance);
}
