/* Interface start-up against peers that accept a connection and never
 * answer: a hung session bus, a hung X server. zmp must still play, end on
 * every termination signal, say once that the interface is given up, and
 * leak nothing. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

namespace gst_test {
namespace {

/* How long zmp may take to end once signalled: its engine's release, well
 * inside the launcher's three-second window for a second Ctrl-C plus
 * room for a loaded machine. */
constexpr auto shutdown_bound = 5s;

/* A listening socket whose connections are accepted and held, never read
 * or answered, until it hangs up. */
class stalled_peer {
public:
    /* abstract: the name is in the abstract namespace (no file). */
    stalled_peer(const std::string &name, bool abstract)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() + 1 >= sizeof address.sun_path)
            return;
        std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr *>(&address), size) != 0
            || listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
            close_all();
            return;
        }
        /* zmp may run as another user. */
        if (!abstract)
            (void) chmod(name.c_str(), 0777);
        acceptor_ = std::thread([this] { accept_until_stopped(); });
    }

    ~stalled_peer()
    {
        if (acceptor_.joinable()) {
            (void) write(wake_[1], "x", 1);
            acceptor_.join();
        }
        close_all();
    }

    /* Closes the connections taken so far: a client blocked reading from
     * one wakes with end of file. */
    void hang_up() { (void) write(wake_[1], "h", 1); }

    stalled_peer(const stalled_peer &) = delete;
    stalled_peer &operator=(const stalled_peer &) = delete;

    bool listening() const { return acceptor_.joinable(); }
    int accepted() const { return accepted_.load(); }

private:
    void accept_until_stopped()
    {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if ((fds[1].revents & POLLIN) != 0) {
                char request = 'x';
                if (read(wake_[0], &request, 1) != 1 || request != 'h')
                    return;
                for (int fd : held_)
                    (void) close(fd);
                held_.clear();
                continue;
            }
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                held_.push_back(connection);
                ++accepted_;
            }
        }
    }

    void close_all()
    {
        for (int fd : held_)
            (void) close(fd);
        held_.clear();
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                (void) close(fd);
        listener_ = wake_[0] = wake_[1] = -1;
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<int> held_; /* the acceptor's until it is joined */
    std::atomic<int> accepted_{0};
};

/* A display nobody uses, its abstract socket (where XCB looks first) held
 * by a stalled peer. */
std::unique_ptr<stalled_peer> stalled_display(std::string &display)
{
    for (int number = 500 + static_cast<int>(getpid() % 400); number < 2000; ++number) {
        std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        struct stat ignored;
        if (stat(path.c_str(), &ignored) == 0)
            continue;
        auto peer = std::make_unique<stalled_peer>(path, true);
        if (peer->listening()) {
            display = ":" + std::to_string(number);
            return peer;
        }
    }
    return nullptr;
}

/* How many threads of process pid bear this name. */
int threads_named(pid_t pid, const std::string &name)
{
    int count = 0;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name ? 1 : 0;
    }
    return count;
}

struct stalled_case {
    const char *name;
    bool bus;
    bool display;
};

constexpr stalled_case stalled_cases[] = {
    {"bus", true, false},
    {"display", false, true},
    {"bus and display", true, true},
};

/* The peers of one case; what is not stalled fails at once. */
class StalledPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        files_ = media(&reason);
        if (files_ == nullptr)
            GTEST_SKIP() << reason;
        folder_ = temporary_folder("zmp-gst-stalled-");
        ASSERT_NE(folder_, "");
        bus_ = std::make_unique<stalled_peer>(folder_ + "/bus", false);
        ASSERT_TRUE(bus_->listening());
        display_peer_ = stalled_display(display_);
        ASSERT_NE(display_peer_, nullptr) << "no free display number";
    }

    void TearDown() override
    {
        bus_.reset();
        display_peer_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    launch_options options_for(const stalled_case &c, std::vector<std::string> wrapper = {}) const
    {
        return {.arguments = {"--aout=null", "--vout=null", files_->long_ogg},
                .environment = {{"DBUS_SESSION_BUS_ADDRESS",
                                 c.bus ? "unix:path=" + folder_ + "/bus" : "unix:path=" + folder_ + "/no-bus"},
                                {"DISPLAY", c.display ? std::optional<std::string>(display_) : std::nullopt}},
                .wrapper = std::move(wrapper)};
    }

    /* The log shows each stalled module connecting rather than started. */
    static void expect_connecting(const run &zmp, const stalled_case &c)
    {
        auto lines = zmp.log_lines();
        auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        if (c.bus) {
            EXPECT_TRUE(has("event intf-connecting \"dbus\"")) << zmp.errors();
        }
        if (c.display) {
            EXPECT_TRUE(has("event intf-connecting \"globalhotkeys\"")) << zmp.errors();
        }
    }

    const media_files *files_ = nullptr;
    std::string folder_;
    std::unique_ptr<stalled_peer> bus_;
    std::string display_;
    std::unique_ptr<stalled_peer> display_peer_;
};

