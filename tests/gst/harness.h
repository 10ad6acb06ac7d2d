/* Runs the built zmp with the GStreamer engine in a child process and
 * watches it from outside: its call log, its output, its exit. Also makes
 * the test media, once per test binary. Every wait is for an event,
 * bounded by a generous timeout so that a loaded machine does not fail
 * the suite. */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gst_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds default_timeout = 20s;

/* The files the tests play: ~2 s each, made with gst-launch-1.0 in a
 * temporary folder removed when the test binary ends. */
struct media_files {
    std::string directory;
    std::string ogg;  /* Ogg/Vorbis */
    std::string wav;  /* WAV */
    std::string mkv;  /* Matroska: VP8 video and Vorbis audio */
    std::string text; /* a text file */
    std::string long_ogg; /* Ogg/Vorbis, 30 s, for controls that need time */
};

/* The media, or an empty optional with why in reason. */
const media_files *media(std::string *reason);

/* Skips the current test when the media cannot be made. */
#define GST_TEST_MEDIA_OR_SKIP(name)                                     \
    std::string media_reason_;                                           \
    const ::gst_test::media_files *name = ::gst_test::media(&media_reason_); \
    if (name == nullptr)                                                 \
        GTEST_SKIP() << media_reason_

/* A new folder that anyone may write to (zmp may run as another user);
 * empty when it cannot be made. */
std::string temporary_folder(const char *prefix);

/* As root, zmp runs as an ordinary user in a user namespace of its own:
 * enters one (in a child about to exec). False when it cannot. */
bool enter_user_namespace();

/* valgrind as the leak tests run it, to wrap zmp: full leak checks that
 * fail the run (status 99) on errors and definite or indirect leaks, with
 * the engine's named suppressions; extra options follow and, for an
 * option given twice, win. Empty when valgrind is not installed or the
 * build is sanitized (valgrind cannot run it). */
std::vector<std::string> valgrind_wrapper(const std::vector<std::string> &extra = {});

/* Runs each pipeline (gst-launch-1.0's arguments, ending with the file it
 * makes) to its end; empty when all made their file, else why not. */
std::string make_with_gst_launch(const std::vector<std::vector<std::string>> &pipelines);

/* The absolute path of a program on PATH, or empty. */
std::string find_program(const std::string &name);

/* What LeakSanitizer is given in every run of zmp. */
inline constexpr char lsan_options[] = "fast_unwind_on_malloc=0:suppressions=" GST_TEST_SOURCE_DIR "/lsan.supp";

enum class input { null, pipe, pty };

struct launch_options {
    std::vector<std::string> arguments{};
    /* Added to (or, with nullopt, removed from) the test's environment. */
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    input in = input::null;
    /* Another program than zmp (with the same watching), e.g. a client. */
    std::string executable{};
    /* Run without the user namespace that zmp needs as root. */
    bool plain = false;
    /* Under valgrind with these arguments before the program. */
    std::vector<std::string> wrapper{};
    /* Where it starts; empty: a folder of the run's own. */
    std::string working_directory{};
};

struct outcome {
    bool exited = false; /* false: killed, or still running at the timeout */
    int status = -1;     /* exit status, or the signal */
    bool timed_out = false;
};

class run {
public:
    explicit run(launch_options options);
    ~run();
    run(const run &) = delete;
    run &operator=(const run &) = delete;

    const std::string &start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }
    const std::string &directory() const { return directory_; }

    std::vector<std::string> log_lines() const;
    std::string output() const;
    std::string errors() const;

    /* Waits until condition holds; false at the timeout or, when it does
     * not hold then, once the process has ended. */
    bool wait_until(const std::function<bool()> &condition,
                    std::chrono::milliseconds timeout = default_timeout) const;
    bool wait_for_log(const std::string &line, std::chrono::milliseconds timeout = default_timeout) const;
    bool wait_for_error_text(const std::string &text, std::chrono::milliseconds timeout = default_timeout) const;
    bool wait_for_output_text(const std::string &text, std::chrono::milliseconds timeout = default_timeout) const;

    outcome wait_for_exit(std::chrono::milliseconds timeout = default_timeout);
    bool running() const;
    bool send(int signo) const;
    bool write_input(const std::string &text);
    void close_input();

private:
    std::string start_error_;
    std::string directory_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_fd_ = -1;

public:
    /* The terminal's master side when the input is a pty, else -1. */
    int terminal() const { return input_fd_; }
};

/* How many times part stands in text, without overlapping. */
std::size_t count_of(const std::string &text, const std::string &part);

/* "event playing 2 \"b.wav\"" for item 2 of the list named text. */
std::string playing_line(int index, const std::string &text);

/* A private session bus: dbus-daemon listening on folder/NAME, which lets
 * anonymous clients in (as root, zmp runs under a uid of a user namespace
 * of its own that the bus cannot match to its peer credentials). Sets
 * address once the bus is up; leaves it empty when it is not. */
std::unique_ptr<run> start_private_bus(const std::string &folder, const std::string &name, std::string &address);

/* An X server of the test's own (Xvfb with these extra arguments) on a
 * display it chose itself among those free, which a number picked here
 * could not promise: another server can hold a display's socket where no
 * file shows it. Sets display (":N") once it accepts connections; leaves
 * it empty when it does not. */
std::unique_ptr<run> start_x_server(const std::vector<std::string> &arguments, std::string &display);

/* Runs a command to its end (no user namespace) and returns its stdout; an
 * empty optional when it could not run or failed. */
std::optional<std::string> command_output(const std::vector<std::string> &command,
                                          const std::vector<std::pair<std::string, std::string>> &environment = {},
                                          std::chrono::milliseconds timeout = default_timeout);

} // namespace gst_test
