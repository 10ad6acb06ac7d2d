/* The collection: arguments, folders and playlist files turned into items
 * on a worker thread, in the order given, folders in natural order and
 * playlists in place; and each item's name and tags. The worker owns
 * copies of everything it reads, so that one blocked on a stalled mount
 * at release touches nothing of the instance. */
#include "collection/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "collection/names.h"
#include "collection/playlist_module.h"
#include "modules.h"

namespace {

/* The first item goes to the loop at once, so that playback starts while
 * a large folder is still being read; the rest in batches, or after a
 * short while when they come slowly. */
constexpr guint later_batch_size = 512;
constexpr gint64 batch_interval_us = 100 * G_TIME_SPAN_MILLISECOND;
/* Entries of a folder picked one by one before it is sorted whole. */
constexpr guint first_picks = 8;
/* A folder or playlist this long is made whole at once (an album shows
 * all its tracks as it starts); a longer one rests at this point until
 * its first item plays, or for a second at most. */
constexpr guint rest_after = 32;
constexpr gint64 first_rest_us = G_TIME_SPAN_SECOND;

/* Enough of a file whose name says nothing to tell its content type. */
constexpr gsize sniff_size = 4096;

/* The types of playlist files: inside folders they are skipped (their
 * media are in the folder already, or elsewhere on purpose). */
constexpr const char *playlist_types[] = {
    "audio/x-mpegurl", "application/vnd.apple.mpegurl", "audio/x-scpls", "application/xspf+xml",
    "audio/x-ms-asx",  "video/x-ms-wvx",                "audio/x-ms-wax", "application/x-cue",
    "audio/x-iriver-pla",
};

struct file_id {
    dev_t device;
    ino_t inode;
};

} // namespace

/* Shared by the worker and the loop, each holding a reference. pthread
 * locks rather than GLib's, so that ThreadSanitizer sees the hand-over. */
struct collection_gate {
    pthread_mutex_t lock;
    pthread_cond_t opened;
    bool open;
};