TEST_F(StalledPeers, PlaybackStartsAndEverySignalEndsTheRun)
{
    struct sigaction hangup;
    (void) sigaction(SIGHUP, nullptr, &hangup);
    const bool hangup_ignored = hangup.sa_handler == SIG_IGN;
    for (const stalled_case &c : stalled_cases) {
        for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + ", " + strsignal(signo));
            /* zmp would inherit the disposition and rightly not take it. */
            if (signo == SIGHUP && hangup_ignored)
                continue;
            int accepted_before = (c.bus ? bus_->accepted() : 0) + (c.display ? display_peer_->accepted() : 0);
            run zmp(options_for(c));
            ASSERT_EQ(zmp.start_error(), "");
            ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files_->long_ogg))) << zmp.errors();
            expect_connecting(zmp, c);
            /* The peers took the connections: the attempts are under way
             * and may be blocked when the signal comes. */
            EXPECT_TRUE(zmp.wait_until([&] {
                int accepted = (c.bus ? bus_->accepted() : 0) + (c.display ? display_peer_->accepted() : 0);
                return accepted >= accepted_before + (c.bus ? 1 : 0) + (c.display ? 1 : 0);
            }));
            ASSERT_TRUE(zmp.send(signo));
            outcome result = zmp.wait_for_exit(shutdown_bound);
            ASSERT_TRUE(result.exited) << zmp.errors();
            EXPECT_EQ(result.status, 0) << zmp.errors();
            auto lines = zmp.log_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "event released");
        }
    }
}

TEST_F(StalledPeers, StalledInterfaceIsGivenUpWithOneLineAndPlaybackGoesOn)
{
    for (const stalled_case &c : stalled_cases) {
        SCOPED_TRACE(c.name);
        run zmp(options_for(c));
        ASSERT_EQ(zmp.start_error(), "");
        struct expected {
            bool stalled;
            std::string module;
            std::string line;
        };
        const expected messages[] = {
            {c.bus, "dbus", "morvane: dbus: the session bus did not answer within 5 s; MPRIS is not available\n"},
            {c.display, "globalhotkeys",
             "morvane: globalhotkeys: the X display " + display_
                 + " did not answer within 5 s; media keys are not available\n"},
        };
        for (const expected &m : messages) {
            if (!m.stalled)
                continue;
            EXPECT_TRUE(zmp.wait_for_log("event intf-unavailable \"" + m.module + "\"", 60s)) << zmp.errors();
            std::string errors = zmp.errors();
            auto at = errors.find(m.line);
            EXPECT_NE(at, std::string::npos) << errors;
            /* One line, and nothing else about the module. */
            if (at != std::string::npos) {
                EXPECT_EQ(errors.find(m.module + ":", at + m.line.size()), std::string::npos) << errors;
            }
        }
        /* The bus worker's wait was cancelled. The display worker cannot
         * be woken and stays inside xcb_connect until the display hangs
         * up; it then cleans up alone while the run goes on. */
        if (c.bus) {
            EXPECT_TRUE(zmp.wait_until([&] { return threads_named(zmp.pid(), "bus-connect") == 0; }));
        }
        if (c.display) {
            EXPECT_EQ(threads_named(zmp.pid(), "display-connect"), 1);
            display_peer_->hang_up();
            EXPECT_TRUE(zmp.wait_until([&] { return threads_named(zmp.pid(), "display-connect") == 0; }));
        }
        /* The run goes on: it still plays, and ends as asked. */
        EXPECT_TRUE(zmp.running());
        EXPECT_TRUE(zmp.wait_for_log(playing_line(1, files_->long_ogg))) << zmp.errors();
        ASSERT_TRUE(zmp.send(SIGTERM));
        outcome result = zmp.wait_for_exit(shutdown_bound);
        ASSERT_TRUE(result.exited) << zmp.errors();
        EXPECT_EQ(result.status, 0) << zmp.errors();
    }
}

TEST_F(StalledPeers, NoLeakUnderValgrindWithAStalledBus)
{
    std::string report = folder_ + "/valgrind.txt";
    std::vector<std::string> wrapper = valgrind_wrapper({"--log-file=" + report});
    if (wrapper.empty())
        GTEST_SKIP() << "valgrind is not installed, or cannot run a sanitized build";
    run zmp(options_for(stalled_cases[0], wrapper));
    ASSERT_EQ(zmp.start_error(), "");
    ASSERT_TRUE(zmp.wait_for_log(playing_line(1, files_->long_ogg), 120s)) << zmp.errors();
    ASSERT_TRUE(zmp.wait_until([&] { return bus_->accepted() > 0; }, 60s));
    /* Ended while the attempt may still wait on the bus, as in most runs
     * a user ends. */
    ASSERT_TRUE(zmp.send(SIGTERM));
    outcome result = zmp.wait_for_exit(180s);
    std::ostringstream text;
    text << std::ifstream(report).rdbuf();
    ASSERT_TRUE(result.exited) << text.str();
    EXPECT_EQ(result.status, 0) << text.str();
    auto lines = zmp.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "event released");
}

} // namespace
} // namespace gst_test
