/* What the collection and the playlist module hand each other. The
 * playlist parser and what it links (an XML parser, archive readers) come
 * into the process with the module, only when a playlist file is read. */
#pragma once

/* Called for each entry, in order, as the parser finds it: its URI (or,
 * in some formats, an absolute path) and the title the playlist gives it
 * (null when none). */
using playlist_entry_found = void (*)(const char *uri, const char *title, void *data);

/* Reads the playlist at URI without following nested playlists (the
 * caller does, where it can see a loop); false when the parser could not
 * read it, though it may have found entries before it failed. */
using playlist_read_call = bool (*)(const char *uri, playlist_entry_found found, void *data);

#define PLAYLIST_MODULE_ENTRY "morvane_read_playlist"
extern "C" bool morvane_read_playlist(const char *uri, playlist_entry_found found, void *data);
