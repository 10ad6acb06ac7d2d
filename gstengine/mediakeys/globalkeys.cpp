/* The "globalhotkeys" interface: the media keys of the X display grabbed on
 * its root window, so that they reach the engine whichever window has the
 * focus. Spoken over XCB, whose errors come back per request: Xlib would
 * need a process-wide error handler (which zmp reports as unsafe) and ends
 * the process when the display goes away. A worker thread connects and
 * grabs, since a display that accepts and never answers would hold
 * xcb_connect for ever; the loop then watches the connection. */
#include <glib-unix.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

/* What the worker builds: a connection with the keys grabbed. */
struct key_grabs {
    xcb_connection_t *connection;
    xcb_window_t root;
    std::array<grab, max_grabs> grabs;
    std::size_t grab_count;
};

/* Shared by the loop and the worker, which may outlive the instance (it
 * cannot be woken from inside xcb_connect). The loop sets abandoned when it
 * no longer wants the result; the worker then cleans up alone. */
struct display_attempt {
    gint refs;
    GMutex lock;
    bool abandoned;
    GMainContext *context; /* the worker's way back; released once used */
    libzmp_t *instance;    /* the loop thread's, while not abandoned */
    char *display;
    key_grabs *keys;       /* the worker's result, or null and failure */
    char *failure;
};

} // namespace

