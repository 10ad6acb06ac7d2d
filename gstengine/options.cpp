/* The GStreamer engine's options: reading the list handed to libzmp_new,
 * and the usage and version texts. */
#include <cstring>
#include <string_view>

#include "engine.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view developer_key_prefix = "--oru-developer-key="sv;
constexpr std::size_t developer_key_length = 55;

struct usage_row {
    const char *option;
    const char *meaning;
};

constexpr usage_row usage_rows[] = {
    {"--help", "print this list and end the run"},
    {"--version", "print the engine's version and end the run"},
    {"--no-ignore-config", "accepted; no effect"},
    {"--media-library", "accepted; no effect"},
    {"--oru-developer-key=KEY", "developer key: exactly 55 printable ASCII characters"},
    {"--default-intf=MODE", "default interface: auto (console on a terminal, else the window where a display opens, else silent), console, window, silent"},
    {"--play-and-exit", "end the run when the playlist is done"},
    {"--aout=auto|null", "audio output: the system's, or none (plays in real time, discards)"},
    {"--vout=auto|null", "video output: the system's, or none (plays in real time, discards)"},
    {"--audio-sink=DESCRIPTION", "audio output: a GStreamer bin description, as gst-launch-1.0 takes"},
    {"--call-log=PATH", "record calls and events in PATH (or set MORVANE_CALL_LOG)"},
    {"--", "every later argument is a playlist item"},
};

bool valid_developer_key(std::string_view key)
{
    if (key.size() != developer_key_length)
        return false;
    for (char c : key)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

bool output_choice(const char *name, std::string_view value, bool &null_output)
{
    if (value == "auto"sv)
        null_output = false;
    else if (value == "null"sv)
        null_output = true;
    else {
        say("invalid value for %s: '%.*s' (auto or null)", name, static_cast<int>(value.size()), value.data());
        return false;
    }
    return true;
}

/* TIME: seconds ("90", "1.5"), or M:SS or H:MM:SS with the seconds
 * possibly fractional; nanoseconds, -1 when it is none of these. */
std::int64_t parse_time(std::string_view text)
{
    if (text.empty() || text.size() > 32)
        return -1;
    double total = 0.0;
    int fields = 0;
    while (true) {
        std::size_t colon = text.find(':');
        std::string_view field = text.substr(0, colon);
        bool last = colon == std::string_view::npos;
        if (field.empty())
            return -1;
        double value = 0.0;
        double scale = 0.0;
        for (char c : field) {
            if (c == '.' && last && scale == 0.0) {
                scale = 0.1;
                continue;
            }
            if (c < '0' || c > '9')
                return -1;
            if (scale == 0.0)
                value = value * 10.0 + (c - '0');
            else {
                value += (c - '0') * scale;
                scale /= 10.0;
            }
        }
        /* Minutes and seconds after the first field stay below 60. */
        if (fields > 0 && value >= 60.0)
            return -1;
        total = total * 60.0 + value;
        if (++fields > 3)
            return -1;
        if (last)
            break;
        text.remove_prefix(colon + 1);
    }
    if (total > 1e9)
        return -1;
    return static_cast<std::int64_t>(total * 1e9);
}

} // namespace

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
        if (text.starts_with(developer_key_prefix)) {
            if (!valid_developer_key(text.substr(developer_key_prefix.size()))) {
                say("malformed developer key (expected 55 printable ASCII characters)");
                return false;
            }
            continue;
        }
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
        else if (text.starts_with("--volume="sv)) {
            std::string_view value = text.substr(9);
            int volume = 0;
            bool valid = !value.empty() && value.size() <= 3;
            for (char c : value)
                if (c < '0' || c > '9')
                    valid = false;
                else
                    volume = volume * 10 + (c - '0');
            if (!valid || volume > 150) {
                say("invalid value for --volume: '%s' (a whole number from 0 to 150)", argument + 9);
                return false;
            }
            options.volume = volume;
        } else if (text.starts_with("--start="sv)) {
            options.start = parse_time(text.substr(8));
            if (options.start < 0) {
                say("invalid value for --start: '%s' (seconds, M:SS or H:MM:SS)", argument + 8);
                return false;
            }
        }
        else if (text.starts_with("--default-intf="sv)) {
            std::string_view mode = text.substr(15);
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
        } else if (text.starts_with("--aout="sv)) {
            if (!output_choice("--aout", text.substr(7), options.audio_null))
                return false;
        } else if (text.starts_with("--vout="sv)) {
            if (!output_choice("--vout", text.substr(7), options.video_null))
                return false;
        } else if (text.starts_with("--audio-sink="sv) && text.size() > 13)
            options.audio_sink = argument + 13;
        else if (text.starts_with("--call-log="sv) && text.size() > 11)
            options.call_log = argument + 11;
        else {
            say("unknown option '%s'", argument);
            say("try --help");
            return false;
        }
    }
    return true;
}

void print_usage()
{
    GString *text = g_string_new("usage: zmp [OPTION | FILE | URI]...\n");
    for (const usage_row &row : usage_rows)
        g_string_append_printf(text, "  %-26s %s\n", row.option, row.meaning);
    print_out("%s", text->str);
    g_string_free(text, TRUE);
}

void print_version()
{
    guint major, minor, micro, nano;
    gst_version(&major, &minor, &micro, &nano);
    print_out("morvane GStreamer engine %s (revision %s), GStreamer %u.%u.%u\n", libzmp_get_version(),
              libzmp_get_changeset(), major, minor, micro);
}