namespace {

collection_gate *gate_new()
{
    auto *gate = g_atomic_rc_box_new0(collection_gate);
    (void) pthread_mutex_init(&gate->lock, nullptr);
    pthread_condattr_t monotonic;
    (void) pthread_condattr_init(&monotonic);
    (void) pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    (void) pthread_cond_init(&gate->opened, &monotonic);
    (void) pthread_condattr_destroy(&monotonic);
    return gate;
}

void gate_clear(gpointer data)
{
    auto *gate = static_cast<collection_gate *>(data);
    (void) pthread_mutex_destroy(&gate->lock);
    (void) pthread_cond_destroy(&gate->opened);
}

void gate_release(collection_gate *gate)
{
    g_atomic_rc_box_release_full(gate, gate_clear);
}

void gate_open(collection_gate *gate)
{
    (void) pthread_mutex_lock(&gate->lock);
    gate->open = true;
    (void) pthread_cond_broadcast(&gate->opened);
    (void) pthread_mutex_unlock(&gate->lock);
}

/* Waits until the gate opens or for at most microseconds. */
void gate_wait(collection_gate *gate, gint64 microseconds)
{
    timespec until{};
    (void) clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(microseconds / G_USEC_PER_SEC);
    until.tv_nsec += static_cast<long>(microseconds % G_USEC_PER_SEC) * 1000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    (void) pthread_mutex_lock(&gate->lock);
    while (!gate->open && pthread_cond_timedwait(&gate->opened, &gate->lock, &until) == 0) {
    }
    (void) pthread_mutex_unlock(&gate->lock);
}

struct collector {
    libzmp_t *instance; /* only for the loop's side */
    collection_gate *gate;
    GMainContext *context;
    GCancellable *cancel;
    char **texts;
    GArray *batch; /* playlist_item */
    guint posted;
    bool rested;
    gint64 last_post;
    GArray *folders;   /* file_id: the folders being read, outermost first */
    GArray *playlists; /* file_id: the playlist files being read */
    GHashTable *kinds; /* content type -> file_kind + 1 */
    name_keys *keys;   /* natural order of names, shared by every folder */
};

struct batch_message {
    libzmp_t *instance;
    GArray *items;
    bool last;
};

void free_batch_message(gpointer data)
{
    auto *message = static_cast<batch_message *>(data);
    for (guint i = 0; i < message->items->len; ++i)
        item_clear(g_array_index(message->items, playlist_item, i));
    g_array_free(message->items, TRUE);
    g_free(message);
}

gboolean take_batch(gpointer data)
{
    auto *message = static_cast<batch_message *>(data);
    libzmp_t *instance = message->instance;
    if (instance->closing)
        return G_SOURCE_REMOVE;
    int first = instance->item_count;
    if (message->items->len > 0) {
        first = items_append(instance, reinterpret_cast<playlist_item *>(message->items->data),
                             static_cast<int>(message->items->len));
        g_array_set_size(message->items, 0);
    }
    if (message->last)
        instance->collecting = false;
    player_items_added(instance, first);
    return G_SOURCE_REMOVE;
}

void send_batch(collector *c, bool last)
{
    auto *message = g_new0(batch_message, 1);
    message->instance = c->instance;
    message->items = c->batch;
    message->last = last;
    c->posted += c->batch->len;
    c->batch = g_array_new(FALSE, TRUE, sizeof(playlist_item));
    c->last_post = g_get_monotonic_time();
    post(c->context, take_batch, message, free_batch_message);
}

/* The first item is on its way: the rest of a large folder or playlist is
 * made behind the start of its playback, not beside it. Resting, rather
 * than running at a low priority, also keeps the worker's allocations off
 * the allocator's lock (one arena) that the starting pipeline takes. */
void rest(collector *c)
{
    c->rested = true;
    gate_wait(c->gate, first_rest_us);
    sched_param none{};
    (void) pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

void add(collector *c, playlist_item &item)
{
    g_array_append_val(c->batch, item);
    bool many = !c->rested && c->posted + c->batch->len >= rest_after;
    if (c->posted == 0 || many || c->batch->len >= later_batch_size
        || g_get_monotonic_time() - c->last_post >= batch_interval_us)
        send_batch(c, false);
    if (many)
        rest(c);
}

/* GLib's, not GStreamer's, URI helpers: the collection starts before
 * GStreamer does. */

/* "scheme:..." with a scheme of two characters or more (one would be a
 * drive letter), as GStreamer takes URIs. */
bool looks_like_uri(const char *text)
{
    char *scheme = g_uri_parse_scheme(text);
    bool uri = scheme != nullptr && std::strlen(scheme) >= 2;
    g_free(scheme);
    return uri;
}

/* A file name, relative to the working folder or not, as a file URI. */
char *file_uri(const char *name)
{
    char *absolute = g_canonicalize_filename(name, nullptr);
    char *uri = g_filename_to_uri(absolute, nullptr, nullptr);
    g_free(absolute);
    return uri;
}

bool cancelled(collector *c)
{
    return g_cancellable_is_cancelled(c->cancel);
}

bool seen(GArray *ids, const struct stat &status)
{
    for (guint i = 0; i < ids->len; ++i) {
        const file_id &id = g_array_index(ids, file_id, i);
        if (id.device == status.st_dev && id.inode == status.st_ino)
            return true;
    }
    return false;
}

void push(GArray *ids, const struct stat &status)
{
    file_id id{status.st_dev, status.st_ino};
    g_array_append_val(ids, id);
}

void pop(GArray *ids)
{
    g_array_set_size(ids, ids->len - 1);
}

bool is_playlist_type(const char *type)
{
    for (const char *playlist : playlist_types)
        if (g_content_type_is_a(type, playlist))
            return true;
    return false;
}

bool is_media_type(const char *type)
{
    return (g_str_has_prefix(type, "audio/") || g_str_has_prefix(type, "video/")
            || g_content_type_is_a(type, "application/ogg") || g_content_type_is_a(type, "application/x-matroska")
            || g_content_type_is_a(type, "application/mxf"))
        && !is_playlist_type(type);
}

enum class file_kind { media, playlist, other };

file_kind kind_of_type(collector *c, const char *type)
{
    /* Thousands of files share a few types: each is looked up once. */
    gpointer known = g_hash_table_lookup(c->kinds, type);
    if (known != nullptr)
        return static_cast<file_kind>(GPOINTER_TO_INT(known) - 1);
    file_kind kind = is_playlist_type(type) ? file_kind::playlist : is_media_type(type) ? file_kind::media
                                                                                       : file_kind::other;
    g_hash_table_insert(c->kinds, g_strdup(type), GINT_TO_POINTER(static_cast<int>(kind) + 1));
    return kind;
}

/* What a regular file is, by its content type: by its name, and by its
 * first bytes where the name says nothing certain of media or playlists
 * (a name that says audio or video, even uncertain of which, is enough:
 * a folder of ten thousand songs opens none of them here). */
file_kind kind_of_file(collector *c, const char *path)
{
    gboolean uncertain = FALSE;
    char *type = g_content_type_guess(path, nullptr, 0, &uncertain);
    file_kind kind = kind_of_type(c, type);
    g_free(type);
    if (!uncertain || kind != file_kind::other)
        return kind;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return kind;
    guchar data[sniff_size];
    ssize_t got;
    do
        got = read(fd, data, sizeof data);
    while (got < 0 && errno == EINTR);
    (void) close(fd);
    if (got > 0) {
        type = g_content_type_guess(path, data, static_cast<gsize>(got), nullptr);
        kind = kind_of_type(c, type);
        g_free(type);
    }
    return kind;
}

void add_uri(collector *c, const char *uri, const char *title, const char *text)
{
    playlist_item item{};
    item_fill_uri(item, uri, title);
    if (text != nullptr) {
        g_free(item.text);
        item.text = g_strdup(text);
    }
    add(c, item);
}

void add_path(collector *c, const char *path, const char *text, const char *title)
{
    char *uri = file_uri(path);
    if (uri == nullptr) {
        playlist_item item{};
        item_fill(item, text);
        add(c, item);
        return;
    }
    add_uri(c, uri, title, text);
    g_free(uri);
}

void read_path(collector *c, const char *path, const char *text, const char *title, bool named = false);

/* ---- Folders ---------------------------------------------------------- */

struct folder_entry {
    char *name;
    char *key;
    unsigned char type;
};

gint compare_entries(gconstpointer a, gconstpointer b)
{
    const auto *left = static_cast<const folder_entry *>(a);
    const auto *right = static_cast<const folder_entry *>(b);
    int order = std::strcmp(left->key, right->key);
    return order != 0 ? order : std::strcmp(left->name, right->name);
}

void read_folder(collector *c, const char *path, const char *text, const struct stat &status)
{
    char *shown = g_filename_display_name(text);
    if (seen(c->folders, status)) {
        say("skipping folder \"%s\": it leads back into a folder it is in", shown);
        g_free(shown);
        return;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR *folder = fd >= 0 ? fdopendir(fd) : nullptr;
    if (folder == nullptr) {
        say("cannot read folder \"%s\": %s", shown, error_text(errno));
        if (fd >= 0)
            (void) close(fd);
        g_free(shown);
        return;
    }
    g_free(shown);
    GArray *entries = g_array_new(FALSE, FALSE, sizeof(folder_entry));
    while (struct dirent *entry = readdir(folder)) {
        /* Hidden files, and the folder itself and its parent. */
        if (entry->d_name[0] == '.')
            continue;
        /* Names in the file system's encoding, ordered as people read
         * them (GLib's natural order). */
        bool valid = g_utf8_validate(entry->d_name, -1, nullptr);
        char *display = valid ? entry->d_name : g_filename_display_name(entry->d_name);
        folder_entry found{g_strdup(entry->d_name), name_key(c->keys, display), entry->d_type};
        if (!valid)
            g_free(display);
        g_array_append_val(entries, found);
    }
    (void) closedir(folder);

    push(c->folders, status);
    bool sorted = false;
    for (guint i = 0; i < entries->len && !cancelled(c); ++i) {
        /* Until the run's first item has gone, the next entry is picked
         * alone (one pass over the keys): the whole folder is sorted
         * behind the start of its playback. */
        if (!sorted && (c->posted > 0 || i >= first_picks)) {
            /* A large folder is sorted (and its keys freed) once its first
             * item plays, not beside its start. */
            if (c->posted > 0 && !c->rested && entries->len - i > rest_after) {
                if (c->batch->len > 0)
                    send_batch(c, false);
                rest(c);
            }
            auto *remaining = reinterpret_cast<folder_entry *>(entries->data) + i;
            std::qsort(remaining, entries->len - i, sizeof *remaining, [](const void *a, const void *b) {
                return compare_entries(a, b);
            });
            sorted = true;
            /* The keys served the order only. */
            for (guint j = i; j < entries->len; ++j)
                g_clear_pointer(&g_array_index(entries, folder_entry, j).key, g_free);
        } else if (!sorted) {
            guint least = i;
            for (guint j = i + 1; j < entries->len; ++j)
                if (compare_entries(&g_array_index(entries, folder_entry, j),
                                    &g_array_index(entries, folder_entry, least))
                    < 0)
                    least = j;
            std::swap(g_array_index(entries, folder_entry, i), g_array_index(entries, folder_entry, least));
        }
        const folder_entry &entry = g_array_index(entries, folder_entry, i);
        char *child = g_build_filename(path, entry.name, nullptr);
        char *child_text = g_build_filename(text, entry.name, nullptr);
        if (entry.type == DT_REG) {
            if (kind_of_file(c, child) == file_kind::media)
                add_path(c, child, child_text, nullptr);
        } else if (entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
            struct stat child_status;
            if (stat(child, &child_status) == 0) {
                if (S_ISDIR(child_status.st_mode))
                    read_folder(c, child, child_text, child_status);
                else if (S_ISREG(child_status.st_mode) && kind_of_file(c, child) == file_kind::media)
                    add_path(c, child, child_text, nullptr);
            }
        }
        g_free(child);
        g_free(child_text);
    }
    pop(c->folders);
    for (guint i = 0; i < entries->len; ++i) {
        g_free(g_array_index(entries, folder_entry, i).name);
        g_free(g_array_index(entries, folder_entry, i).key);
    }
    g_array_free(entries, TRUE);
}

/* ---- Playlist files --------------------------------------------------- */

/* The file an entry names. The parser reads a playlist's text as UTF-8,
 * or as ISO 8859-1 where it is not (an M3U written in a legacy encoding),
 * and keeps a byte order mark that starts it: where the name it gives is
 * not there, the name as the playlist's bytes spelled it is tried. */
char *entry_file(const char *path)
{
    struct stat status;
    if (stat(path, &status) == 0)
        return g_strdup(path);
    constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";
    std::string_view whole(path);
    std::size_t mark = whole.find(byte_order_mark);
    if (mark != std::string_view::npos) {
        char *before = g_strndup(path, mark);
        char *without = g_strconcat(before, path + mark + byte_order_mark.size(), nullptr);
        g_free(before);
        if (stat(without, &status) == 0)
            return without;
        g_free(without);
    }
    char *legacy = g_convert(path, -1, "ISO-8859-1", "UTF-8", nullptr, nullptr, nullptr);
    if (legacy != nullptr && stat(legacy, &status) == 0)
        return legacy;
    g_free(legacy);
    return g_strdup(path);
}

struct playlist_reading {
    collector *c;
    guint entries;
};

/* Each entry as the parser finds it: the first item of a long playlist
 * goes to the loop before the parser has read the rest. */
void on_entry_found(const char *uri, const char *given_title, void *data)
{
    auto *reading = static_cast<playlist_reading *>(data);
    collector *c = reading->c;
    ++reading->entries;
    if (cancelled(c))
        return;
    char *title = given_title != nullptr ? g_utf8_make_valid(given_title, -1) : nullptr;
    /* Some formats give an absolute path where a URI is due. */
    char *named = g_path_is_absolute(uri) ? g_strdup(uri) : g_filename_from_uri(uri, nullptr, nullptr);
    char *path = named != nullptr ? entry_file(named) : nullptr;
    if (path != nullptr)
        read_path(c, path, path, title);
    else
        add_uri(c, uri, title, nullptr);
    g_free(path);
    g_free(named);
    g_free(title);
}

/* The playlist parser, loaded with the first playlist; null with why
 * when it cannot be. */
playlist_read_call playlist_reader(const char **why)
{
    struct loaded {
        playlist_read_call read;
        char *why;
    };
    static GOnce once = G_ONCE_INIT;
    auto load = [](gpointer) -> gpointer {
        auto *result = g_new0(loaded, 1);
        result->read = reinterpret_cast<playlist_read_call>(
            module_entry("playlists", PLAYLIST_MODULE_ENTRY, &result->why));
        return result;
    };
    auto *result = static_cast<loaded *>(g_once(&once, load, nullptr));
    *why = result->why;
    return result->read;
}

void read_playlist(collector *c, const char *path, const char *text, const struct stat &status)
{
    char *shown = g_filename_display_name(text);
    if (seen(c->playlists, status)) {
        say("skipping playlist \"%s\": it includes itself", shown);
        g_free(shown);
        return;
    }
    const char *why = nullptr;
    playlist_read_call read = playlist_reader(&why);
    if (read == nullptr) {
        say("cannot read playlist \"%s\": the playlist reader cannot be loaded: %s", shown, why);
        g_free(shown);
        return;
    }
    playlist_reading reading{c, 0};
    char *uri = g_filename_to_uri(path, nullptr, nullptr);
    /* Nested playlists are read here, where a loop is seen. */
    push(c->playlists, status);
    bool read_whole = uri != nullptr && read(uri, on_entry_found, &reading);
    pop(c->playlists);
    g_free(uri);
    if (!read_whole && reading.entries == 0) {
        int error = access(path, R_OK) != 0 ? errno : 0;
        say("cannot read playlist \"%s\": %s", shown, error != 0 ? error_text(error) : "not a playlist it can read");
    }
    g_free(shown);
}

/* A path named on the command line or in a playlist: a folder, a playlist
 * file or a media file; one that cannot be looked at is an item, whose
 * start says why it cannot be played. */
void read_path(collector *c, const char *path, const char *text, const char *title, bool named)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        add_path(c, path, text, title);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        guint before = c->posted + c->batch->len;
        read_folder(c, path, text, status);
        /* A folder the user named that gave nothing is said, like an item
         * that cannot be played; one inside it is not. */
        if (named && c->posted + c->batch->len == before && !cancelled(c))
            say("cannot play %s: the folder has no media files", text);
        return;
    }
    if (S_ISREG(status.st_mode)) {
        /* By the name, and by the first bytes where the name leaves it
         * uncertain: a playlist of a thousand songs opens none of them. */
        if (kind_of_file(c, path) == file_kind::playlist) {
            read_playlist(c, path, text, status);
            return;
        }
    }
    add_path(c, path, text, title);
}

void read_text(collector *c, const char *text)
{
    if (std::strcmp(text, "-") == 0) {
        playlist_item item{};
        item_fill(item, text);
        add(c, item);
        return;
    }
    /* A file that exists is that file, whatever its name looks like. */
    struct stat status;
    if (stat(text, &status) == 0) {
        char *path = g_canonicalize_filename(text, nullptr);
        read_path(c, path, text, nullptr, true);
        g_free(path);
        return;
    }
    if (looks_like_uri(text)) {
        char *path = g_filename_from_uri(text, nullptr, nullptr);
        if (path != nullptr && stat(path, &status) == 0)
            read_path(c, path, text, nullptr, true);
        else
            add_uri(c, text, nullptr, text);
        g_free(path);
        return;
    }
    playlist_item item{};
    item_fill(item, text);
    add(c, item);
}

gpointer run_collector(gpointer data)
{
    auto *c = static_cast<collector *>(data);
    for (char **text = c->texts; *text != nullptr && !cancelled(c); ++text)
        read_text(c, *text);
    send_batch(c, true);
    g_array_free(c->batch, TRUE);
    g_array_free(c->folders, TRUE);
    g_array_free(c->playlists, TRUE);
    g_hash_table_unref(c->kinds);
    name_keys_free(c->keys);
    g_strfreev(c->texts);
    g_object_unref(c->cancel);
    gate_release(c->gate);
    g_main_context_unref(c->context);
    g_free(c);
    return nullptr;
}

/* The last part of a URI, unescaped, as people read it. */
char *uri_name(const char *uri)
{
    std::string_view whole(uri);
    std::size_t end = whole.find_first_of("?#");
    std::string_view path = text_part(whole, 0, end);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : text_from(path, slash + 1);
    if (last.empty())
        last = whole;
    char *part = g_strndup(last.data(), last.size());
    char *unescaped = g_uri_unescape_string(part, nullptr);
    char *name = g_utf8_make_valid(unescaped != nullptr ? unescaped : part, -1);
    g_free(unescaped);
    g_free(part);
    return name;
}

/* The item's name for people, always valid UTF-8: a file's name in the
 * file system's encoding made displayable, a URI's last part unescaped. */
char *display_name(const playlist_item &item)
{
    if (item.standard_input)
        return g_strdup("standard input");
    if (item.uri != nullptr && item.local) {
        char *path = g_filename_from_uri(item.uri, nullptr, nullptr);
        if (path != nullptr) {
            char *name = g_filename_display_basename(path);
            g_free(path);
            return name;
        }
    }
    if (item.uri != nullptr)
        return uri_name(item.uri);
    return g_utf8_make_valid(item.text, -1);
}

} // namespace

