/* The GStreamer engine's options: reading the list handed to libzmp_new,
 * and the usage and version texts. */
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine.h"

namespace {

using namespace std::string_view_literals;

// Matched with starts_with in parse_options; whatever follows the prefix is handed to
// valid_developer_key.
constexpr std::string_view developer_key_prefix = "--oru-developer-key="sv;
// The exact number of characters a key must have after the prefix; the error text in parse_options
// states the same count, so the two change together.
constexpr std::size_t developer_key_length = 55;
// The limit that whole_number applies to --volume, also printed in its error message; the usage
// row's "0..150" repeats it.
constexpr int volume_most = 150;

// One option of the help list; a meaning may hold '\n', and print_usage indents each following
// line to option_column.
struct usage_row {
    const char *option;
    const char *meaning;
};

/* What users pass. The options zmp itself adds (--no-ignore-config,
 * --media-library, --oru-developer-key=) and those of the tests
 * (--call-log=) are accepted but not listed. */
constexpr usage_row usage_rows[] = {
    {"-h, --help", "print this list and end the run"},
    {"--version", "print the versions of zmp, its engine and\nGStreamer, and end the run"},
    {"--default-intf=MODE", "auto, console, window or silent; auto is the\nconsole on a terminal, else the window where a\ndisplay opens, else silent"},
    {"--play-and-exit", "end the run when the playlist is done"},
    {"--keep-open", "stay at the end of the playlist instead of\nending the run"},
    {"--loop", "play the playlist again and again"},
    {"--repeat", "play the item again and again"},
    {"--random", "play the items in random order, each once\na pass"},
    {"--volume=0..150", "start at this volume, in percent"},
    {"--start=TIME", "start the first item at TIME: seconds (90,\n1.5), M:SS or H:MM:SS"},
    {"--aout=auto|null", "audio output: the system's, or none (discarded\nin real time)"},
    {"--vout=auto|null", "video output: the system's, or none (discarded\nin real time)"},
    {"--audio-sink=DESCRIPTION", "audio output: a GStreamer bin description, as\ngst-launch-1.0 takes"},
    {"--", "every later argument is a playlist item"},
};

/* Within 80 columns. */
constexpr int option_column = 26;

// Printed by print_usage right after the usage line.
constexpr char items_text[] =
    "Items are files, folders (played recursively), URIs (file, http, https)\n"
    "and playlist files (.m3u, .m3u8, .pls, .xspf, ...); - is standard input.\n";

// Shared by print_usage and keys_text, so the help list and the interfaces show the same keys.
constexpr char key_text[] =
    "keys:\n"
    "  space        pause/resume\n"
    "  n, p         next, previous item\n"
    "  left, right  seek -/+5 s\n"
    "  down, up     volume -/+5 % (also 9, 0)\n"
    "  m            mute on/off\n"
    "  l            loop the playlist on/off\n"
    "  r            repeat the item on/off\n"
    "  i            the item's tags\n"
    "  s            status\n"
    "  h, ?         these keys\n"
    "  q            quit\n";

// Any key whose length is not developer_key_length fails, the empty one included; a byte of 0x80
// or above fails whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
bool valid_developer_key(std::string_view key)
{
    if (key.size() != developer_key_length)
        return false;
    for (char c : key)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// null_output changes only on a valid value, so when the option is repeated the last valid value
// wins; on any other value it is left as it was, the message is said and the caller stops parsing.
bool output_choice(const char *name, std::string_view value, bool &null_output)
{
    if (value == "auto"sv)
        null_output = false;
    else if (value == "null"sv)
        null_output = true;
    else {
        // The precision bound prints exactly the view's characters, because a string_view need not
        // end in NUL.
        say("invalid value for %s: '%.*s' (auto or null)", name, static_cast<int>(value.size()), value.data());
        return false;
    }
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* Digits only, at least one, into value; false on anything else or on a
 * value past limit. */
bool whole_number(std::string_view text, std::int64_t limit, std::int64_t &value)
{
    // Makes "--volume=" an error rather than 0.
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        // The value is checked against limit after every digit, so it never grows past limit * 10
        // + 9 and cannot overflow. With limit 150, "151" builds 1, 15, 151 and fails at 151;
        // leading zeros pass, so "0150" gives 150.
        value = value * 10 + (c - '0');
        if (value > limit)
            return false;
    }
    return true;
}

/* "SS" or "SS.fff" (any number of digits before the point when the
 * seconds stand alone) into nanoseconds; digits past the ninth of the
 * fraction are below a nanosecond and dropped. */
bool seconds_field(std::string_view text, std::int64_t limit, std::int64_t &nanoseconds)
{
    // "1.5" splits into "1" and "5". "1." fails on the empty fraction, and ".5" fails because
    // whole_number rejects the empty whole part.
    std::string_view whole = text;
    std::string_view fraction;
    if (std::size_t point = text.find('.'); point != std::string_view::npos) {
        whole = text_part(text, 0, point);
        fraction = text_from(text, point + 1);
        if (fraction.empty())
            return false;
    }
    std::int64_t seconds = 0;
    if (!whole_number(whole, limit, seconds))
        return false;
    std::int64_t part = 0;
    // scale starts at one second in nanoseconds and drops by ten per digit. For "1.5" it becomes
    // 100000000 and part becomes 500000000, which gives 1500000000 ns in total.
    std::int64_t scale = GST_SECOND;
    for (char c : fraction) {
        if (!is_digit(c))
            return false;
        // Once nine digits have been taken, scale is 1: later digits are still checked for being
        // digits but add nothing.
        if (scale > 1) {
            scale /= 10;
            part += (c - '0') * scale;
        }
    }
    // seconds is at most most_seconds (3600000000), so the product stays near 3.6e18, below the
    // int64 maximum of about 9.2e18.
    nanoseconds = seconds * static_cast<std::int64_t>(GST_SECOND) + part;
    return true;
}

/* Seconds (90, 1.5), M:SS or H:MM:SS, a fraction allowed on the seconds;
 * minutes and seconds after a colon are two digits below 60. */
bool parse_time(std::string_view text, std::int64_t &nanoseconds)
{
    /* A million hours: far past any medium, far below overflow. */
    constexpr std::int64_t most_hours = 1000000;
    constexpr std::int64_t most_seconds = most_hours * 3600;
    std::string_view fields[3];
    int count = 0;
    // The count check comes before storing, so a fourth field fails: "1:2:3:4" returns false.
    for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        if (count == 3)
            return false;
        fields[count++] = text_part(text, start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // A lone field is plain seconds, with any number of digits up to most_seconds.
    if (count == 1)
        return seconds_field(fields[0], most_seconds, nanoseconds);
    // After a colon the seconds field needs exactly two digits, then either nothing or a fraction:
    // "1:5" fails and "1:05.25" passes.
    std::string_view seconds_text = fields[count - 1];
    /* Two digits, then nothing or a fraction. */
    if (seconds_text.size() < 2 || !is_digit(seconds_text[0]) || !is_digit(seconds_text[1])
        || (seconds_text.size() > 2 && seconds_text[2] != '.'))
        return false;
    std::int64_t seconds = 0;
    // With 59 as the limit, "1:60" fails, while "1:59.9" passes.
    if (!seconds_field(seconds_text, 59, seconds))
        return false;
    std::int64_t minutes = 0;
    std::int64_t hours = 0;
    // In M:SS form the minutes may run past 59 and have any number of digits ("90:00" is
    // accepted). In H:MM:SS form they must be exactly two digits below 60.
    if (count == 2) {
        if (!whole_number(fields[0], most_hours * 60, minutes))
            return false;
    } else {
        if (fields[1].size() != 2 || !whole_number(fields[1], 59, minutes)
            || !whole_number(fields[0], most_hours, hours))
            return false;
    }
    // seconds is already in nanoseconds and is added as it is. For "1:02:03.5": (1 * 60 + 2) * 60
    // = 3720 s, plus 3.5 s, gives 3723500000000 ns.
    nanoseconds = ((hours * 60 + minutes) * 60) * static_cast<std::int64_t>(GST_SECOND) + seconds;
    return true;
}

} // namespace

// items receives the original argument pointers, not copies, and item_count counts them; since
// every argument may become an item, items needs room for count entries. Options not given leave
// their fields untouched. Parsing stops at the first bad option, after saying why, and keeps
// whatever was set before it.
bool parse_options(int count, const char *const *list, engine_options &options,
                   const char **items, int &item_count)
{
    item_count = 0;
    bool options_ended = false;
    for (int i = 0; i < count; ++i) {
        const char *argument = list[i];
        if (argument == nullptr)
            continue;
        std::string_view text(argument);
        /* The key comes from zmp itself, after the user's arguments. */
        if (starts_with(text, developer_key_prefix)) {
            // This test comes before the "--" test, so a key placed after "--" is still checked
            // and is never taken as an item.
            if (!valid_developer_key(text_from(text, developer_key_prefix.size()))) {
                say("malformed developer key (expected 55 printable ASCII characters)");
                return false;
            }
            continue;
        }
        // Everything after "--" becomes an item, as do the empty string, any argument not starting
        // with '-', and "-" on its own (standard input).
        if (options_ended || text.empty() || text[0] != '-' || text == "-"sv) {
            items[item_count++] = argument;
            continue;
        }
        if (text == "--"sv)
            options_ended = true;
        else if (text == "--no-ignore-config"sv || text == "--media-library"sv)
            continue;
        else if (text == "--help"sv || text == "-h"sv)
            options.help = true;
        else if (text == "--version"sv) {
            options.version = true;
            // "--version --help" leaves this true, and "--help --version" leaves it false.
            options.version_before_help = !options.help;
        } else if (text == "--play-and-exit"sv)
            options.play_and_exit = true;
        else if (text == "--keep-open"sv)
            options.keep_open = true;
        else if (text == "--loop"sv)
            options.loop = true;
        else if (text == "--repeat"sv)
            options.repeat = true;
        else if (text == "--random"sv)
            options.random = true;
        else if (starts_with(text, "--volume="sv)) {
            std::int64_t volume = 0;
            // 9 is the length of "--volume="; the offsets 8, 15, 7, 13 and 11 below are likewise
            // the lengths of their prefixes. whole_number rejects a sign, so a negative volume
            // fails.
            if (!whole_number(text_from(text, 9), volume_most, volume)) {
                say("invalid value for --volume: '%s' (a whole number from 0 to %d)", argument + 9, volume_most);
                return false;
            }
            options.volume = static_cast<int>(volume);
        } else if (starts_with(text, "--start="sv)) {
            std::int64_t start = 0;
            if (!parse_time(text_from(text, 8), start)) {
                say("invalid value for --start: '%s' (seconds such as 90 or 1.5, M:SS or H:MM:SS)", argument + 8);
                return false;
            }
            // The start time is stored in nanoseconds, as parse_time returns it.
            options.start = start;
        } else if (starts_with(text, "--default-intf="sv)) {
            std::string_view mode = text_from(text, 15);
            if (mode == "auto"sv)
                options.default_intf = default_intf_mode::automatic;
            else if (mode == "console"sv)
                options.default_intf = default_intf_mode::console;
            else if (mode == "window"sv)
                options.default_intf = default_intf_mode::window;
            else if (mode == "silent"sv)
                options.default_intf = default_intf_mode::silent;
            else {
                say("invalid value for --default-intf: '%s' (auto, console, window or silent)", argument + 15);
                return false;
            }
        } else if (starts_with(text, "--aout="sv)) {
            if (!output_choice("--aout", text_from(text, 7), options.audio_null))
                return false;
        } else if (starts_with(text, "--vout="sv)) {
            if (!output_choice("--vout", text_from(text, 7), options.video_null))
                return false;
        } else if (starts_with(text, "--audio-sink="sv) && text.size() > 13)
            options.audio_sink = argument + 13;
        else if (starts_with(text, "--call-log="sv) && text.size() > 11)
            options.call_log = argument + 11;
        else {
            // "--audio-sink=" and "--call-log=" with nothing after the '=' also end up here, as
            // unknown options.
            say("unknown option '%s'", argument);
            say("try --help");
            return false;
        }
    }
    return true;
}

const char *keys_text()
{
    return key_text;
}

void print_usage()
{
    // The whole list is built in one GString and written with a single print_out, then freed.
    GString *text = g_string_new("usage: zmp [OPTION]... [FILE | FOLDER | PLAYLIST | URI | -]...\n");
    g_string_append(text, items_text);
    g_string_append(text, "\noptions:\n");
    for (const usage_row &row : usage_rows) {
        // "%-*s" pads the option to option_column characters. "--audio-sink=DESCRIPTION" has 24,
        // so every meaning starts at column 29.
        g_string_append_printf(text, "  %-*s ", option_column, row.option);
        for (const char *c = row.meaning; *c != '\0'; ++c) {
            g_string_append_c(text, *c);
            // After each newline in a meaning, blank padding of the same width is added, so
            // continuation lines line up under the first.
            if (*c == '\n')
                g_string_append_printf(text, "  %-*s ", option_column, "");
        }
        g_string_append_c(text, '\n');
    }
    g_string_append_c(text, '\n');
    g_string_append(text, key_text);
    print_out("%s", text->str);
    g_string_free(text, TRUE);
}

void print_version()
{
    guint major, minor, micro, nano;
    // gst_version also fills nano, but only major, minor and micro are printed.
    gst_version(&major, &minor, &micro, &nano);
    print_out("zmp %s\nmorvane GStreamer engine %s (revision %s)\nGStreamer %u.%u.%u\n", ZMP_VERSION,
              libzmp_get_version(), libzmp_get_changeset(), major, minor, micro);
}
