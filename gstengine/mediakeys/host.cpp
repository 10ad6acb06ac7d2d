/* The media keys module's side of the road to the engine: the engine's
 * calls that the keys make, each passed on through the host's table, and
 * the module's entry point. */
#include <cstdarg>

#include "mediakeys/module.h"

namespace {

const media_keys_host *host = nullptr;

const media_keys_calls calls = {global_keys_start, global_keys_stop};

} // namespace

extern "C" __attribute__((visibility("default"))) const media_keys_calls *
morvane_media_keys_module(const media_keys_host *given)
{
    host = given;
    return &calls;
}

void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char *text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    host->say(text);
    g_free(text);
}

const char *error_text(int error)
{
    return host->error_text(error);
}

void post(GMainContext *context, GSourceFunc function, gpointer data, GDestroyNotify destroy)
{
    host->post(context, function, data, destroy);
}

void append_quoted(GString *line, const char *text)
{
    host->append_quoted(line, text);
}

void log_intf_event(const char *name, const char *module)
{
    host->log_intf_event(name, module);
}

void log_line(GString *line)
{
    host->log_line(line);
}

void player_next(libzmp_t *instance)
{
    host->player_next(instance);
}

void player_previous(libzmp_t *instance)
{
    host->player_previous(instance);
}

void player_stop(libzmp_t *instance)
{
    host->player_stop(instance);
}

void player_toggle_pause(libzmp_t *instance)
{
    host->player_toggle_pause(instance);
}