struct global_keys_state {
    char *display;
    display_attempt *attempt; /* until the instance stops */
    GSource *timeout;         /* while the worker has not answered */
    key_grabs *keys;          /* once the keys are held */
    GSource *watch;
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

void take_events(libzmp_t *instance, const key_grabs *keys)
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(keys->connection)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
            auto *press = reinterpret_cast<xcb_key_press_event_t *>(event);
            for (std::size_t i = 0; i < keys->grab_count; ++i) {
                if (keys->grabs[i].keycode == press->detail) {
                    act(instance, *keys->grabs[i].key);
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
    take_events(instance, state->keys);
    if (xcb_connection_has_error(state->keys->connection) == 0)
        return G_SOURCE_CONTINUE;
    say("globalhotkeys: the X display has gone; media keys no longer work");
    g_source_unref(state->watch);
    state->watch = nullptr;
    return G_SOURCE_REMOVE;
}

/* The keycodes that give keysym without modifiers, from the display's
 * keyboard mapping; adds a grab for each. */
void find_keycodes(key_grabs *keys, const xcb_get_keyboard_mapping_reply_t *mapping, xcb_keycode_t first_keycode,
                   const media_key &key)
{
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
    int per_keycode = mapping->keysyms_per_keycode;
    for (int i = 0; per_keycode > 0 && i < count; ++i) {
        if (keysyms[i] != key.keysym || keys->grab_count == max_grabs)
            continue;
        keys->grabs[keys->grab_count++] = {static_cast<xcb_keycode_t>(first_keycode + i / per_keycode), &key};
    }
}

/* Grabs every key found; false when none could be taken (another program
 * holds them). */
bool grab_keys(key_grabs *keys)
{
    std::size_t held = 0;
    for (std::size_t i = 0; i < keys->grab_count; ++i) {
        bool all = true;
        for (std::uint16_t modifiers : lock_states) {
            xcb_void_cookie_t cookie = xcb_grab_key_checked(keys->connection, 1, keys->root, modifiers,
                                                            keys->grabs[i].keycode, XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t *error = xcb_request_check(keys->connection, cookie)) {
                all = false;
                std::free(error);
            }
        }
        if (all)
            ++held;
    }
    return held > 0;
}

void close_keys(key_grabs *keys)
{
    if (keys == nullptr)
        return;
    xcb_disconnect(keys->connection);
    g_free(keys);
}

/* Worker thread: connects to display and grabs the keys; null with the
 * line to say in failure when that fails. */
key_grabs *open_keys(const char *display, char **failure)
{
    int screen_number = 0;
    auto *keys = g_new0(key_grabs, 1);
    keys->connection = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(keys->connection) != 0) {
        *failure = g_strdup_printf("globalhotkeys: cannot connect to the X display %s; media keys are not available",
                                   display);
        close_keys(keys);
        return nullptr;
    }
    const xcb_setup_t *setup = xcb_get_setup(keys->connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    keys->root = screens.data->root;

    xcb_keycode_t first = setup->min_keycode;
    auto span = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t *mapping = xcb_get_keyboard_mapping_reply(
        keys->connection, xcb_get_keyboard_mapping(keys->connection, first, span), nullptr);
    if (mapping != nullptr) {
        for (const media_key &key : media_keys)
            find_keycodes(keys, mapping, first, key);
        std::free(mapping);
    }
    if (keys->grab_count == 0)
        *failure = g_strdup_printf("globalhotkeys: the X display %s has no media keys", display);
    else if (!grab_keys(keys))
        *failure = g_strdup_printf("globalhotkeys: the media keys of %s are held by another program", display);
    if (*failure != nullptr) {
        close_keys(keys);
        return nullptr;
    }
    (void) xcb_flush(keys->connection);
    return keys;
}

void unref_attempt(gpointer data)
{
    auto *attempt = static_cast<display_attempt *>(data);
    if (!g_atomic_int_dec_and_test(&attempt->refs))
        return;
    close_keys(attempt->keys);
    g_free(attempt->failure);
    g_free(attempt->display);
    if (attempt->context != nullptr)
        g_main_context_unref(attempt->context);
    g_mutex_clear(&attempt->lock);
    g_free(attempt);
}

void abandon(display_attempt *attempt)
{
    g_mutex_lock(&attempt->lock);
    attempt->abandoned = true;
    attempt->instance = nullptr;
    g_mutex_unlock(&attempt->lock);
    unref_attempt(attempt);
}

void give_up(libzmp_t *instance)
{
    global_keys_stop(instance);
    log_intf_event("intf-unavailable", "globalhotkeys");
}

/* Loop thread: the worker's answer. */
gboolean take_result(gpointer data)
{
    auto *attempt = static_cast<display_attempt *>(data);
    g_mutex_lock(&attempt->lock);
    bool wanted = !attempt->abandoned;
    libzmp_t *instance = attempt->instance;
    key_grabs *keys = attempt->keys;
    char *failure = attempt->failure;
    if (wanted) {
        attempt->keys = nullptr;
        attempt->failure = nullptr;
    }
    g_mutex_unlock(&attempt->lock);
    if (!wanted)
        return G_SOURCE_REMOVE;

    global_keys_state *state = instance->global_keys;
    if (state->timeout != nullptr) {
        g_source_destroy(state->timeout);
        g_source_unref(state->timeout);
        state->timeout = nullptr;
    }
    if (keys == nullptr) {
        say("%s", failure);
        g_free(failure);
        give_up(instance);
        return G_SOURCE_REMOVE;
    }
    state->keys = keys;
    state->watch = g_unix_fd_source_new(xcb_get_file_descriptor(keys->connection), G_IO_IN);
    g_source_set_callback(state->watch, G_SOURCE_FUNC(on_display_input), instance, nullptr);
    (void) g_source_attach(state->watch, instance->context);
    log_intf_event("intf-started", "globalhotkeys");
    /* Events read while the grabs were checked wait in XCB's queue. */
    take_events(instance, keys);
    return G_SOURCE_REMOVE;
}

void *connect_display(void *data)
{
    auto *attempt = static_cast<display_attempt *>(data);
    /* Named so that a worker left behind is told apart from the rest. */
    (void) pthread_setname_np(pthread_self(), "display-connect");
    char *failure = nullptr;
    key_grabs *keys = open_keys(attempt->display, &failure);

    g_mutex_lock(&attempt->lock);
    attempt->keys = keys;
    attempt->failure = failure;
    GMainContext *context = attempt->context;
    attempt->context = nullptr;
    if (!attempt->abandoned) {
        /* Posted rather than invoked: g_main_context_invoke would run the
         * call here once the loop has ended. */
        g_atomic_int_inc(&attempt->refs);
        post(context, take_result, attempt, unref_attempt);
    }
    g_mutex_unlock(&attempt->lock);
    /* Once the instance is gone this may be the context's last reference:
     * the source above is then dropped with it, untaken. */
    g_main_context_unref(context);
    unref_attempt(attempt);
    return nullptr;
}

gboolean on_no_answer(gpointer data)
{
    auto *instance = static_cast<libzmp_t *>(data);
    global_keys_state *state = instance->global_keys;
    say("globalhotkeys: the X display %s did not answer within %u s; media keys are not available", state->display,
        intf_answer_seconds);
    g_source_unref(state->timeout);
    state->timeout = nullptr;
    give_up(instance);
    return G_SOURCE_REMOVE;
}

/* Whether something listens where XCB looks first for a display of this
 * machine: the abstract socket, then the file. A refused or missing socket
 * is known at once; a listener that does not answer is the worker's to
 * find. */
bool local_display_listens(int number)
{
    char path[sizeof(sockaddr_un::sun_path)];
    int length = std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", number);
    if (length < 0 || static_cast<std::size_t>(length) + 1 >= sizeof path)
        return false;
    for (bool abstract : {true, false}) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path, static_cast<std::size_t>(length));
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset
                                           + static_cast<std::size_t>(length) + (abstract ? 0 : 1));
        int result = connect(fd, reinterpret_cast<const sockaddr *>(&address), size);
        int error = errno;
        (void) close(fd);
        if (result == 0 || error == EAGAIN || error == EINPROGRESS)
            return true;
    }
    return false;
}

} // namespace

