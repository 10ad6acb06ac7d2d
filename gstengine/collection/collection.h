/* The collection: what the user names (files, folders, playlist files,
 * URIs, standard input) turned into playlist items on a worker thread of
 * its own, handed to the loop in batches as they are found, and what is
 * known of each item (its name for people, its tags). */
#pragma once

#include "engine.h"

/* Fills item from a file name or URI as given (no file is looked at):
 * "-" is standard input, a URI stays one, a name becomes a file URI. */
void item_fill(playlist_item &item, const char *text);
/* Fills item from a URI; title, when not null, is a playlist's own. */
void item_fill_uri(playlist_item &item, const char *uri, const char *title);
void item_clear(playlist_item &item);

/* Appends count items (moved: the array's entries belong to the
 * playlist afterwards); the index of the first. Loop thread. */
int items_append(libzmp_t *instance, playlist_item *items, int count);

/* Starts turning texts (copied) into items; until the last batch has come,
 * instance->collecting is set. Loop thread, or before it runs. */
void collection_start(libzmp_t *instance, const char *const *texts, int count);
/* Asks the worker to stop; what it sends afterwards is dropped. */
void collection_stop(libzmp_t *instance);
/* Once it has sent the first items of a long folder or playlist, the
 * worker rests so that the first starts without it; it goes on when that
 * item plays, when the player waits for more, or after a second at most.
 * Loop thread. */
void collection_resume(libzmp_t *instance);

/* The title people see: the tags' title, else the playlist's, else the
 * item's name. */
const char *item_title(const playlist_item &item);
/* "Artist, Artist - Title" where the tags name an artist, else the
 * title (g_free it). */
char *item_heading(const playlist_item &item);
/* Takes what a tag list says of the item; true when something shown
 * changed. Loop thread. */
bool item_take_tags(libzmp_t *instance, int index, const GstTagList *tags);
