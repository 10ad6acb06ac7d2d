/* Call costs of the guarded functions, against glibc's own definitions and
 * against the steps each guarded call is made of (a stack capture of depth
 * 5 on every reporting call, a next-definition lookup on every passed-on
 * call, the locked draw of rand), all measured in the same run so that
 * their ratios can be stated.
 *
 * Every benchmark runs the same loop around one measured function, which is
 * never inlined nor tail-called: the stacks that the captures walk then
 * have the same frames above the measured call, and a callgrind profile
 * gives the exact instructions per call (the measured function's inclusive
 * cost over its calls; bench/guards_bench.sh does both).
 *
 * The guard switch cannot be turned off once on: the benchmarks run in the
 * order registered below, those that need it off first; the passed-on one
 * refuses to run once it is on (e.g. under random interleaving). Reports are
 * spent at setup with standard error on /dev/null, so none reaches the
 * output. */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guards.h"

#define MEASURED __attribute__((noinline))

namespace {

using setenv_function = int (*)(const char *, const char *, int);
using strerror_function = char *(*)(int);
using rand_function = int (*)();

constexpr char variable[] = "ZMP_BENCH_VARIABLE";
constexpr int stack_depth = 5;
/* More calls than a guarded function ever reports. */
constexpr int report_spending_calls = 8;

/* glibc's definitions, which the executable's own hide. */
template <typename Function>
Function glibc_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

const setenv_function glibc_setenv = glibc_definition<setenv_function>("setenv");
const strerror_function glibc_strerror = glibc_definition<strerror_function>("strerror");
const rand_function glibc_rand = glibc_definition<rand_function>("rand");

pthread_mutex_t random_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned random_seed = 1;

/* Uses a result after the call that made it, so that the call is no tail
 * call and the caller's frame stays on the stack. */
template <typename T>
T kept(T value)
{
    benchmark::DoNotOptimize(value);
    return value;
}

/* The stack capture a report makes, two calls below the measured
 * function as in a guarded call (the report below the guarded function). */
__attribute__((noinline)) int capture_stack()
{
    std::array<void *, stack_depth> frames;
    int depth = backtrace(frames.data(), stack_depth);
    benchmark::DoNotOptimize(frames);
    return depth;
}

__attribute__((noinline)) int capture_stack_one_call_down()
{
    return kept(capture_stack());
}

/* The measured functions, one per benchmark. */

MEASURED int measured_glibc_setenv() { return kept(glibc_setenv(variable, "1", 1)); }
MEASURED void *measured_next_definition_lookup() { return kept(dlsym(RTLD_NEXT, "setenv")); }
MEASURED int measured_guarded_setenv_passed_on() { return kept(setenv(variable, "1", 1)); }
MEASURED char *measured_glibc_strerror() { return kept(glibc_strerror(ENOENT)); }
MEASURED int measured_stack_capture() { return kept(capture_stack_one_call_down()); }

MEASURED int measured_locked_rand_r()
{
    (void) pthread_mutex_lock(&random_lock);
    int result = rand_r(&random_seed);
    (void) pthread_mutex_unlock(&random_lock);
    return kept(result);
}

MEASURED int measured_glibc_rand() { return kept(glibc_rand()); }
MEASURED int measured_guarded_rand() { return kept(rand()); }
MEASURED int measured_guarded_setenv_blocked() { return kept(setenv(variable, "2", 1)); }
MEASURED char *measured_guarded_strerror_blocked() { return kept(strerror(ENOENT)); }

/* Setups: each returns why the benchmark cannot run, or null. */

/* Makes call report_spending_calls times with standard error on /dev/null. */
template <typename Call>
const char *spend_reports(Call call)
{
    std::fflush(stderr);
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null_fd < 0 || dup2(null_fd, 2) < 0)
        return "cannot put standard error on /dev/null";
    for (int i = 0; i < report_spending_calls; ++i)
        call();
    std::fflush(stderr);
    bool restored = dup2(saved, 2) >= 0;
    (void) close(null_fd);
    (void) close(saved);
    return restored ? nullptr : "cannot restore standard error";
}

void switch_guards_on()
{
    if (!guards_enabled)
        enable_call_guards();
}

__attribute__((noinline)) const char *no_setup()
{
    return nullptr;
}

__attribute__((noinline)) const char *require_switch_off()
{
    return guards_enabled ? "the guard switch is on already: run this before the switch-on benchmarks" : nullptr;
}

__attribute__((noinline)) const char *spend_rand_reports()
{
    return spend_reports([] { (void) rand(); });
}

__attribute__((noinline)) const char *switch_on_and_spend_setenv_reports()
{
    switch_guards_on();
    return spend_reports([] { (void) setenv(variable, "2", 1); });
}

__attribute__((noinline)) const char *switch_on_and_spend_strerror_reports()
{
    switch_guards_on();
    return spend_reports([] { (void) strerror(ENOENT); });
}

/* The one loop of every benchmark. */
template <auto measured, auto setup>
void calls(benchmark::State &state)
{
    if (const char *problem = setup(); problem != nullptr) {
        state.SkipWithError(problem);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(measured());
}

void register_benchmarks()
{
    /* Switch off. */
    benchmark::RegisterBenchmark("glibc_setenv", calls<measured_glibc_setenv, no_setup>);
    benchmark::RegisterBenchmark("next_definition_lookup", calls<measured_next_definition_lookup, no_setup>);
    benchmark::RegisterBenchmark("guarded_setenv_passed_on",
                                 calls<measured_guarded_setenv_passed_on, require_switch_off>);
    benchmark::RegisterBenchmark("glibc_strerror", calls<measured_glibc_strerror, no_setup>);
    benchmark::RegisterBenchmark("stack_capture", calls<measured_stack_capture, no_setup>);
    benchmark::RegisterBenchmark("locked_rand_r", calls<measured_locked_rand_r, no_setup>);
    benchmark::RegisterBenchmark("glibc_rand", calls<measured_glibc_rand, no_setup>);
    /* rand reports whatever the switch. */
    benchmark::RegisterBenchmark("guarded_rand", calls<measured_guarded_rand, spend_rand_reports>);
    /* Switch on. */
    benchmark::RegisterBenchmark("guarded_setenv_blocked",
                                 calls<measured_guarded_setenv_blocked, switch_on_and_spend_setenv_reports>);
    benchmark::RegisterBenchmark("guarded_strerror_blocked",
                                 calls<measured_guarded_strerror_blocked, switch_on_and_spend_strerror_reports>);
}

} // namespace

int main(int argc, char **argv)
{
    if (glibc_setenv == nullptr || glibc_strerror == nullptr || glibc_rand == nullptr) {
        std::fputs("guards_bench: glibc's definitions not found\n", stderr);
        return 1;
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
