/* Guard reports: the exact first line of every guarded function's report,
 * the stack lines after it as backtrace_symbols_fd writes them, the limit
 * of five per function, and the failure to find a next definition. */
#include <dlfcn.h>
#include <execinfo.h>
#include <ucontext.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>

#include "child.h"
#include "guards.h"

extern "C" {
using XErrorHandler = int (*)(void *, void *);
using XIOErrorHandler = int (*)(void *);
XErrorHandler XSetErrorHandler(XErrorHandler handler);
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace {

/* Under a sanitizer, backtrace is intercepted and the interceptor's frame
 * shifts every position by one. */
#ifdef ZMP_SANITIZED
#define SKIP_WHERE_FRAMES_SHIFT() GTEST_SKIP() << "frame positions shift under a sanitizer's backtrace"
#else
// Without a sanitizer the macro does nothing and the test runs.
#define SKIP_WHERE_FRAMES_SHIFT() (void) 0
#endif

// Handlers whose addresses appear, printed with %p, in the expected report lines.
int error_handler(void *, void *) { return 0; }
int io_error_handler(void *) { return 0; }

/* Hidden from the compiler, so that calls with null texts get through; and
 * the calls go through pointers, which carry no non-null declaration for
 * the undefined-behaviour sanitizer to hold the test to. */
const char *volatile null_text = nullptr;
// Being volatile, these pointers are read at run time, so the compiler cannot see which function
// is called with the null argument.
int (*const volatile setenv_anyhow)(const char *, const char *, int) = setenv;
int (*const volatile putenv_anyhow)(char *) = putenv;
int (*const volatile unsetenv_anyhow)(const char *) = unsetenv;

bool load_xlib()
{
    // The handle is never closed; Xlib stays loaded, globally, for the rest of the child.
    return dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL) != nullptr;
}

std::string pointer_text(const void *p)
{
    char buffer[32];
    // Formatted with %p, as the expected report lines print handler addresses.
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

/* What backtrace_symbols_fd itself writes for the addresses in lines. */
std::string symbolised_by_glibc(const std::vector<std::string> &lines)
{
    std::vector<void *> addresses;
    for (const std::string &line : lines) {
        // Each stack line ends in "[0x...]"; the last "[0x" is taken in case the symbol part also
        // holds one.
        std::size_t at = line.rfind("[0x");
        // stoul reads the hex digits after "[0x" and stops at the closing bracket.
        addresses.push_back(reinterpret_cast<void *>(std::stoul(line.substr(at + 3), nullptr, 16)));
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The write end is closed before reading so that read sees end of file; three lines fit in the
    // pipe's buffer, so writing first does not block.
    backtrace_symbols_fd(addresses.data(), static_cast<int>(addresses.size()), fds[1]);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return text;
}

// One guarded call: its label, a call made inside the child, the report's exact first line, and
// whether Xlib must be loaded first.
struct report_row {
    const char *name;
    std::function<void()> call;
    std::string first_line;
    bool needs_xlib;
};

TEST(GuardReports, FirstLineAndThreeStackLinesForEachFunction)
{
    // Numbers print as the guard sees them: LC_ALL and LC_NUMERIC as glibc's 6 and 1, and srand's
    // 3000000000 as the signed int 3000000000 − 4294967296 = −1294967296; texts print verbatim, %
    // signs included, and null texts as "(null)".
    const report_row rows[] = {
        {"putenv", [] { (void) putenv(const_cast<char *>("A=1")); }, "Blocked: call to putenv(\"A=1\")", false},
        {"setenv", [] { (void) setenv("A", "1", 1); }, "Blocked: call to setenv(\"A\", \"1\", 1)", false},
        {"unsetenv", [] { (void) unsetenv("A"); }, "Blocked: call to unsetenv(\"A\")", false},
        {"setlocale", [] { (void) setlocale(LC_ALL, "C"); }, "Blocked: call to setlocale(6, \"C\")", false},
        {"setlocale empty", [] { (void) setlocale(LC_NUMERIC, ""); }, "Blocked: call to setlocale(1, \"\")", false},
        {"strerror", [] { (void) strerror(ENOENT); }, "Blocked: call to strerror(2)", false},
        {"srand", [] { srand(5); }, "Warning: call to srand(5)", false},
        {"srand above INT_MAX", [] { srand(3000000000u); }, "Warning: call to srand(-1294967296)", false},
        {"rand", [] { (void) rand(); }, "Warning: call to rand()", false},
        {"format characters", [] { (void) setenv("%s%n", "%n%x", -1); },
         "Blocked: call to setenv(\"%s%n\", \"%n%x\", -1)", false},
        {"null texts", [] { (void) setenv_anyhow(null_text, null_text, 0); },
         "Blocked: call to setenv(\"(null)\", \"(null)\", 0)", false},
        {"null putenv", [] { (void) putenv_anyhow(const_cast<char *>(null_text)); }, "Blocked: call to putenv(\"(null)\")", false},
        {"null unsetenv", [] { (void) unsetenv_anyhow(null_text); }, "Blocked: call to unsetenv(\"(null)\")", false},
        {"XSetErrorHandler", [] { (void) XSetErrorHandler(error_handler); },
         "Error: call to XSetErrorHandler(" + pointer_text(reinterpret_cast<void *>(error_handler)) + ")", true},
        {"XSetIOErrorHandler", [] { (void) XSetIOErrorHandler(io_error_handler); },
         "Error: call to XSetIOErrorHandler(" + pointer_text(reinterpret_cast<void *>(io_error_handler)) + ")", true},
    };
    // An optional symbol part that starts with no whitespace and holds no "[", then the bracketed
    // hex address, as backtrace_symbols_fd writes each frame.
    const std::regex stack_line(R"(^(\S[^\[]*)?\[0x[0-9a-f]+\]$)");
    for (const report_row &row : rows) {
        SCOPED_TRACE(row.name);
        child_result r = run_in_child([&] {
            if (row.needs_xlib) {
                ASSERT_TRUE(load_xlib()) << dlerror();
            }
            enable_call_guards();
            row.call();
        });
        ASSERT_TRUE(exited_cleanly(r)) << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        // Exactly one report: its first line and three stack lines.
        ASSERT_EQ(lines.size(), 4u) << r.err;
        EXPECT_EQ(lines[0], row.first_line);
        std::vector<std::string> stack(lines.begin() + 1, lines.end());
        for (const std::string &line : stack)
            EXPECT_TRUE(std::regex_match(line, stack_line)) << line;
        // Everything after the first line must be byte for byte what glibc writes for the same
        // addresses.
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), symbolised_by_glibc(stack));
    }
}

TEST(GuardReports, StackLineOfALibraryCallerNamesItsFunction)
{
    SKIP_WHERE_FRAMES_SHIFT();
    // Opened in the parent; the child inherits the mapping, so call stays valid after the fork.
    void *library = dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto call = reinterpret_cast<int (*)()>(dlsym(library, "call_rand_from_library"));
    ASSERT_NE(call, nullptr);
    // Guards are never enabled here, yet a rand call from the library must still be reported.
    child_result r = run_in_child([&] { (void) call(); });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "Warning: call to rand()");
    // The first stack line must be the library's caller, named by file and function with an
    // offset.
    EXPECT_NE(lines[1].find("libguard_probe_library.so(call_rand_from_library+0x"), std::string::npos) << lines[1];
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
              symbolised_by_glibc(std::vector<std::string>(lines.begin() + 1, lines.end())));
}

