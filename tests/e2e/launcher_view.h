/* What the launcher's run looks like from outside: the masks /proc shows at
 * each stage and the calls it makes. */
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace e2e {

/* Blocked on the main thread before the engine exists, and so inherited by
 * every engine thread. */
inline constexpr std::uint64_t launcher_blocked =
    bit(SIGINT) | bit(SIGHUP) | bit(SIGQUIT) | bit(SIGTERM) | bit(SIGPIPE) | bit(SIGCHLD);

/* The main thread's mask once SIGINT and SIGALRM are unblocked for the
 * shutdown window (SIGCHLD was unblocked before the wait). */
inline constexpr std::uint64_t shutdown_blocked = launcher_blocked & ~bit(SIGCHLD) & ~bit(SIGINT);

/* While the main thread sleeps in sigwait the kernel lifts the waited
 * signals from its mask, so /proc shows only what stays blocked without
 * being waited for: SIGPIPE, and SIGHUP when started with it ignored. */
constexpr std::uint64_t asleep_in_wait(bool hangup_ignored)
{
    return bit(SIGPIPE) | (hangup_ignored ? bit(SIGHUP) : 0);
}

inline bool is_asleep_in_wait(const task_status &main, bool hangup_ignored)
{
    return main.state.starts_with("S") && main.blocked == asleep_in_wait(hangup_ignored);
}

/* Waits until playback was started and the main thread sleeps in its
 * signal wait. */
std::optional<process_snapshot> wait_until_waiting(const zmp_run &run, bool hangup_ignored = false);

/* "--oru-developer-key=..." as the call log shows it. */
std::string quoted_key_option();

/* The libzmp_new line for user arguments already quoted and joined by
 * spaces. */
std::string creation_call(std::size_t user_argument_count, std::string_view quoted_arguments);

/* The calls of a run ended by a signal, from libzmp_new on, with the exit
 * handler's pointers shown as <ptr>. */
std::vector<std::string> whole_run_calls(std::size_t user_argument_count, std::string_view quoted_arguments);

/* The log's call lines with the exit handler's pointers shown as <ptr>. */
std::vector<std::string> normalised_calls(const std::vector<std::string> &log);

} // namespace e2e
