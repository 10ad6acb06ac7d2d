/* Temporary minimal stand-in engine; being written. */
#include <cstdlib>
#include "morvane.h"
#define API extern "C" __attribute__((visibility("default")))
struct libzmp_instance { libzmp_exit_handler_t h; void *o; };
API const char *libzmp_get_version(void) { return STANDIN_VERSION; }
API const char *libzmp_get_changeset(void) { return STANDIN_CHANGESET; }
API libzmp_t *libzmp_new(int, const char *const *) { return static_cast<libzmp_t *>(std::calloc(1, sizeof(libzmp_t))); }
API void libzmp_set_exit_handler(libzmp_t *i, libzmp_exit_handler_t h, void *o) { i->h = h; i->o = o; }
API void libzmp_set_app_id(libzmp_t *, const char *, const char *, const char *) {}
API void libzmp_set_user_agent(libzmp_t *, const char *, const char *) {}
API int libzmp_add_intf(libzmp_t *, const char *) { return 0; }
API void libzmp_playlist_play(libzmp_t *i, int, int, const char *const *) { i->h(i->o); }
API void libzmp_release(libzmp_t *i) { std::free(i); }
