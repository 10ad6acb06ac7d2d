/* The stand-in engine's options: reading the list handed to libzmp_new, and
 * the usage and version texts. */
#include <cstring>
#include <string_view>

#include "standin.h"

namespace {

using namespace std::string_view_literals;

// Matched with starts_with anywhere in the list, so the rest of the argument is the key itself and
// never a separate list entry.
constexpr std::string_view developer_key_prefix = "--oru-developer-key="sv;
// The key must be exactly this many bytes, each printable ASCII; a 54- or 56-character key is
// refused just the same.
constexpr std::size_t developer_key_length = 55;
// Used only by find_call_log_option; parse_options reaches "--call-log" through read_valued, which
// only checks that the value is not empty.
constexpr std::string_view call_log_prefix = "--call-log="sv;

/* Whole seconds above this are refused, which keeps every duration well
 * inside 64-bit nanoseconds. */
constexpr int max_second_digits = 9;

// One row of the --help text, which print_usage pads to a 26-column option field followed by the
// meaning.
struct usage_row {
    const char *option;
    const char *meaning;
};

// Text only: parsing never reads this table, so a new option needs its row here and its handling
// in read_flag or read_valued.
constexpr usage_row usage_rows[] = {
    {"--help", "print this list and end the run"},
    {"--version", "print the engine's version and end the run"},
    {"--no-ignore-config", "accepted; no effect"},
    {"--media-library", "accepted; no effect"},
    {"--oru-developer-key=KEY", "developer key: exactly 55 printable ASCII characters"},
    {"--default-intf=MODE", "default interface: auto (console on a terminal, else silent), console, silent"},
    {"--item-duration=SECONDS", "how long each playlist item plays (default 3)"},
    {"--play-and-exit", "end the run when the playlist is done"},
    {"--call-log=PATH", "record calls and events in PATH (or set MORVANE_CALL_LOG)"},
    {"--report-process", "record what the engine sees of the process in the call log"},
    {"--fail-new", "fail to create the engine"},
    {"--new-delay=SECONDS", "take this long to create the engine"},
    {"--fail-default-intf", "fail to start the default interface"},
    {"--fail-intf=MODULE", "interface module MODULE (hotkeys, globalhotkeys, dbus, none) fails to start"},
    {"--exit-after=SECONDS", "end the run this long after playback starts"},
    {"--exit-threads=N", "with --exit-after: N threads (1-64) end the run at the same moment"},
    {"--release-delay=SECONDS", "take this long to release the engine"},
    {"--release-gate=FIFO", "release the engine only once FIFO was opened for writing and closed"},
    {"--call-guards[=SET]", "once playing, call guarded functions: all (default), libc, nox11"},
    {"--", "every later argument is a playlist item"},
};

// strncmp stops at the first differing byte, so a text shorter than prefix fails the match; a
// longer text passes if it begins with prefix.
bool starts_with(const char *text, std::string_view prefix)
{
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

/* Seconds as digits with an optional fraction ("3", "0.2", ".5"), to
 * nanoseconds. Read by hand: strtod follows the locale's decimal point. */
bool parse_seconds(const char *text, std::int64_t &ns)
{
    // Example: "2.75" gives seconds 2 and fraction 7 × 100,000,000 + 5 × 10,000,000, so ns is
    // 2,750,000,000. Nine whole-second digits at most keep seconds × 10^9 below about 10^18.
    std::int64_t seconds = 0;
    int second_digits = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++second_digits > max_second_digits)
            return false;
        seconds = seconds * 10 + (*p - '0');
    }
    std::int64_t fraction = 0;
    // Place value in nanoseconds of the next fraction digit: tenths are 100,000,000, and after the
    // ninth digit it has fallen to 0.
    std::int64_t scale = 100'000'000;
    int fraction_digits = 0;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, ++fraction_digits) {
            fraction += (*p - '0') * scale; /* digits past nanoseconds add 0 */
            scale /= 10;
        }
    }
    // Refuses any trailing character ("3s", "-1", "1e3") and text with no digit at all ("" or
    // "."); "3." and ".5" both pass.
    if (*p != '\0' || second_digits + fraction_digits == 0)
        return false;
    ns = seconds * 1'000'000'000 + fraction;
    return true;
}

