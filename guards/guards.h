/* The library-call guards' internal interface: the switch, the reports and
 * the lookup of the definitions the guarded functions hide. */
#pragma once

/* Off at start and in every fork child; on from just before the engine is
 * created. Written only while one thread runs, read without a lock. */
extern bool guards_enabled;

/* Turns the switch on for the rest of the process (a fork child starts with
 * it off again). Call once, while the process has a single thread. */
void enable_call_guards();

/* Writes "<level>: call to <function>(<arguments>)" and three frames of the
 * caller's stack to standard error, at most five times per counter. */
__attribute__((noinline, format(printf, 4, 5)))
void report_guarded_call(unsigned *counter, const char *level, const char *function,
                         const char *format, ...);

/* The next definition of name after ours; never returns without one (the
 * process ends with a message instead). */
void *resolve_next_symbol(const char *name);