void item_fill(playlist_item &item, const char *text)
{
    item = playlist_item{};
    item.text = g_strdup(text);
    if (std::strcmp(text, "-") == 0) {
        item.uri = g_strdup("fd://0");
        item.local = true;
        item.standard_input = true;
    } else if (looks_like_uri(text)) {
        item.uri = g_strdup(text);
        gchar *scheme = g_uri_parse_scheme(text);
        item.local = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
        g_free(scheme);
    } else {
        item.uri = file_uri(text);
        item.local = item.uri != nullptr;
    }
    item.name = display_name(item);
}

void item_fill_uri(playlist_item &item, const char *uri, const char *title)
{
    item = playlist_item{};
    /* What is not a URI is said when its turn comes. */
    item.uri = looks_like_uri(uri) ? g_strdup(uri) : nullptr;
    gchar *scheme = g_uri_parse_scheme(uri);
    item.local = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
    g_free(scheme);
    char *path = item.local && item.uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    item.text = path != nullptr ? path : g_strdup(uri);
    item.list_title = g_strdup(title);
    item.name = display_name(item);
}

void item_clear(playlist_item &item)
{
    g_free(item.text);
    g_free(item.uri);
    g_free(item.name);
    g_free(item.list_title);
    g_free(item.title);
    g_strfreev(item.artists);
    g_free(item.album);
    g_free(item.art);
    item = playlist_item{};
}

