/* The media engine's operations as the launcher calls them: the interface of
 * libmorvane.so.5. Declarations only; nothing of the engine's own working. */
#ifndef ZMP_ENGINE_MORVANE_H
#define ZMP_ENGINE_MORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* An engine instance; the launcher never looks inside. */
typedef struct libzmp_instance libzmp_t;

typedef void (*libzmp_exit_handler_t)(void *opaque);

const char *libzmp_get_version(void);
const char *libzmp_get_changeset(void);

/* Takes argc texts followed by a null entry; the list is not changed and
 * must stay valid for the life of the instance. Null on failure. */
libzmp_t *libzmp_new(int argc, const char *const *argv);

/* The handler may be called from any engine thread, with opaque, when the
 * application should end. */
void libzmp_set_exit_handler(libzmp_t *instance, libzmp_exit_handler_t handler, void *opaque);
void libzmp_set_app_id(libzmp_t *instance, const char *id, const char *version, const char *icon);
void libzmp_set_user_agent(libzmp_t *instance, const char *name, const char *http_user_agent);

/* name is a module list such as "hotkeys,none", or null for the default
 * interface. 0 on success. */
int libzmp_add_intf(libzmp_t *instance, const char *name);
void libzmp_playlist_play(libzmp_t *instance, int item, int option_count, const char *const *options);
void libzmp_release(libzmp_t *instance);

#ifdef __cplusplus
}
#endif

#endif
