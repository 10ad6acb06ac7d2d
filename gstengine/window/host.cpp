/* The window module's side of the road to the engine: the engine's calls
 * that the window makes, each passed on through the host's table, and the
 * module's entry point. */
#include <cstdarg>

#include "collection/collection.h"
#include "window/module.h"
#include "window/window.h"

namespace {

// Set by the entry point and read by every forwarding function below, so none of them may run
// before the module's entry has been called, or each would dereference null.
const window_host *host = nullptr;

// Listed in the order of window_calls' fields, open first and raise last, since this aggregate
// initialiser fills them by position.
const window_calls calls = {
    window_open, window_attach, window_detach, window_stop, window_notify, window_seeked,
    window_shown, window_fullscreen, window_set_fullscreen, window_raise,
};

} // namespace

// The host table is kept by pointer, not copied, so it must outlive the module; a second call
// replaces the stored pointer and returns the same table.
extern "C" __attribute__((visibility("default"))) const window_calls *morvane_window_module(const window_host *given)
{
    host = given;
    return &calls;
}

// The arguments are formatted here because the host's say takes one finished string; the text is
// freed once the host returns, so the host must not keep the pointer.
void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char *text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    host->say(text);
    g_free(text);
}

// This and each function below pass their arguments straight to the host's matching entry and
// return its answer unchanged.
const char *error_text(int error)
{
    return host->error_text(error);
}

void post(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy)
{
    host->post(context, function, data, destroy);
}

void request_exit(libzmp_t *instance)
{
    host->request_exit(instance);
}

void interfaces_notify(libzmp_t *instance, unsigned changes)
{
    host->interfaces_notify(instance, changes);
}

const char *item_title(const playlist_item &item)
{
    return host->item_title(item);
}

std::int64_t player_duration(libzmp_t *instance)
{
    return host->player_duration(instance);
}

std::int64_t player_position(libzmp_t *instance)
{
    return host->player_position(instance);
}

void player_next(libzmp_t *instance)
{
    host->player_next(instance);
}

void player_previous(libzmp_t *instance)
{
    host->player_previous(instance);
}

void player_open_uri(libzmp_t *instance, const char *uri)
{
    host->player_open_uri(instance, uri);
}

bool player_seek_by(libzmp_t *instance, std::int64_t offset)
{
    return host->player_seek_by(instance, offset);
}

bool player_seek_to(libzmp_t *instance, std::int64_t position)
{
    return host->player_seek_to(instance, position);
}

void player_set_video_sink(libzmp_t *instance, GstElement *sink)
{
    host->player_set_video_sink(instance, sink);
}

double player_volume(libzmp_t *instance)
{
    return host->player_volume(instance);
}

void player_set_volume(libzmp_t *instance, double volume)
{
    host->player_set_volume(instance, volume);
}

void player_start(libzmp_t *instance, int item)
{
    host->player_start(instance, item);
}

void player_toggle_pause(libzmp_t *instance)
{
    host->player_toggle_pause(instance);
}