int items_append(libzmp_t *instance, playlist_item *items, int count)
{
    g_mutex_lock(&instance->item_lock);
    if (instance->item_count + count > instance->item_capacity) {
        int capacity = instance->item_capacity > 0 ? instance->item_capacity : 16;
        while (capacity < instance->item_count + count)
            capacity *= 2;
        instance->items = static_cast<playlist_item *>(
            g_realloc_n(instance->items, static_cast<gsize>(capacity), sizeof *instance->items));
        instance->item_capacity = capacity;
    }
    int first = instance->item_count;
    std::memcpy(instance->items + first, items, static_cast<std::size_t>(count) * sizeof *items);
    instance->item_count += count;
    g_mutex_unlock(&instance->item_lock);
    return first;
}

void collection_start(libzmp_t *instance, const char *const *texts, int count)
{
    auto *c = g_new0(collector, 1);
    c->instance = instance;
    c->context = g_main_context_ref(instance->context);
    c->cancel = g_cancellable_new();
    c->texts = g_new0(char *, static_cast<gsize>(count) + 1);
    for (int i = 0; i < count; ++i)
        c->texts[i] = g_strdup(texts[i]);
    c->batch = g_array_new(FALSE, TRUE, sizeof(playlist_item));
    c->last_post = g_get_monotonic_time();
    c->folders = g_array_new(FALSE, FALSE, sizeof(file_id));
    c->playlists = g_array_new(FALSE, FALSE, sizeof(file_id));
    c->kinds = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    c->keys = name_keys_new();
    c->gate = gate_new();
    instance->collect_cancel = G_CANCELLABLE(g_object_ref(c->cancel));
    instance->collect_gate = static_cast<collection_gate *>(g_atomic_rc_box_acquire(c->gate));
    instance->collecting = true;
    GError *error = nullptr;
    GThread *thread = g_thread_try_new("zmp-collection", run_collector, c, &error);
    if (thread == nullptr) {
        say("cannot start reading the playlist: %s", error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        instance->collecting = false;
        g_strfreev(c->texts);
        g_array_free(c->batch, TRUE);
        g_array_free(c->folders, TRUE);
        g_array_free(c->playlists, TRUE);
        g_hash_table_unref(c->kinds);
        name_keys_free(c->keys);
        g_object_unref(c->cancel);
        gate_release(c->gate);
        g_clear_pointer(&instance->collect_gate, gate_release);
        g_main_context_unref(c->context);
        g_free(c);
        return;
    }
    g_thread_unref(thread);
}

void collection_stop(libzmp_t *instance)
{
    if (instance->collect_cancel == nullptr)
        return;
    g_cancellable_cancel(instance->collect_cancel);
    g_object_unref(instance->collect_cancel);
    instance->collect_cancel = nullptr;
    collection_resume(instance);
}

void collection_resume(libzmp_t *instance)
{
    if (instance->collect_gate == nullptr)
        return;
    gate_open(instance->collect_gate);
    g_clear_pointer(&instance->collect_gate, gate_release);
}

const char *item_title(const playlist_item &item)
{
    if (item.title != nullptr)
        return item.title;
    if (item.list_title != nullptr)
        return item.list_title;
    return item.name;
}

namespace {

/* Cover art goes to a file of the user's cache, named by its content, for
 * MPRIS clients that show it; written on a worker thread. */
struct art_write {
    libzmp_t *instance;
    int index;
    GBytes *data;
    char *path;
    bool written;
};

void free_art_write(gpointer data)
{
    auto *write = static_cast<art_write *>(data);
    g_bytes_unref(write->data);
    g_free(write->path);
    g_free(write);
}

void run_art_write(GTask *task, gpointer, gpointer data, GCancellable *)
{
    auto *write = static_cast<art_write *>(data);
    if (g_file_test(write->path, G_FILE_TEST_IS_REGULAR)) {
        write->written = true;
    } else {
        char *folder = g_path_get_dirname(write->path);
        gsize size = 0;
        const auto *bytes = static_cast<const gchar *>(g_bytes_get_data(write->data, &size));
        write->written = g_mkdir_with_parents(folder, 0700) == 0
            && g_file_set_contents_full(write->path, bytes, static_cast<gssize>(size),
                                        G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
        g_free(folder);
    }
    g_task_return_boolean(task, TRUE);
}

void on_art_written(GObject *, GAsyncResult *result, gpointer)
{
    auto *write = static_cast<art_write *>(g_task_get_task_data(G_TASK(result)));
    libzmp_t *instance = write->instance;
    if (instance->closing || write->index >= instance->item_count)
        return;
    playlist_item &item = instance->items[write->index];
    item.art_saving = false;
    if (!write->written)
        return;
    g_free(item.art);
    item.art = g_strdup(write->path);
    interfaces_notify(instance, changed_tags);
}

const char *image_extension(GstSample *sample)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    const GstStructure *structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
    const char *media = structure != nullptr ? gst_structure_get_name(structure) : "";
    if (std::strcmp(media, "image/png") == 0)
        return "png";
    if (std::strcmp(media, "image/gif") == 0)
        return "gif";
    return "jpg";
}

void save_art(libzmp_t *instance, int index, GstSample *sample)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    char *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, map.data, map.size);
    auto *write = g_new0(art_write, 1);
    write->instance = instance;
    write->index = index;
    write->data = g_bytes_new(map.data, map.size);
    char *name = g_strdup_printf("%s.%s", sum, image_extension(sample));
    write->path = g_build_filename(g_get_user_cache_dir(), "zmp", "art", name, nullptr);
    g_free(name);
    g_free(sum);
    gst_buffer_unmap(buffer, &map);
    GTask *task = g_task_new(nullptr, nullptr, on_art_written, nullptr);
    g_task_set_task_data(task, write, free_art_write);
    g_task_run_in_thread(task, run_art_write);
    g_object_unref(task);
}

