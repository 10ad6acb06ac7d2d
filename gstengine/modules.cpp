/* Finding and loading the engine's modules: the folder "morvane" beside
 * the engine's own file, wherever the engine was loaded from (installed,
 * or in a build tree). */
#include "modules.h"

#include <dlfcn.h>
#include <glib.h>

void *module_entry(const char *name, const char *entry, char **why)
{
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&module_entry), &self) == 0 || self.dli_fname == nullptr) {
        *why = g_strdup("cannot tell where the engine was loaded from");
        return nullptr;
    }
    char *folder = g_path_get_dirname(self.dli_fname);
    char *file = g_strconcat(name, ".so", nullptr);
    char *path = g_build_filename(folder, "morvane", file, nullptr);
    g_free(file);
    g_free(folder);
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *error = dlerror();
        *why = g_strdup(error != nullptr ? error : path);
        g_free(path);
        return nullptr;
    }
    g_free(path);
    void *found = dlsym(module, entry);
    if (found == nullptr) {
        const char *error = dlerror();
        *why = g_strdup(error != nullptr ? error : entry);
        return nullptr;
    }
    return found;
}