// Digits only, from 1 to max_exit_threads; checking after each digit stops the value before it
// could overflow int. Leading zeros pass ("007" is 7), while "" and "0" fail.
bool parse_thread_count(const char *text, int &count)
{
    int value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > max_exit_threads)
            return false;
    }
    if (*p != '\0' || p == text || value < 1)
        return false;
    count = value;
    return true;
}

// A byte outside 0x20–0x7e, including every byte of a multibyte UTF-8 character, fails at once;
// the length is judged only after the whole string is scanned.
bool is_developer_key_valid(const char *key)
{
    std::size_t length = 0;
    for (const char *p = key; *p != '\0'; ++p, ++length) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte > 0x7e)
            return false;
    }
    return length == developer_key_length;
}

// unknown means the reader does not know the name, so the caller tries another reader or reports
// an unknown option; invalid means the name is known but its value is not.
enum class verdict { accepted, unknown, invalid };

/* Options that are plain words. */
verdict read_flag(std::string_view argument, engine_options &options)
{
    if (argument == "--no-ignore-config" || argument == "--media-library")
        return verdict::accepted;
    if (argument == "--help") {
        options.help = true;
        return verdict::accepted;
    }
    if (argument == "--version") {
        options.version = true;
        // True only when --version comes before every --help: "--version --help" sets it, while
        // "--help --version" leaves it false.
        options.version_before_help = !options.help;
        return verdict::accepted;
    }
    // A bare "--call-guards" means the full set; "--call-guards=SET" goes to read_valued instead.
    if (argument == "--play-and-exit")
        options.play_and_exit = true;
    else if (argument == "--report-process")
        options.report_process = true;
    else if (argument == "--fail-new")
        options.fail_new = true;
    else if (argument == "--fail-default-intf")
        options.fail_default_intf = true;
    else if (argument == "--call-guards")
        options.guard_calls = guard_call_set::all;
    else
        return verdict::unknown;
    return verdict::accepted;
}

/* Options written NAME=VALUE; name is the part before '=' (the whole
 * argument when it has none, which reads as an empty value). */
verdict read_valued(std::string_view name, const char *value, engine_options &options)
{
    // A bare name such as "--item-duration" arrives here with value "", which parse_seconds
    // refuses, so the result is invalid rather than unknown.
    if (name == "--item-duration")
        return parse_seconds(value, options.item_duration_ns) ? verdict::accepted : verdict::invalid;
    if (name == "--new-delay")
        return parse_seconds(value, options.new_delay_ns) ? verdict::accepted : verdict::invalid;
    if (name == "--release-delay")
        return parse_seconds(value, options.release_delay_ns) ? verdict::accepted : verdict::invalid;
    if (name == "--release-gate") {
        // Set before the value is checked; an empty value still makes parse_options fail.
        options.release_gate = value;
        return value[0] != '\0' ? verdict::accepted : verdict::invalid;
    }
    if (name == "--exit-after") {
        // Set even when the seconds then fail to parse; the failure ends the parse anyway.
        options.exit_after = true;
        return parse_seconds(value, options.exit_after_ns) ? verdict::accepted : verdict::invalid;
    }
    if (name == "--exit-threads")
        return parse_thread_count(value, options.exit_threads) ? verdict::accepted : verdict::invalid;
    /* Opened by libzmp_new before the list is read; only checked here. */
    if (name == "--call-log")
        return value[0] != '\0' ? verdict::accepted : verdict::invalid;
    if (name == "--fail-intf") {
        // An unknown name gives bit 0, so the OR changes nothing. Repeated options add up:
        // "--fail-intf=hotkeys --fail-intf=dbus" sets both bits.
        unsigned bit = interface_module_bit(value);
        options.failing_modules |= bit;
        return bit != 0 ? verdict::accepted : verdict::invalid;
    }
    if (name == "--default-intf") {
        std::string_view mode = value;
        if (mode == "auto")
            options.default_intf = default_intf_mode::automatic;
        else if (mode == "console")
            options.default_intf = default_intf_mode::console;
        else if (mode == "silent")
            options.default_intf = default_intf_mode::silent;
        else
            return verdict::invalid;
        return verdict::accepted;
    }
    if (name == "--call-guards") {
        std::string_view set = value;
        if (set == "all")
            options.guard_calls = guard_call_set::all;
        else if (set == "libc")
            options.guard_calls = guard_call_set::libc;
        else if (set == "nox11")
            options.guard_calls = guard_call_set::nox11;
        else
            return verdict::invalid;
        return verdict::accepted;
    }
    return verdict::unknown;
}

} // namespace

