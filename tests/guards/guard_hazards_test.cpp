/* The guards exported to the whole process: callers holding the stream
 * lock, forks while another thread draws numbers, libraries whose
 * constructors run under the loader's lock, and the real Xlib, in or out of
 * the global scope. Each case runs in a child under an alarm, so that a
 * deadlock fails the test instead of stalling the suite. */
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>

#include "child.h"
#include "guards.h"

extern "C" {
using XErrorHandler = int (*)(void *, void *);
using XIOErrorHandler = int (*)(void *);
// Declared without Xlib's headers; the handler type is reduced to two void pointers, enough to
// pass handlers around and compare their addresses.
XErrorHandler XSetErrorHandler(XErrorHandler handler);
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace {

// The different return values keep the two bodies distinct, so the two handlers have different
// addresses for the comparisons below.
int first_handler(void *, void *) { return 1; }
int second_handler(void *, void *) { return 2; }

// One stop flag serves the drawing thread in ForksWhileAnotherThreadDraws and the calling thread
// in open_constructor_library_while_reporting; it is atomic because the main thread sets it while
// the other thread polls it.
std::atomic<bool> stop_drawing;

// Keeps rand busy until stop_drawing is set, so that the main thread's forks can land while a draw
// is in progress.
void *draw_until_stopped(void *out)
{
    auto *drawn = static_cast<std::vector<int> *>(out);
    while (!stop_drawing.load())
        drawn->push_back(rand());
    return nullptr;
}

TEST(Hazards, CallerHoldingTheStreamLockAgainstAnotherDrawingThread)
{
    // Draws per thread; the expected sequence below is twice this long.
    constexpr int per_thread = 3000;
    child_result r = run_in_child([] {
        enable_call_guards();
        std::vector<int> locked_draws, plain_draws;
        pthread_t locked, plain;
        // The lambdas capture nothing, so they convert to pthread start routines; per_thread,
        // being constexpr, is readable inside them without a capture.
        pthread_create(&locked, nullptr, [](void *out) -> void * {
            for (int i = 0; i < per_thread; ++i) {
                // Stream locks are recursive for their owner, so this thread can still write to
                // stderr while holding the lock; the other thread cannot until funlockfile.
                flockfile(stderr);
                static_cast<std::vector<int> *>(out)->push_back(rand());
                funlockfile(stderr);
            }
            return nullptr;
        }, &locked_draws);
        pthread_create(&plain, nullptr, [](void *out) -> void * {
            for (int i = 0; i < per_thread; ++i)
                static_cast<std::vector<int> *>(out)->push_back(rand());
            return nullptr;
        }, &plain_draws);
        pthread_join(locked, nullptr);
        pthread_join(plain, nullptr);

        /* Together the threads drew exactly the first numbers of the sequence. */
        std::vector<int> all = locked_draws;
        all.insert(all.end(), plain_draws.begin(), plain_draws.end());
        std::vector<int> expected;
        // The check expects the guarded rand to start from the state rand_r has with seed 0 and to
        // advance it once per draw, whichever thread draws.
        unsigned seed = 0;
        for (int i = 0; i < 2 * per_thread; ++i)
            expected.push_back(rand_r(&seed));
        // Sorting compares the draws as a multiset, since the two threads interleave in any order.
        std::sort(all.begin(), all.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected);
    });
    // The first 2000 characters of the child's stderr explain a failure without flooding the log.
    EXPECT_TRUE(exited_cleanly(r)) << r.err.substr(0, 2000);
}

TEST(Hazards, ForksWhileAnotherThreadDraws)
{
    // Guards stay off here: a grandchild forked while the drawer is inside rand must still be able
    // to draw.
    child_result r = run_in_child([] {
        std::vector<int> drawn;
        stop_drawing = false;
        pthread_t drawer;
        pthread_create(&drawer, nullptr, draw_until_stopped, &drawn);
        // Many forks raise the chance that one lands in the middle of a draw.
        for (int i = 0; i < 200; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // A grandchild that deadlocks is killed by SIGALRM after 10 seconds, which fails
                // the status check below instead of stalling waitpid.
                alarm(10);
                (void) rand(); /* hangs if random_lock came over held */
                _exit(0);
            }
            int status;
            waitpid(pid, &status, 0);
            // ASSERT returns from the body at the first bad fork, leaving the drawer running; the
            // _exit in run_in_child still ends the process.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i << " status " << status;
        }
        stop_drawing = true;
        pthread_join(drawer, nullptr);
    });
    EXPECT_TRUE(exited_cleanly(r)) << r.err.substr(0, 2000);
}

/* One thread keeps calling guarded functions (reports, lookups) while
 * another opens a library whose constructor calls them too. */
void open_constructor_library_while_reporting(int mode)
{
    // Xlib goes into the global scope before the guards go on, so that XSetErrorHandler from
    // either thread or from the constructor has a next definition to find; without one the process
    // aborts, as NextSymbol shows.
    ASSERT_NE(dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    enable_call_guards();
    stop_drawing = false;
    pthread_t caller;
    // Each loop pass makes the same kinds of calls the constructor makes, so reports and lookups
    // overlap with a constructor running under dlopen's lock.
    pthread_create(&caller, nullptr, [](void *) -> void * {
        while (!stop_drawing.load()) {
            (void) rand();
            (void) setenv("A", "1", 1);
            (void) strerror(2);
            (void) XSetErrorHandler(XSetErrorHandler(first_handler));
        }
        return nullptr;
    }, nullptr);
    // Each round can run the constructor again if dlclose unloaded the library; a hundred rounds
    // give many overlaps with the caller thread.
    for (int i = 0; i < 100; ++i) {
        void *library = dlopen(CONSTRUCTOR_LIBRARY, mode);
        ASSERT_NE(library, nullptr) << dlerror();
        ASSERT_EQ(dlclose(library), 0);
    }
    stop_drawing = true;
    pthread_join(caller, nullptr);
}

TEST(Hazards, LibraryConstructorsUnderTheLoaderLockWhileReporting)
{
    // The modes cover global and local scope, and immediate and lazy binding of the constructor
    // library's calls.
    for (int mode : {RTLD_NOW | RTLD_GLOBAL, RTLD_NOW | RTLD_LOCAL, RTLD_LAZY | RTLD_LOCAL}) {
        SCOPED_TRACE(mode);
        // Twice the default timeout, for a hundred loads racing the caller thread.
        child_result r = run_in_child([mode] { open_constructor_library_while_reporting(mode); }, 60);
        EXPECT_TRUE(exited_cleanly(r)) << r.err.substr(0, 2000);
        // The constructor's line must reach the captured stderr, which shows that it ran inside
        // the child.
        EXPECT_NE(r.err.find("constructor runs\n"), std::string::npos);
    }
}

/* Several engine-like threads calling every guarded function at once. */
struct load_state {
    // Released only when all four threads have called srand, so no draw comes before the last
    // reseed.
    pthread_barrier_t start;
    // One vector per thread, so the pushes need no lock.
    std::vector<int> drawn[4];
};
load_state load;

void *call_every_guarded_function(void *slot)
{
    auto &drawn = *static_cast<std::vector<int> *>(slot);
    srand(1234); /* all threads restart the sequence together, before any draw */
    pthread_barrier_wait(&load.start);
    for (int i = 0; i < 5000; ++i) {
        (void) setenv("ZMP_LOAD", "1", 1);
        (void) putenv(const_cast<char *>("ZMP_LOAD=2"));
        (void) unsetenv("ZMP_LOAD");
        (void) setlocale(LC_ALL, "C");
        (void) setlocale(LC_ALL, nullptr);
        (void) strerror(i);
        drawn.push_back(rand());
        XErrorHandler previous = XSetErrorHandler(first_handler);
        (void) XSetErrorHandler(previous);
        (void) XSetIOErrorHandler(XSetIOErrorHandler(nullptr));
    }
    return nullptr;
}

TEST(Hazards, ThreadsCallingEveryGuardedFunctionAtOnce)
{
    child_result r = run_in_child([] {
        ASSERT_NE(dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        enable_call_guards();
        pthread_barrier_init(&load.start, nullptr, 4);
        pthread_t threads[4];
        for (int t = 0; t < 4; ++t)
            pthread_create(&threads[t], nullptr, call_every_guarded_function, &load.drawn[t]);
        for (pthread_t thread : threads)
            pthread_join(thread, nullptr);

        /* Every number drawn exactly once from the one sequence: none twice
         * from the same state, none lost. */
        std::vector<int> all, expected;
        for (const std::vector<int> &drawn : load.drawn)
            all.insert(all.end(), drawn.begin(), drawn.end());
        // Seed 1234 matches every thread's srand; the check holds only if the four srand calls set
        // one shared state and each draw after the barrier advances it exactly once.
        unsigned seed = 1234;
        for (std::size_t i = 0; i < all.size(); ++i)
            expected.push_back(rand_r(&seed));
        std::sort(all.begin(), all.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected);
        // Every thread's last call on ZMP_LOAD is unsetenv, so whichever call comes last overall
        // leaves the variable unset.
        EXPECT_EQ(getenv("ZMP_LOAD"), nullptr);
    }, 120);
    EXPECT_TRUE(exited_cleanly(r)) << r.err.substr(0, 2000);
    /* Five reports for each function called in the loop, one for each
     * thread's srand, every one whole. */
    std::vector<std::string> lines = lines_of(r.err);
    // The loop reaches eight guarded functions (setlocale, XSetErrorHandler and XSetIOErrorHandler
    // twice a pass each); each stops at five reports, srand adds four, and every report is four
    // lines: 44 × 4 = 176.
    EXPECT_EQ(lines.size(), (8u * 5 + 4) * 4) << r.err.substr(0, 2000);
}

TEST(RealXlib, PreviousHandlerComesBackAndTheInstallIsReported)
{
    for (bool guards_on : {false, true}) {
        SCOPED_TRACE(guards_on);
        child_result r = run_in_child([guards_on] {
            ASSERT_NE(dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
            if (guards_on)
                enable_call_guards();
            // The first call hands back Xlib's own default handler, which the last call puts back.
            XErrorHandler library_default = XSetErrorHandler(first_handler);
            EXPECT_NE(library_default, nullptr);
            EXPECT_EQ(XSetErrorHandler(second_handler), first_handler);
            EXPECT_EQ(XSetErrorHandler(library_default), second_handler);
        });
        ASSERT_TRUE(exited_cleanly(r)) << r.err;
        std::size_t reports = 0;
        for (const std::string &line : lines_of(r.err))
            reports += line.rfind("Error: call to XSetErrorHandler(0x", 0) == 0;
        // Three XSetErrorHandler calls, each reported once when the guards are on.
        EXPECT_EQ(reports, guards_on ? 3u : 0u) << r.err;
    }
}

#ifdef XLIB_USER_LIBRARY
TEST(RealXlib, ReachedFromALibraryThatKeepsXlibOutOfTheGlobalScope)
{
    for (bool guards_on : {false, true}) {
        SCOPED_TRACE(guards_on);
        child_result r = run_in_child([guards_on] {
            // Xlib must not already be loaded, so that it arrives only as a dependency of the
            // local library and stays out of the global scope.
            ASSERT_EQ(dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD), nullptr);
            void *library = dlopen(XLIB_USER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            auto install = reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(dlsym(library, "install_error_handler_here"));
            ASSERT_NE(install, nullptr);
            if (guards_on)
                enable_call_guards();
            XErrorHandler library_default = install(first_handler);
            EXPECT_NE(library_default, nullptr);
            EXPECT_EQ(install(library_default), first_handler);
        });
        EXPECT_TRUE(exited_cleanly(r)) << r.err;
        // This message would mean the guarded XSetErrorHandler failed to find a next definition
        // through the local library.
        EXPECT_EQ(r.err.find("Cannot resolve symbol"), std::string::npos) << r.err;
    }
}
#endif

} // namespace
