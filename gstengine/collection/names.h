/* Keys that put file names in natural order ("2 x.ogg" before
 * "10 x.ogg"), the same keys as GLib's g_utf8_collate_key_for_filename,
 * made faster for a folder of names that share their words: each piece of
 * text between digits and dots is collated once. */
#pragma once

#include <glib.h>

struct name_keys;

name_keys *name_keys_new();
void name_keys_free(name_keys *keys);
/* The key of a UTF-8 name (g_free it); compare keys with strcmp. */
char *name_key(name_keys *keys, const char *name);