// Exact, case-sensitive match; any other name, "" included, gives 0.
unsigned interface_module_bit(std::string_view name)
{
    if (name == "hotkeys")
        return module_hotkeys;
    if (name == "globalhotkeys")
        return module_globalhotkeys;
    if (name == "dbus")
        return module_dbus;
    if (name == "none")
        return module_none;
    return 0;
}

// The last "--call-log=" with a non-empty path before "--" wins; an empty one is skipped here and
// left for parse_options to refuse. Returns null when none is found.
const char *find_call_log_option(int count, const char *const *list)
{
    const char *path = nullptr;
    for (int i = 0; i < count && list[i] != nullptr; ++i) {
        if (std::strcmp(list[i], "--") == 0)
            break;
        if (starts_with(list[i], call_log_prefix) && list[i][call_log_prefix.size()] != '\0')
            path = list[i] + call_log_prefix.size();
    }
    return path;
}

// items receives pointers into list and must have room for as many entries as list holds. The
// parse stops with false at the first bad argument, after saying why; options set by earlier
// arguments stay set.
bool parse_options(int count, const char *const *list, engine_options &options,
                   const char **items, int &item_count)
{
    item_count = 0;
    bool only_items = false;
    for (int i = 0; i < count && list[i] != nullptr; ++i) {
        const char *argument = list[i];
        /* The developer key is the launcher's, appended after the user's
         * arguments, so it is read even after "--". */
        if (starts_with(argument, developer_key_prefix)) {
            if (!is_developer_key_valid(argument + developer_key_prefix.size())) {
                say("malformed developer key (expected 55 printable ASCII characters)");
                return false;
            }
            continue;
        }
        // A word without a leading '-' and a lone "-" are items, and after "--" every argument is
        // an item except the developer key.
        if (only_items || argument[0] != '-' || std::strcmp(argument, "-") == 0) {
            items[item_count++] = argument;
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            only_items = true;
            continue;
        }

        // Splits at the first '=': "--item-duration=1=2" has the name "--item-duration" and the
        // value "1=2", which is invalid.
        const char *equals = std::strchr(argument, '=');
        verdict result;
        std::string_view name;
        // Flags are tried first; a known NAME=VALUE name written bare then reaches read_valued
        // with an empty value. "--help=x" stays unknown, since read_valued does not know "--help".
        if (equals == nullptr) {
            name = argument;
            result = read_flag(name, options);
            if (result == verdict::unknown)
                result = read_valued(name, "", options);
        } else {
            name = std::string_view(argument, static_cast<std::size_t>(equals - argument));
            result = read_valued(name, equals + 1, options);
        }
        if (result == verdict::unknown) {
            say("unknown option '%s'", argument);
            say("try --help");
            return false;
        }
        if (result == verdict::invalid) {
            // %.*s is needed because name points into the argument and ends at '=', not at a
            // terminator.
            say("invalid value for %.*s: '%s'", static_cast<int>(name.size()), name.data(),
                equals != nullptr ? equals + 1 : "");
            return false;
        }
    }
    return true;
}

void print_usage()
{
    text_line line;
    line_begin(line);
    // The whole text is built in one line and handed to a single print_out, so it reaches stdout
    // in one piece.
    add(line, "Usage: zmp [OPTION]... [--] [ITEM]...\n");
    add(line, "Options of the morvane stand-in engine, which plays each item for a while without decoding it:\n");
    for (const usage_row &row : usage_rows)
        add_format(line, "  %-26s %s\n", row.option, row.meaning);
    print_out("%.*s", static_cast<int>(line.length), line.data);
    line_end(line);
}

void print_version()
{
    print_out("morvane stand-in engine %s (revision %s)\n", STANDIN_VERSION, STANDIN_CHANGESET);
}