/* Replaces *field with the tag's text when it has one that differs. */
bool take_string(const GstTagList *tags, const char *tag, char **field)
{
    gchar *value = nullptr;
    if (!gst_tag_list_get_string(tags, tag, &value) || value == nullptr || value[0] == '\0') {
        g_free(value);
        return false;
    }
    char *valid = g_utf8_make_valid(value, -1);
    g_free(value);
    if (*field != nullptr && std::strcmp(*field, valid) == 0) {
        g_free(valid);
        return false;
    }
    g_free(*field);
    *field = valid;
    return true;
}

} // namespace

char *item_heading(const playlist_item &item)
{
    if (item.artists == nullptr)
        return g_strdup(item_title(item));
    char *artists = g_strjoinv(", ", item.artists);
    char *heading = g_strdup_printf("%s - %s", artists, item_title(item));
    g_free(artists);
    return heading;
}

bool item_take_tags(libzmp_t *instance, int index, const GstTagList *tags)
{
    if (index < 0 || index >= instance->item_count)
        return false;
    playlist_item &item = instance->items[index];
    bool changed = take_string(tags, GST_TAG_TITLE, &item.title);
    changed = take_string(tags, GST_TAG_ALBUM, &item.album) || changed;
    guint artists = gst_tag_list_get_tag_size(tags, GST_TAG_ARTIST);
    if (artists > 0) {
        GPtrArray *list = g_ptr_array_new();
        for (guint i = 0; i < artists; ++i) {
            const gchar *artist = nullptr;
            if (gst_tag_list_peek_string_index(tags, GST_TAG_ARTIST, i, &artist) && artist != nullptr
                && artist[0] != '\0')
                g_ptr_array_add(list, g_utf8_make_valid(artist, -1));
        }
        g_ptr_array_add(list, nullptr);
        auto **names = reinterpret_cast<char **>(g_ptr_array_free(list, FALSE));
        if (names[0] != nullptr
            && (item.artists == nullptr || !g_strv_equal(item.artists, names))) {
            g_strfreev(item.artists);
            item.artists = names;
            changed = true;
        } else {
            g_strfreev(names);
        }
    }
    guint track = 0;
    if (gst_tag_list_get_uint(tags, GST_TAG_TRACK_NUMBER, &track) && track != item.track) {
        item.track = track;
        changed = true;
    }
    GstSample *sample = nullptr;
    if (item.art == nullptr && !item.art_saving
        && (gst_tag_list_get_sample(tags, GST_TAG_IMAGE, &sample)
            || gst_tag_list_get_sample(tags, GST_TAG_PREVIEW_IMAGE, &sample))) {
        item.art_saving = true;
        save_art(instance, index, sample);
        gst_sample_unref(sample);
    }
    return changed;
}