TEST(GuardReports, FiveReportsPerFunctionThenSilence)
{
    child_result r = run_in_child([] {
        enable_call_guards();
        for (int i = 0; i < 8; ++i)
            (void) setenv("A", "1", 1);
        for (int i = 0; i < 8; ++i)
            (void) rand();
        (void) unsetenv("A");
    });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    // Five setenv, five rand and one unsetenv report, four lines each; the three extra setenv and
    // rand calls print nothing.
    ASSERT_EQ(lines.size(), 11u * 4) << r.err;
    for (std::size_t i = 0; i < lines.size(); i += 4) {
        // Reports start every fourth line: 0–16 are setenv, 20–36 rand, 40 unsetenv.
        const char *expected = i < 20 ? "Blocked: call to setenv(\"A\", \"1\", 1)"
                             : i < 40 ? "Warning: call to rand()"
                                      : "Blocked: call to unsetenv(\"A\")";
        EXPECT_EQ(lines[i], expected) << "line " << i;
    }
}

TEST(GuardReports, ConcurrentReportsComeOutWhole)
{
    child_result r = run_in_child([] {
        enable_call_guards();
        auto worker = [](void *) -> void * {
            for (int i = 0; i < 5; ++i) {
                (void) setenv("A", "1", 1);
                (void) putenv(const_cast<char *>("B=2"));
                (void) strerror(1);
                (void) rand();
            }
            return nullptr;
        };
        pthread_t threads[4];
        for (pthread_t &t : threads)
            pthread_create(&t, nullptr, worker, nullptr);
        for (pthread_t &t : threads)
            pthread_join(t, nullptr);
    });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    // Four functions, each called twenty times across the threads but reported only five times, at
    // four lines a report: 80 lines.
    ASSERT_EQ(lines.size(), 4u * 5 * 4) << r.err;
    const std::regex first(R"(^(Blocked|Warning): call to \w+\(.*\)$)");
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::regex_match(lines[i], first), i % 4 == 0) << "line " << i << ": " << lines[i];
}

