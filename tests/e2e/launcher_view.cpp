/* The launcher's run from outside: expected calls and waits on its state. */
#include "launcher_view.h"

#include <regex>

#include "developer_key.h"

namespace e2e {

std::optional<process_snapshot> wait_until_waiting(const zmp_run &run, bool hangup_ignored)
{
    // Waiting for the play call first keeps a sleep of the main thread before playback from being
    // taken for the signal wait; if either wait times out, the result is nullopt.
    if (!run.wait_for_log_prefix("libzmp_playlist_play"))
        return std::nullopt;
    return run.wait_for_process(
        [hangup_ignored](const process_snapshot &now) { return is_asleep_in_wait(now.main, hangup_ignored); });
}

std::string quoted_key_option()
{
    return c_quoted(std::string("--oru-developer-key=") + developer_key_plain);
}

std::string creation_call(std::size_t user_argument_count, std::string_view quoted_arguments)
{
    // The count is the user arguments plus the two fixed options and the key option: with one
    // argument "a.ogg" it is 4, and the line reads libzmp_new 4 "--no-ignore-config"
    // "--media-library" "a.ogg" followed by the quoted key.
    std::string line = "libzmp_new " + std::to_string(user_argument_count + 3)
                     + " \"--no-ignore-config\" \"--media-library\" ";
    // With no user arguments nothing is appended, so a single space separates the fixed options
    // from the key.
    if (user_argument_count > 0)
        line.append(quoted_arguments).append(" ");
    return line + quoted_key_option();
}

std::vector<std::string> whole_run_calls(std::size_t user_argument_count, std::string_view quoted_arguments)
{
    return {
        creation_call(user_argument_count, quoted_arguments),
        "libzmp_set_exit_handler <ptr> <ptr>",
        R"(libzmp_set_app_id "org.Zorbatek.ZMP" "2.1.4" "orustreamplayer")",
        R"(libzmp_set_user_agent "ZMP media player" "ZMP/2.1.4")",
        R"(libzmp_add_intf "hotkeys,none")",
        R"(libzmp_add_intf "globalhotkeys,none")",
        R"(libzmp_add_intf "dbus,none")",
        "libzmp_add_intf NULL",
        "libzmp_playlist_play -1 0 NULL",
        "libzmp_release",
    };
}

std::vector<std::string> normalised_calls(const std::vector<std::string> &log)
{
    // The handler's two addresses differ from run to run; replacing them lets the result be
    // compared with whole_run_calls.
    static const std::regex exit_handler("^libzmp_set_exit_handler 0x[0-9a-f]+ 0x[0-9a-f]+$");
    std::vector<std::string> result;
    for (const auto &line : calls_only(log))
        result.push_back(std::regex_match(line, exit_handler) ? "libzmp_set_exit_handler <ptr> <ptr>" : line);
    return result;
}

} // namespace e2e
