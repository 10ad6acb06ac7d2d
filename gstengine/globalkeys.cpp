/* The "globalhotkeys" interface: the media keys of the X display grabbed on
 * its root window, so that they reach the engine whichever window has the
 * focus. Spoken over XCB, whose errors come back per request: Xlib would
 * need a process-wide error handler (which zmp reports as unsafe) and ends
 * the process when the display goes away. The connection is watched from
 * the loop. */
#include <glib-unix.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

#include "engine.h"

namespace {

enum class key_action { play_pause, stop, previous, next };

struct media_key {
    xcb_keysym_t keysym;
    const char *name;
    key_action action;
};

/* The XF86 keysyms of the media keys. */
constexpr std::array<media_key, 5> media_keys = {{
    {0x1008ff14, "XF86AudioPlay", key_action::play_pause},
    {0x1008ff31, "XF86AudioPause", key_action::play_pause},
    {0x1008ff15, "XF86AudioStop", key_action::stop},
    {0x1008ff16, "XF86AudioPrev", key_action::previous},
    {0x1008ff17, "XF86AudioNext", key_action::next},
}};

/* A grab holds for one exact modifier state: the keys are grabbed with
 * Caps Lock and Num Lock (usually Mod2) on and off. */
constexpr std::array<std::uint16_t, 4> lock_states = {
    0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

constexpr std::size_t max_grabs = 32;

struct grab {
    xcb_keycode_t keycode;
    const media_key *key;
};

} // namespace

struct global_keys_state {
    xcb_connection_t *connection;
    xcb_window_t root;
    GSource *watch;
    std::array<grab, max_grabs> grabs;
    std::size_t grab_count;
};

namespace {

void act(libzmp_t *instance, const media_key &key)
{
    GString *line = g_string_new("event key ");
    append_quoted(line, key.name);
    log_line(line);
    g_string_free(line, TRUE);
    switch (key.action) {
    case key_action::play_pause: player_toggle_pause(instance); break;
    case key_action::stop: player_stop(instance); break;
    case key_action::previous: player_previous(instance); break;
    case key_action::next: player_next(instance); break;
    }
}

void take_events(libzmp_t *instance, global_keys_state *state)
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(state->connection)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
            auto *press = reinterpret_cast<xcb_key_press_event_t *>(event);
            for (std::size_t i = 0; i < state->grab_count; ++i) {
                if (state->grabs[i].keycode == press->detail) {
                    act(instance, *state->grabs[i].key);
                    break;
                }
            }
        }
        std::free(event);
    }
}

gboolean on_display_input(gint, GIOCondition, gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    global_keys_state *state = instance->global_keys;
    take_events(instance, state);
    if (xcb_connection_has_error(state->connection) == 0)
        return G_SOURCE_CONTINUE;
    say("globalhotkeys: the X display has gone; media keys no longer work");
    g_source_unref(state->watch);
    state->watch = nullptr;
    return G_SOURCE_REMOVE;
}

/* The keycodes that give keysym without modifiers, from the display's
 * keyboard mapping; adds a grab for each. */
void find_keycodes(global_keys_state *state, const xcb_get_keyboard_mapping_reply_t *mapping,
                   xcb_keycode_t first_keycode, const media_key &key)
{
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
    int per_keycode = mapping->keysyms_per_keycode;
    for (int i = 0; per_keycode > 0 && i < count; ++i) {
        if (keysyms[i] != key.keysym || state->grab_count == max_grabs)
            continue;
        state->grabs[state->grab_count++] = {static_cast<xcb_keycode_t>(first_keycode + i / per_keycode), &key};
    }
}

/* Grabs every key found; false when none could be taken (another program
 * holds them). */
bool grab_keys(global_keys_state *state)
{
    std::size_t held = 0;
    for (std::size_t i = 0; i < state->grab_count; ++i) {
        bool all = true;
        for (std::uint16_t modifiers : lock_states) {
            xcb_void_cookie_t cookie =
                xcb_grab_key_checked(state->connection, 1, state->root, modifiers, state->grabs[i].keycode,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t *error = xcb_request_check(state->connection, cookie)) {
                all = false;
                std::free(error);
            }
        }
        if (all)
            ++held;
    }
    return held > 0;
}

void close_display(global_keys_state *state)
{
    if (state->watch != nullptr) {
        g_source_destroy(state->watch);
        g_source_unref(state->watch);
    }
    xcb_disconnect(state->connection);
    g_free(state);
}

} // namespace

int global_keys_start(libzmp_t *instance)
{
    if (instance->global_keys != nullptr)
        return 0;
    const char *display = getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        say("globalhotkeys: no X display (DISPLAY is not set); media keys are not available");
        return -1;
    }
    int screen_number = 0;
    auto *state = g_new0(global_keys_state, 1);
    state->connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(state->connection) != 0) {
        say("globalhotkeys: cannot connect to the X display %s; media keys are not available", display);
        close_display(state);
        return -1;
    }
    const xcb_setup_t *setup = xcb_get_setup(state->connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    state->root = screens.data->root;

    xcb_keycode_t first = setup->min_keycode;
    auto span = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t *mapping = xcb_get_keyboard_mapping_reply(
        state->connection, xcb_get_keyboard_mapping(state->connection, first, span), nullptr);
    if (mapping != nullptr) {
        for (const media_key &key : media_keys)
            find_keycodes(state, mapping, first, key);
        std::free(mapping);
    }
    if (state->grab_count == 0) {
        say("globalhotkeys: the X display %s has no media keys", display);
        close_display(state);
        return -1;
    }
    if (!grab_keys(state)) {
        say("globalhotkeys: the media keys of %s are held by another program", display);
        close_display(state);
        return -1;
    }
    (void) xcb_flush(state->connection);

    instance->global_keys = state;
    state->watch = g_unix_fd_source_new(xcb_get_file_descriptor(state->connection), G_IO_IN);
    g_source_set_callback(state->watch, G_SOURCE_FUNC(on_display_input), instance, nullptr);
    (void) g_source_attach(state->watch, instance->context);
    /* Events read while the grabs were checked wait in XCB's queue. */
    take_events(instance, state);
    return 0;
}

void global_keys_stop(libzmp_t *instance)
{
    global_keys_state *state = instance->global_keys;
    if (state == nullptr)
        return;
    if (xcb_connection_has_error(state->connection) == 0) {
        for (std::size_t i = 0; i < state->grab_count; ++i)
            (void) xcb_ungrab_key(state->connection, state->grabs[i].keycode, state->root, XCB_MOD_MASK_ANY);
        (void) xcb_flush(state->connection);
    }
    close_display(state);
    instance->global_keys = nullptr;
}
