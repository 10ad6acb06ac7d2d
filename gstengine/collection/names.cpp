/* Natural-order keys of file names, with the collation of their pieces of
 * text remembered (see names.h). */
#include "collection/names.h"

#include <cstring>

namespace {

/* What comes before a dot or a number; below any collated text. */
constexpr char sentinel[] = "\1\1\1";
/* Pieces remembered at most: a folder of unrelated names repeats few. */
constexpr guint remembered_pieces = 512;

} // namespace

struct name_keys {
    GHashTable *pieces; /* piece of text -> its collation key */
    GString *key;       /* the key being made, kept between names */
    GString *zeros;
};

name_keys *name_keys_new()
{
    auto *keys = g_new0(name_keys, 1);
    keys->pieces = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    keys->key = g_string_new(nullptr);
    keys->zeros = g_string_new(nullptr);
    return keys;
}

void name_keys_free(name_keys *keys)
{
    if (keys == nullptr)
        return;
    g_hash_table_unref(keys->pieces);
    (void) g_string_free(keys->key, TRUE);
    (void) g_string_free(keys->zeros, TRUE);
    g_free(keys);
}

namespace {

void append_piece(name_keys *keys, GString *key, const char *start, const char *end)
{
    if (start == end)
        return;
    auto length = static_cast<gsize>(end - start);
    /* File names are short: the piece is looked up from the stack. */
    char shortened[256];
    char *piece = length < sizeof shortened ? shortened : g_strndup(start, length);
    if (piece == shortened) {
        std::memcpy(shortened, start, length);
        shortened[length] = '\0';
    }
    auto *known = static_cast<const char *>(g_hash_table_lookup(keys->pieces, piece));
    if (known != nullptr) {
        g_string_append(key, known);
    } else {
        char *collated = g_utf8_collate_key(piece, -1);
        g_string_append(key, collated);
        if (g_hash_table_size(keys->pieces) < remembered_pieces)
            g_hash_table_insert(keys->pieces, g_strdup(piece), collated);
        else
            g_free(collated);
    }
    if (piece != shortened)
        g_free(piece);
}

} // namespace

/* Dots sort before everything ("a.b" before "a-b", short pieces before
 * long); a number sorts by its value (one superdigit ':' per digit past the
 * first, so that 9 comes before 10) and before other text; leading zeros
 * count only to break ties, after the rest of the key. */
char *name_key(name_keys *keys, const char *name)
{
    gsize length = std::strlen(name);
    GString *key = g_string_truncate(keys->key, 0);
    GString *zeros = g_string_truncate(keys->zeros, 0);
    const char *end = name + length;
    const char *start = name;
    const char *p = name;
    for (; p < end; ++p) {
        if (*p == '.') {
            append_piece(keys, key, start, p);
            g_string_append(key, sentinel);
            g_string_append_c(key, '\1');
            start = p + 1;
        } else if (g_ascii_isdigit(*p)) {
            append_piece(keys, key, start, p);
            g_string_append(key, sentinel);
            g_string_append_c(key, '\2');
            start = p;
            int leading_zeros = *p == '0' ? 1 : 0;
            int digits = *p == '0' ? 0 : 1;
            while (++p < end) {
                if (*p == '0' && digits == 0) {
                    ++leading_zeros;
                } else if (g_ascii_isdigit(*p)) {
                    ++digits;
                } else {
                    /* A run of zeros alone is one digit and its zeros. */
                    if (digits == 0) {
                        ++digits;
                        --leading_zeros;
                    }
                    break;
                }
            }
            for (; digits > 1; --digits)
                g_string_append_c(key, ':');
            if (leading_zeros > 0) {
                g_string_append_c(zeros, static_cast<char>(leading_zeros));
                start += leading_zeros;
            }
            g_string_append_len(key, start, p - start);
            start = p;
            --p;
        }
    }
    append_piece(keys, key, start, p);
    g_string_append(key, zeros->str);
    return g_strndup(key->str, key->len);
}