int global_keys_start(libzmp_t *instance)
{
    if (instance->global_keys != nullptr)
        return instance->global_keys->keys != nullptr ? intf_started : intf_connecting;
    const char *display = getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        say("globalhotkeys: no X display (DISPLAY is not set); media keys are not available");
        return intf_failed;
    }
    char *host = nullptr;
    int number = 0;
    int screen = 0;
    if (xcb_parse_display(display, &host, &number, &screen) == 0) {
        say("globalhotkeys: the X display name %s cannot be read; media keys are not available", display);
        return intf_failed;
    }
    /* "host/" names a protocol, which the check below would not follow. */
    bool local = (host[0] == '\0' || std::strcmp(host, "unix") == 0) && std::strchr(display, '/') == nullptr;
    std::free(host);
    if (local && !local_display_listens(number)) {
        say("globalhotkeys: cannot connect to the X display %s; media keys are not available", display);
        return intf_failed;
    }

    auto *attempt = g_new0(display_attempt, 1);
    attempt->refs = 2; /* the loop's and the worker's */
    g_mutex_init(&attempt->lock);
    attempt->context = g_main_context_ref(instance->context);
    attempt->instance = instance;
    attempt->display = g_strdup(display);
    pthread_t worker;
    int failure = pthread_create(&worker, nullptr, connect_display, attempt);
    if (failure != 0) {
        say("globalhotkeys: cannot start a thread: %s; media keys are not available", error_text(failure));
        attempt->refs = 1;
        unref_attempt(attempt);
        return intf_failed;
    }
    (void) pthread_detach(worker);

    auto *state = g_new0(global_keys_state, 1);
    state->display = g_strdup(display);
    state->attempt = attempt;
    state->timeout = g_timeout_source_new_seconds(intf_answer_seconds);
    g_source_set_callback(state->timeout, on_no_answer, instance, nullptr);
    (void) g_source_attach(state->timeout, instance->context);
    instance->global_keys = state;
    return intf_connecting;
}

void global_keys_stop(libzmp_t *instance)
{
    global_keys_state *state = instance->global_keys;
    if (state == nullptr)
        return;
    if (state->timeout != nullptr) {
        g_source_destroy(state->timeout);
        g_source_unref(state->timeout);
    }
    if (state->attempt != nullptr)
        abandon(state->attempt);
    if (state->watch != nullptr) {
        g_source_destroy(state->watch);
        g_source_unref(state->watch);
    }
    if (key_grabs *keys = state->keys; keys != nullptr && xcb_connection_has_error(keys->connection) == 0) {
        for (std::size_t i = 0; i < keys->grab_count; ++i)
            (void) xcb_ungrab_key(keys->connection, keys->grabs[i].keycode, keys->root, XCB_MOD_MASK_ANY);
        (void) xcb_flush(keys->connection);
    }
    close_keys(state->keys);
    g_free(state->display);
    g_free(state);
    instance->global_keys = nullptr;
}
