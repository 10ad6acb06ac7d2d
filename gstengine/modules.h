/* The engine's parts that bring large libraries with them (the window and
 * its toolkit, the playlist parser) are modules in a folder beside the
 * engine, loaded only when first needed, so that a run that needs none of
 * them does not map, relocate and initialise them. */
#pragma once

/* Loads module NAME from the engine's module folder and finds its entry
 * point; null with why (g_free it) when either cannot be done. A module is
 * never unloaded. */
void *module_entry(const char *name, const char *entry, char **why);
