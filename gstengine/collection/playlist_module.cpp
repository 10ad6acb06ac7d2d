/* The playlist module: every playlist format of GNOME's playlist parser
 * (m3u, m3u8, pls, xspf, asx and the rest), read one file at a time. */
#include <totem-pl-parser.h>

#include "collection/playlist_module.h"

namespace {

struct reading {
    playlist_entry_found found;
    void *data;
};

void on_entry_parsed(TotemPlParser *, const char *uri, GHashTable *metadata, gpointer data)
{
    auto *r = static_cast<reading *>(data);
    const char *title = static_cast<const char *>(g_hash_table_lookup(metadata, TOTEM_PL_PARSER_FIELD_TITLE));
    r->found(uri, title != nullptr && title[0] != '\0' ? title : nullptr, r->data);
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool morvane_read_playlist(const char *uri, playlist_entry_found found,
                                                                            void *data)
{
    reading r{found, data};
    TotemPlParser *parser = totem_pl_parser_new();
    g_object_set(parser, "recurse", FALSE, nullptr);
    g_signal_connect(parser, "entry-parsed", G_CALLBACK(on_entry_parsed), &r);
    TotemPlParserResult result = totem_pl_parser_parse(parser, uri, FALSE);
    g_object_unref(parser);
    return result == TOTEM_PL_PARSER_RESULT_SUCCESS;
}
