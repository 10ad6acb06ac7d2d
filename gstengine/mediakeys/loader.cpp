/* The engine's side of the media keys: loads their module when an X
 * display is named, and passes the interface's start and stop on to it. */
#include <atomic>

#include "mediakeys/module.h"
#include "modules.h"

namespace {

// The engine's functions handed to the module, in media_keys_host's field order; say is variadic,
// so a lambda passes the finished text through "%s", keeping any '%' in it from being read as a
// format.
const media_keys_host host = {
    [](const char *text) { say("%s", text); },
    error_text,
    post,
    append_quoted,
    log_intf_event,
    log_line,
    player_next,
    player_previous,
    player_stop,
    player_toggle_pause,
};

// The module's call table: null until the first start that loads it, then kept and never reset.
std::atomic<const media_keys_calls *> module{nullptr};

} // namespace

int global_keys_start(libzmp_t *instance)
{
    const media_keys_calls *calls = module.load();
    if (calls == nullptr) {
        // DISPLAY is checked before loading, so a run without an X display never loads the module.
        const char *display = g_getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0') {
            say("globalhotkeys: no X display (DISPLAY is not set); media keys are not available");
            return intf_failed;
        }
        char *why = nullptr;
        void *entry = module_entry("mediakeys", MEDIA_KEYS_MODULE_ENTRY, &why);
        if (entry == nullptr) {
            say("globalhotkeys: cannot load the media keys' module: %s; media keys are not available", why);
            g_free(why);
            return intf_failed;
        }
        // The entry is cast to the entry function's type and given the host table, which the
        // module keeps for its calls back.
        calls = reinterpret_cast<decltype(&morvane_media_keys_module)>(entry)(&host);
        module.store(calls);
    }
    return calls->start(instance);
}

void global_keys_stop(libzmp_t *instance)
{
    // Only the module's start sets global_keys, so without it there is nothing to stop.
    if (instance->global_keys == nullptr)
        return;
    if (const media_keys_calls *calls = module.load())
        calls->stop(instance);
}
