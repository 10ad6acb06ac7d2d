/* The guarded functions' behaviour with the switch off (as glibc's own)
 * and on (refused, answered, shared seed), and across fork. */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "child.h"
#include "guards.h"

namespace {

constexpr char fixed_strerror_text[] = "Error message unavailable (use strerror_r instead of strerror)!";

// Returns the next definition of the name after this object in lookup order, which is glibc's own
// function and not the guard placed in front of it. The unused second argument only fixes the
// pointer type: glibc("setenv", &setenv) yields int (*)(const char *, const char *, int).
template <typename Function>
Function glibc(const char *name, Function)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Building a std::string from a null pointer is undefined, so null becomes the marker "<null>". A
// failed setlocale or a missing variable can then be compared as text.
std::string text_or_null(const char *text)
{
    return text != nullptr ? text : "<null>";
}

// Gives the expected rand output for a seed by calling rand_r on a local copy that each call
// advances. For example, rand_r_sequence(5, 2) is the first two draws after srand(5).
std::vector<int> rand_r_sequence(unsigned seed, int count)
{
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers.push_back(rand_r(&seed));
    return numbers;
}

/* One call made through the guard and through glibc directly, in two
 * identically prepared children: result, errno and the environment after. */
struct passthrough_row {
    const char *name;
    // True calls the symbol as linked, which is the guard; false calls glibc's own through
    // RTLD_NEXT. The result comes back as text.
    std::function<std::string(bool through_guard)> call;
};

TEST(SwitchOff, CallsBehaveAsGlibcsOwnWithoutReports)
{
    // The rows cover plain success, a kept HOME (overwrite 0), names setenv and unsetenv refuse
    // (containing '=' or empty), an unknown locale, a locale query and an unknown error number.
    const passthrough_row rows[] = {
        {"setenv", [](bool g) { return std::to_string((g ? setenv : glibc("setenv", &setenv))("ZMP_T", "v", 1)); }},
        {"setenv keeps", [](bool g) { return std::to_string((g ? setenv : glibc("setenv", &setenv))("HOME", "v", 0)); }},
        {"setenv bad name", [](bool g) { return std::to_string((g ? setenv : glibc("setenv", &setenv))("A=B", "v", 1)); }},
        {"setenv empty name", [](bool g) { return std::to_string((g ? setenv : glibc("setenv", &setenv))("", "v", 1)); }},
        {"unsetenv", [](bool g) { return std::to_string((g ? unsetenv : glibc("unsetenv", &unsetenv))("HOME")); }},
        {"unsetenv bad name", [](bool g) { return std::to_string((g ? unsetenv : glibc("unsetenv", &unsetenv))("A=B")); }},
        {"putenv", [](bool g) { return std::to_string((g ? putenv : glibc("putenv", &putenv))(const_cast<char *>("ZMP_P=1"))); }},
        {"setlocale C", [](bool g) { return text_or_null((g ? setlocale : glibc("setlocale", &setlocale))(LC_ALL, "C")); }},
        {"setlocale unknown", [](bool g) { return text_or_null((g ? setlocale : glibc("setlocale", &setlocale))(LC_ALL, "xx_NO.nothing")); }},
        {"setlocale query", [](bool g) { return text_or_null((g ? setlocale : glibc("setlocale", &setlocale))(LC_CTYPE, nullptr)); }},
        {"strerror", [](bool g) { return std::string((g ? strerror : glibc("strerror", &strerror))(ENOENT)); }},
        {"strerror unknown", [](bool g) { return std::string((g ? strerror : glibc("strerror", &strerror))(100000)); }},
    };
    for (const passthrough_row &row : rows) {
        SCOPED_TRACE(row.name);
        // outcome[0] is glibc's direct call and outcome[1] the call through the guard.
        std::string outcome[2];
        for (int through_guard = 0; through_guard < 2; ++through_guard) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            // Each call runs in its own child, so a changed environment or locale cannot leak into
            // the next row or into the test process. The pipe carries the child's summary back
            // before those changes vanish with it.
            child_result r = run_in_child([&] {
                // An unusual errno before the call makes a call that leaves errno alone
                // distinguishable from one that sets it.
                errno = 12345;
                std::string result = row.call(through_guard != 0);
                int error = errno;
                const char *home = getenv("HOME");
                const char *t = getenv("ZMP_T");
                const char *p = getenv("ZMP_P");
                // The locale is queried through glibc directly, so the query itself adds nothing
                // to the guard's side.
                std::string state = result + " errno=" + std::to_string(error) + " HOME=" + text_or_null(home)
                                  + " ZMP_T=" + text_or_null(t) + " ZMP_P=" + text_or_null(p)
                                  + " locale=" + text_or_null(glibc("setlocale", &setlocale)(LC_ALL, nullptr));
                (void) !write(fds[1], state.data(), state.size());
            });
            // With the parent's write end closed as well, read returns 0 rather than blocking when
            // the child wrote nothing.
            close(fds[1]);
            char buffer[4096];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            close(fds[0]);
            ASSERT_TRUE(exited_cleanly(r)) << r.err;
            EXPECT_EQ(r.err, "") << "no report while the switch is off";
            // A failed read (-1) or an empty one gives an empty outcome.
            outcome[through_guard].assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        // Return value, errno, HOME, the two test variables and the locale must all match glibc's
        // own call.
        EXPECT_EQ(outcome[1], outcome[0]);
    }
}

TEST(SwitchOn, EnvironmentAndLocaleStayAsTheyWere)
{
    // The child keeps both the switch and the prepared state out of the test process.
    child_result r = run_in_child([] {
        // This state is set while glibc still acts, so it can be compared after the refused calls.
        ASSERT_EQ(setenv("ZMP_KEEP", "old", 1), 0);
        ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
        enable_call_guards();

        // Refused environment changes still return 0, so the caller sees success while the values
        // stay as they were, as the two checks below show.
        EXPECT_EQ(setenv("ZMP_KEEP", "new", 1), 0);
        EXPECT_EQ(setenv("ZMP_NEW", "x", 1), 0);
        EXPECT_EQ(putenv(const_cast<char *>("ZMP_KEEP=put")), 0);
        EXPECT_EQ(unsetenv("ZMP_KEEP"), 0);
        EXPECT_STREQ(getenv("ZMP_KEEP"), "old");
        EXPECT_EQ(getenv("ZMP_NEW"), nullptr);

        // A refused locale change returns null, the same failure glibc gives for a locale it
        // cannot set.
        EXPECT_EQ(setlocale(LC_ALL, ""), nullptr);
        EXPECT_EQ(setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C") << "a query is still answered";
        EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");

        // Every number, including zero, negatives and the extremes, yields the one fixed text.
        for (int errnum : {0, 1, ENOENT, EINVAL, -1, 4096, INT_MAX, INT_MIN})
            EXPECT_STREQ(strerror(errnum), fixed_strerror_text) << errnum;
    });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    // The report text for a null locale is searched in both a bare and a quoted form, so the query
    // is shown unreported whichever way the report prints null.
    EXPECT_EQ(r.err.find("call to setlocale(6, (null))"), std::string::npos) << "queries are not reported";
    EXPECT_EQ(r.err.find("call to setlocale(4, \"(null)\")"), std::string::npos);
}

/* A guarded call, refused or answered, leaves errno as glibc's own call
 * would have (none of these changes it on success), whatever happens to
 * the report: standard error on a full device, or closed. */
TEST(SwitchOn, ErrnoIsLeftAsItWasWhateverBecomesOfTheReport)
{
    struct call_row {
        const char *name;
        std::function<void()> call;
    };
    const call_row calls[] = {
        {"putenv", [] { (void) putenv(const_cast<char *>("ZMP_E=1")); }},
        {"setenv", [] { (void) setenv("ZMP_E", "1", 1); }},
        {"unsetenv", [] { (void) unsetenv("ZMP_E"); }},
        {"setlocale", [] { (void) setlocale(LC_ALL, "C"); }},
        {"setlocale query", [] { (void) setlocale(LC_ALL, nullptr); }},
        {"strerror", [] { (void) strerror(ENOENT); }},
        {"srand", [] { srand(3); }},
        {"rand", [] { (void) rand(); }},
    };
    struct stream_row {
        const char *name;
        std::function<bool()> prepare;
    };
    // Both ways make writing the report fail: /dev/full fails writes with ENOSPC, and a closed
    // descriptor 2 fails them with EBADF. Either would show in errno if the guard let it through.
    const stream_row streams[] = {
        {"standard error on /dev/full", [] {
             int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
             return full >= 0 && dup2(full, 2) == 2;
         }},
        {"standard error closed", [] { return close(2) == 0; }},
    };
    for (const stream_row &stream : streams) {
        SCOPED_TRACE(stream.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child_result r = run_in_child([&] {
            std::string changed;
            // A failed preparation goes into the same message, so the test fails instead of
            // quietly checking an ordinary standard error.
            if (!stream.prepare())
                changed = "cannot prepare standard error";
            enable_call_guards();
            /* Beyond the five reports too. */
            for (int round = 0; round < 6; ++round)
                for (const call_row &call : calls) {
                    // Six rounds of eight calls make 48 calls, each checked against the sentinel.
                    errno = 12345;
                    call.call();
                    if (errno != 12345)
                        changed += std::string(call.name) + " errno=" + std::to_string(errno) + "; ";
                }
            (void) !write(fds[1], changed.data(), changed.size());
        });
        close(fds[1]);
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        close(fds[0]);
        // Standard error is full or closed, so only the exit status is checked here, not r.err.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        // An empty message means no call changed errno.
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "");
    }
}

TEST(SharedSeed, RandWithoutSrandStartsFromSeedZero)
{
    // This child never calls enable_call_guards, so with the switch off rand must give rand_r's
    // sequence from seed 0.
    std::vector<int> expected = rand_r_sequence(0, 7);
    child_result r = run_in_child([&] {
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(rand(), expected[i]) << i;
    });
    EXPECT_TRUE(exited_cleanly(r)) << r.err;
}

TEST(SharedSeed, ThreadsDrawFromOneSequenceInCallOrder)
{
    std::vector<int> expected = rand_r_sequence(5, 2);
    child_result r = run_in_child([&] {
        enable_call_guards();
        srand(5);
        // Each thread is joined before the next starts, which fixes the call order. With one
        // shared seed the threads get expected[0] then expected[1]; a per-thread seed would give
        // expected[0] twice.
        int drawn[2];
        for (int &value : drawn) {
            pthread_t thread;
            pthread_create(&thread, nullptr, [](void *out) -> void * {
                *static_cast<int *>(out) = rand();
                return nullptr;
            }, &value);
            pthread_join(thread, nullptr);
        }
        EXPECT_EQ(drawn[0], expected[0]);
        EXPECT_EQ(drawn[1], expected[1]);
        srand(5);
        EXPECT_EQ(rand(), expected[0]) << "srand restarts the sequence";
    });
    EXPECT_TRUE(exited_cleanly(r)) << r.err;
}

TEST(Fork, ChildPassesCallsThroughAndInheritsCountersAndSeed)
{
    // Six values from seed 7: five drawn before the fork and the sixth by the child.
    std::vector<int> expected = rand_r_sequence(7, 6);
    child_result r = run_in_child([&] {
        enable_call_guards();
        srand(7);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(rand(), expected[i]);
        // This marker lets the checks below ignore everything written to standard error before the
        // fork.
        std::fputs("parent before fork\n", stderr);
        pid_t pid = fork();
        // In the forked child, calls pass straight to glibc: setenv takes effect and strerror
        // gives glibc's real text.
        if (pid == 0) {
            int status = 0;
            // Each failed check ORs 1 into status, so any failure makes the exit status 1.
            status |= setenv("ZMP_FORKED", "1", 1) != 0;
            status |= getenv("ZMP_FORKED") == nullptr || std::strcmp(getenv("ZMP_FORKED"), "1") != 0;
            status |= std::strcmp(strerror(ENOENT), fixed_strerror_text) == 0;
            status |= rand() != expected[5]; /* the seed as it stood, and no sixth report */
            std::fputs("child done\n", stderr);
            // _exit ensures the copied process runs none of the test process's exit handlers or
            // destructors.
            _exit(status);
        }
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(setenv("ZMP_FORKED", "1", 1), 0);
        // setenv in the parent still returns 0, yet the variable stays absent.
        EXPECT_EQ(getenv("ZMP_FORKED"), nullptr) << "the parent stays guarded";
    });
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    std::string after_fork = r.err.substr(r.err.find("parent before fork\n"));
    std::vector<std::string> lines = lines_of(after_fork);
    // The marker, the child's line and the parent's setenv report make exactly six lines; nothing
    // comes from the child.
    ASSERT_EQ(lines.size(), 6u) << after_fork;
    EXPECT_EQ(lines[1], "child done") << "the child wrote no report";
    EXPECT_EQ(lines[2], "Blocked: call to setenv(\"ZMP_FORKED\", \"1\", 1)");
}

} // namespace