/* A context on a fresh stack: the report's caller has almost nothing above it. */
ucontext_t shallow_context, return_context;
// Frames backtrace sees from shallow_call, read by the test after the context returns.
int shallow_depth;

void shallow_call()
{
    void *frames[5];
    // Counts the frames above and including shallow_call, with room for five so that a shallow
    // stack shows as fewer.
    shallow_depth = backtrace(frames, 5);
    (void) rand();
}

TEST(GuardReports, ShallowStackPrintsTheFramesThatExist)
{
    SKIP_WHERE_FRAMES_SHIFT();
    child_result r = run_in_child([] {
        // Static so the stack outlives the switch; 256 KiB is the whole stack shallow_call runs
        // on.
        static char stack[256 * 1024];
        getcontext(&shallow_context);
        shallow_context.uc_stack.ss_sp = stack;
        shallow_context.uc_stack.ss_size = sizeof stack;
        // When shallow_call returns, execution resumes in return_context, just after swapcontext.
        shallow_context.uc_link = &return_context;
        makecontext(&shallow_context, shallow_call, 0);
        // Saves the current context into return_context and runs shallow_call on the fresh stack.
        swapcontext(&return_context, &shallow_context);
        std::fprintf(stderr, "depth %d\n", shallow_depth);
    });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    // The last line is "depth N"; skipping its six characters leaves the number.
    int depth = std::atoi(lines.back().c_str() + 6);
    /* From shallow_call, backtrace saw depth frames; the report sees two more
     * (itself and rand) and prints from the third on, at most three. */
    std::size_t expected_stack_lines = static_cast<std::size_t>(std::min(depth, 3));
    // For example depth 2 gives two stack lines, so four lines in all: the report's first line,
    // two stack lines, and "depth 2".
    ASSERT_LT(depth, 3) << "the context's stack was expected to be shallow";
    EXPECT_EQ(lines.size(), 1 + expected_stack_lines + 1) << r.err;
    EXPECT_EQ(lines[0], "Warning: call to rand()");
}

// One failing call: its label, whether the guards are on, the call, and how stderr must begin.
struct missing_row {
    const char *name;
    bool guards_on;
    std::function<void()> call;
    std::string expected_start;
};

TEST(NextSymbol, MissingDefinitionEndsTheProcessWithAMessage)
{
    const missing_row rows[] = {
        {"XSetErrorHandler, switch off", false, [] { (void) XSetErrorHandler(error_handler); },
         "Cannot resolve symbol XSetErrorHandler: "},
        {"XSetIOErrorHandler, switch off", false, [] { (void) XSetIOErrorHandler(io_error_handler); },
         "Cannot resolve symbol XSetIOErrorHandler: "},
        {"XSetErrorHandler, switch on", true, [] { (void) XSetErrorHandler(error_handler); },
         "Error: call to XSetErrorHandler("},
    };
    for (const missing_row &row : rows) {
        SCOPED_TRACE(row.name);
        // The child inherits the parent's mappings, so Xlib must be absent here for the lookup to
        // fail.
        ASSERT_EQ(dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD), nullptr) << "libX11 must not be loaded here";
        child_result r = run_in_child([&] {
            if (row.guards_on)
                enable_call_guards();
            row.call();
        });
        // The missing definition must end the child by abort rather than by a normal exit.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
        // With the switch off the message comes first; with it on the report's first line comes
        // first and the message follows.
        EXPECT_EQ(r.err.rfind(row.expected_start, 0), 0u) << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("^Cannot resolve symbol XSet(IO)?ErrorHandler: .+$")))
            << lines.back();
        // The message ends in a newline, so it is a whole line on stderr.
        EXPECT_EQ(r.err.back(), '\n');
    }
}

} // namespace
