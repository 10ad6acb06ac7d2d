/* The window, as a desktop user meets it: zmp started without a terminal
 * on an X display (Xvfb with a window manager, openbox) and a private
 * session bus, watched from outside with Xlib (the window by its class, its
 * title, its size, its pixels), driven with xdotool's keys, the window
 * manager's close request, drops over XDND and the accessibility tree
 * (AT-SPI), and read back over MPRIS. */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "harness.h"

namespace gst_test {
namespace {

// A GoogleTest fixture and its tests that drive zmp as a desktop user would, from outside its
// process. Each test's SetUp starts, in order, a virtual X server, the openbox window manager, a
// private session bus, and an accessibility bus with AT-SPI's registry on it, and opens its own
// Xlib connection to watch. The fixture's helpers find zmp's window by its class and read its
// title, size and pixels; they send key presses through xdotool, close requests and XDND drops.
// They also query the AT-SPI helper script and MPRIS properties through gdbus. The tests check
// what the window and its log show.
constexpr char window_class[] = "org.Zorbatek.ZMP";
constexpr char title_suffix[] = " \u2013 ZMP media player";
constexpr int screen_width = 1280;
constexpr int screen_height = 800;
constexpr char registry_program[] = "/usr/libexec/at-spi2-registryd";
/* Debian's, which has the modules the helpers need (python3-dbus,
 * python3-gi, python3-pyatspi). */
constexpr char python[] = "/usr/bin/python3";

/* What the window tests play, beside the shared media: a 30 s test
 * pattern at 640x360 and a tone whose tags carry a title. */
struct window_media {
    // Folder holding both generated files; the cleanup object below removes it.
    std::string directory;
    // A webm of 300 frames at 10 frames a second, so 30 s of videotestsrc's pattern at 640x360.
    std::string bars;
    // An ogg whose title tag is "Tuning-Fork", which the window's title must show instead of the
    // file name.
    std::string titled;
};

/* Removes the window tests' media when the test binary ends. */
struct window_media_cleanup {
    // Empty until make_window_media has made the folder, so a run that never makes the media
    // removes nothing.
    std::string directory;
    // Runs when static objects are destroyed at the end of the test binary, after every test has
    // finished with the media.
    ~window_media_cleanup()
    {
        // Errors are ignored: the folder may already be gone, and a destructor has no way to
        // report a failure.
        if (!directory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }
} cleanup_window_media;

// Builds the window media once per process and keeps the result: the first call encodes both
// files, and every later call returns the same pointer or the same failure without running the
// pipelines again. On failure it returns null and leaves the reason in *reason, which SetUp turns
// into a skip.
const window_media *make_window_media(std::string *reason)
{
    static window_media media;
    static std::string failure;
    static bool made = false;
    // A call after the first only repeats the stored outcome. An empty failure string means the
    // files were made.
    if (made) {
        *reason = failure;
        return failure.empty() ? &media : nullptr;
    }
    // Set before the work so that a failed attempt is also remembered and never retried.
    made = true;
    media.directory = temporary_folder("zmp-gst-window-media-");
    // Registered before encoding, so a half-made folder is removed too.
    cleanup_window_media.directory = media.directory;
    media.bars = media.directory + "/bars.webm";
    media.titled = media.directory + "/titled.ogg";
    // Each inner vector is one gst-launch-1.0 command line, split into its words.
    const std::vector<std::vector<std::string>> pipelines = {
        {"videotestsrc", "num-buffers=300", "!", "video/x-raw,width=640,height=360,framerate=10/1", "!", "vp8enc",
         "deadline=1", "!", "webmmux", "!", "filesink", "location=" + media.bars},
        {"audiotestsrc", "num-buffers=430", "!", "audioconvert", "!", "taginject", "tags=title=Tuning-Fork", "!",
         "vorbisenc", "!", "oggmux", "!", "filesink", "location=" + media.titled},
    };
    // With no folder there is nothing to encode into. Otherwise failure holds whatever
    // make_with_gst_launch reports, and is empty on success.
    failure = media.directory.empty() ? "cannot make a folder for the media" : make_with_gst_launch(pipelines);
    *reason = failure;
    return failure.empty() ? &media : nullptr;
}

// Installed as the Xlib error handler. Windows can vanish between XQueryTree and the calls that
// follow, and Xlib's default handler would end the test process on the resulting BadWindow error.
int ignore_x_errors(Display *, XErrorEvent *)
{
    return 0;
}

// One sampled colour, 0 to 255 per channel.
struct pixel {
    int red, green, blue;
};

// Each test gets its own X server, window manager, buses and registry, and TearDown stops them
// all. No test can see another's windows or bus names.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing tool skips the test instead of failing it, so machines without a desktop stack
        // still run the other suites.
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "dbus-daemon", "gdbus", "gst-launch-1.0"})
            if (find_program(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        if (access(registry_program, X_OK) != 0)
            GTEST_SKIP() << registry_program << " is not installed (at-spi2-core)";
        if (access(python, X_OK) != 0)
            GTEST_SKIP() << python << " is not installed";
        // Receives the reason given by either media builder.
        std::string reason;
        files_ = media(&reason);
        if (files_ == nullptr)
            GTEST_SKIP() << reason;
        own_ = make_window_media(&reason);
        if (own_ == nullptr)
            GTEST_SKIP() << reason;

        // The screen size set here is what the fullscreen checks compare against, and depth 24
        // gives the pixel layout that sample reads.
        server_ = start_x_server({"-screen", "0",
                                  std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24"},
                                 display_name_);
        // start_x_server leaves display_name_ empty when it could not start.
        ASSERT_NE(display_name_, "") << server_->errors();
        // Polls until the server accepts a connection; the first attempts can fail while it is
        // still starting.
        ASSERT_TRUE(server_->wait_until([&] { return (display_ = XOpenDisplay(display_name_.c_str())) != nullptr; }));
        (void) XSetErrorHandler(ignore_x_errors);

        // The session manager is disabled because no session manager runs here.
        manager_ = std::make_unique<run>(launch_options{.arguments = {"--sm-disable"},
                                                         .environment = {{"DISPLAY", display_name_}},
                                                         .executable = find_program("openbox"),
                                                         .plain = true});
        // Waits for the EWMH check window on the root. Until it is set, fullscreen, activation and
        // close requests would have no manager to handle them.
        ASSERT_TRUE(manager_->wait_until([&] { return manager_ready(); })) << manager_->errors();

        // Holds both buses' sockets and per-test files such as the cover-art FLAC and the valgrind
        // log.
        folder_ = temporary_folder("zmp-gst-window-bus-");
        ASSERT_NE(folder_, "");
        bus_ = start_private_bus(folder_, "bus", address_);
        ASSERT_NE(address_, "") << bus_->errors();

        /* The accessibility bus, as a desktop session has one: a bus of its
         * own with AT-SPI's registry on it, found by AT_SPI_BUS_ADDRESS. */
        a11y_bus_ = start_private_bus(folder_, "a11y", a11y_address_);
        // The registry is started only once this bus is up, because it needs AT_SPI_BUS_ADDRESS to
        // register on.
        ASSERT_NE(a11y_address_, "") << a11y_bus_->errors();
        // Gets both buses' addresses, like a session's registry.
        registry_ = std::make_unique<run>(launch_options{
            .environment = {{"DISPLAY", display_name_}, {"DBUS_SESSION_BUS_ADDRESS", address_},
                            {"AT_SPI_BUS_ADDRESS", a11y_address_}},
            .executable = registry_program,
            .plain = true});
        // Pinging the registry's root object on the accessibility bus proves the registry is
        // serving. Tests that query the tree would otherwise race its start-up.
        ASSERT_TRUE(registry_->wait_until([&] {
            return command_output({find_program("gdbus"), "call", "--session", "--dest", "org.a11y.atspi.Registry",
                                   "--object-path", "/org/a11y/atspi/accessible/root", "--method",
                                   "org.freedesktop.DBus.Peer.Ping"},
                                  {{"DBUS_SESSION_BUS_ADDRESS", a11y_address_}})
                .has_value();
        })) << registry_->errors();
    }

    // Closes this test's connection first, then stops the window manager and the registry before
    // the buses and the X server they are attached to.
    void TearDown() override
    {
        // Null when SetUp skipped or failed before the connection was opened.
        if (display_ != nullptr)
            XCloseDisplay(display_);
        manager_.reset();
        registry_.reset();
        a11y_bus_.reset();
        bus_.reset();
        server_.reset();
        // Empty when SetUp stopped before making the folder.
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    /* zmp as the desktop starts it: no terminal, the display and the
     * session bus in its environment. */
    std::unique_ptr<run> start_zmp(std::vector<std::string> arguments, input in = input::null,
                                   std::vector<std::string> wrapper = {})
    {
        // Audio goes to the null output, so the tests need no sound device.
        arguments.insert(arguments.begin(), "--aout=null");
        return std::make_unique<run>(launch_options{
            .arguments = arguments,
            .environment = {{"DISPLAY", display_name_},
                            {"DBUS_SESSION_BUS_ADDRESS", address_},
                            {"AT_SPI_BUS_ADDRESS", a11y_address_},
                            /* The desktop's settings store (dconf) is not
                             * on the private bus; the file chooser keeps
                             * its settings in memory. */
                            {"GSETTINGS_BACKEND", "memory"}},
            .in = in,
            .wrapper = wrapper});
    }

    // True once the root window's _NET_SUPPORTING_WM_CHECK property holds exactly one window id,
    // which EWMH window managers set when they start managing the screen.
    bool manager_ready()
    {
        Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        // Asks for one long of type WINDOW; a missing property gives count 0.
        bool ready = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data) == Success
                     && count == 1;
        if (data != nullptr)
            XFree(data);
        return ready;
    }

    /* The viewable window of zmp's class (GTK's hidden leader window has
     * it too), or 0. */
    ::Window find_window(::Window parent)
    {
        // Depth-first search from parent. A window of zmp's class that is not viewable is passed
        // over, but its children are still searched.
        XClassHint hint{};
        if (XGetClassHint(display_, parent, &hint) != 0) {
            // Only the class part of WM_CLASS is compared; the instance name may differ.
            bool ours = hint.res_class != nullptr && std::strcmp(hint.res_class, window_class) == 0;
            XFree(hint.res_name);
            XFree(hint.res_class);
            // GTK's leader window carries the same class but is never mapped, so only IsViewable
            // picks the real window.
            XWindowAttributes attributes;
            if (ours && XGetWindowAttributes(display_, parent, &attributes) != 0
                && attributes.map_state == IsViewable)
                return parent;
        }
        ::Window root, up, *children = nullptr;
        unsigned int count = 0;
        // Fails when the window was destroyed meanwhile; that branch then yields 0 and the search
        // goes on with the siblings.
        if (XQueryTree(display_, parent, &root, &up, &children, &count) == 0)
            return 0;
        ::Window found = 0;
        // Stops at the first match in stacking order.
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = find_window(children[i]);
        // Xlib allocated the child list, so it is freed here.
        if (children != nullptr)
            XFree(children);
        return found;
    }

    ::Window wait_for_window(const run &zmp, std::chrono::milliseconds timeout = default_timeout)
    {
        ::Window window = 0;
        (void) zmp.wait_until([&] { return (window = find_window(DefaultRootWindow(display_))) != 0; }, timeout);
        // Stays 0 when zmp's wait ended before a window showed; callers assert on that.
        return window;
    }

    // Returns the EWMH UTF-8 title, or an empty string when the property is missing or has another
    // type. The tests poll it until zmp has set its final title.
    std::string title(::Window window)
    {
        Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        std::string text;
        // Asks for up to 1024 longs, 4096 bytes; for an 8-bit property count is the length in
        // bytes.
        if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
                == Success
            && data != nullptr)
            text.assign(reinterpret_cast<char *>(data), count);
        if (data != nullptr)
            XFree(data);
        return text;
    }

    // The window's size, not its position. A window that is gone gives {0, 0}, which no check
    // accepts.
    std::pair<int, int> size(::Window window)
    {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, window, &attributes) == 0)
            return {0, 0};
        return {attributes.width, attributes.height};
    }

    /* The window's pixels on a grid of columns x rows points. */
    std::vector<pixel> sample(::Window window, int columns, int rows)
    {
        // One XGetImage of the whole window, sampled in memory, is cheaper than a round trip per
        // point.
        auto [width, height] = size(window);
        std::vector<pixel> points;
        if (width == 0 || height == 0)
            return points;
        XImage *image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return points;
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < columns; ++column) {
                // The centre of cell (column, row). For example, width 640 and 14 columns give x =
                // 22 for column 0 and 27*640/28 = 617 for column 13.
                unsigned long value = XGetPixel(image, (2 * column + 1) * width / (2 * columns),
                                                (2 * row + 1) * height / (2 * rows));
                // Reads the value as 0xRRGGBB, the layout of the 24-bit screen SetUp asks Xvfb
                // for.
                points.push_back({static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                                  static_cast<int>(value & 0xff)});
            }
        XDestroyImage(image);
        return points;
    }

    /* The window manager's close request, as its title bar's button sends. */
    void close(::Window window)
    {
        // ICCCM's WM_DELETE_WINDOW message, sent to the client itself. A ClientMessage reaches its
        // window's owner whatever the event mask.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        (void) XSendEvent(display_, window, False, NoEventMask, &event);
        (void) XFlush(display_);
    }

    /* Drops text/uri-list data on the window as a file manager does, over
     * the XDND protocol (version 5): enter, position, drop, then the data
     * on the target's request, until the target says it has finished. */
    bool drop(::Window target, const std::string &uris)
    {
        // Atoms are interned by name on each use; X returns the same atom for the same name.
        auto atom = [&](const char *name) { return XInternAtom(display_, name, False); };
        ::Window source = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        // The drag source must own XdndSelection so that the target's conversion request comes to
        // this connection.
        Atom selection = atom("XdndSelection");
        Atom uri_list = atom("text/uri-list");
        // From here on, the SelectionRequest for the dropped data arrives on display_.
        XSetSelectionOwner(display_, selection, source, CurrentTime);
        // Each XDND client message carries the source window in l[0]; the other four longs depend
        // on the message.
        auto send = [&](const char *message, long l1, long l2, long l3, long l4) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = target;
            event.xclient.message_type = atom(message);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(source);
            event.xclient.data.l[1] = l1;
            event.xclient.data.l[2] = l2;
            event.xclient.data.l[3] = l3;
            event.xclient.data.l[4] = l4;
            (void) XSendEvent(display_, target, False, NoEventMask, &event);
            (void) XFlush(display_);
        };
        int x = 0, y = 0;
        ::Window child;
        // The drop point is the target's centre, converted to root coordinates as XdndPosition
        // requires.
        auto [width, height] = size(target);
        (void) XTranslateCoordinates(display_, target, DefaultRootWindow(display_), width / 2, height / 2, &x, &y,
                                     &child);
        // Version 5 in the top byte of l[1]; bit 0 is clear because the only type fits in l[2], so
        // no XdndTypeList is needed.
        send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
        // Root coordinates packed as x in the high 16 bits and y in the low 16; for example (640,
        // 400) becomes 0x02800190. The requested action is copy.
        send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
        bool dropped = false, finished = false;
        // A bound on the exchange: a target that never answers makes drop return false instead of
        // hanging.
        auto deadline = std::chrono::steady_clock::now() + default_timeout;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            XEvent event;
            // Polls with a 2 ms sleep, because XNextEvent would block past the deadline.
            if (XPending(display_) == 0) {
                usleep(2000);
                continue;
            }
            XNextEvent(display_, &event);
            // Only the first status leads to XdndDrop; later position replies are ignored once
            // dropped is set.
            if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus") && !dropped) {
                // Bit 0 of the status is the target's accept flag. A refusal ends the loop with
                // finished false.
                if ((event.xclient.data.l[1] & 1) == 0)
                    break; /* refused */
                send("XdndDrop", 0, CurrentTime, 0, 0);
                dropped = true;
            } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
                finished = true;
            } else if (event.type == SelectionRequest) {
                XSelectionRequestEvent &request = event.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = request.requestor;
                reply.xselection.selection = request.selection;
                reply.xselection.target = request.target;
                reply.xselection.time = request.time;
                // None tells the requestor its target was refused; only text/uri-list is offered.
                reply.xselection.property = None;
                // The whole list, written as 8-bit data in one property replace.
                if (request.target == uri_list) {
                    (void) XChangeProperty(display_, request.requestor, request.property, uri_list, 8,
                                           PropModeReplace, reinterpret_cast<const unsigned char *>(uris.data()),
                                           static_cast<int>(uris.size()));
                    reply.xselection.property = request.property;
                }
                (void) XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
                (void) XFlush(display_);
            }
        }
        // The source window is destroyed whatever the outcome, which also drops its selection
        // ownership.
        XDestroyWindow(display_, source);
        (void) XFlush(display_);
        // True only when the target sent XdndFinished.
        return finished;
    }

    // --sync makes xdotool wait until the window is active before it types, so the key goes to zmp
    // and not to whatever had the focus. The result is whether command_output gave back a value.
    bool press(::Window window, const std::string &key)
    {
        return command_output({find_program("xdotool"), "windowactivate", "--sync", std::to_string(window), "key", key},
                              {{"DISPLAY", display_name_}})
            .has_value();
    }

    /* The AT-SPI helper, run where it can reach zmp's own accessibility
     * socket: as root, in zmp's user namespace as the user zmp runs as
     * there (see enter_user_namespace). */
    std::optional<std::string> atspi(const run &zmp, std::vector<std::string> arguments)
    {
        // Run as a normal user, the command is just the helper script; as root it is prefixed with
        // nsenter.
        std::vector<std::string> command;
        if (geteuid() == 0)
            command = {find_program("nsenter"), "--user", "--target", std::to_string(zmp.pid()), "-S", "1000",
                       "-G", "1000"};
        // The helper is given zmp's window class first, then the action words.
        command.insert(command.end(), {python, GST_TEST_SOURCE_DIR "/atspi.py", window_class});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command_output(command, {{"DISPLAY", display_name_}, {"DBUS_SESSION_BUS_ADDRESS", address_},
                                        {"AT_SPI_BUS_ADDRESS", a11y_address_}});
    }

    std::string mpris_property(const std::string &interface, const std::string &name)
    {
        // The reply is gdbus's text form, for example "(<true>,)\n", which tests compare verbatim.
        auto text = command_output({find_program("gdbus"), "call", "--session", "--dest", "org.mpris.MediaPlayer2.zmp",
                                    "--object-path", "/org/mpris/MediaPlayer2", "--method",
                                    "org.freedesktop.DBus.Properties.Get", interface, name},
                                   {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        // A failed call gives an empty string, which matches no expected value, so wait_until
        // keeps polling while zmp is still claiming its bus name.
        return text.value_or("");
    }

    // The shared media; it is null when SetUp skipped.
    const media_files *files_ = nullptr;
    // This file's own window media; it is null when SetUp skipped.
    const window_media *own_ = nullptr;
    // Filled by start_x_server, and empty when the server did not start.
    std::string display_name_;
    // This test's own connection, separate from zmp's and the tools'.
    Display *display_ = nullptr;
    // Per-test folder for bus sockets and files made during a test; TearDown removes it.
    std::string folder_;
    // Address of the private session bus, used for MPRIS and the screen-saver helper.
    std::string address_;
    std::unique_ptr<run> server_;
    std::unique_ptr<run> manager_;
    std::unique_ptr<run> bus_;
    // Address of the accessibility bus, given to zmp, the registry and the AT-SPI helper.
    std::string a11y_address_;
    std::unique_ptr<run> a11y_bus_;
    std::unique_ptr<run> registry_;
};

// Each channel must be within 47 of the target, which allows for the colour shift of encoding and
// scaling. For example, (230, 240, 20) is near yellow (255, 255, 0), but (200, 255, 0) is not,
// since 55 >= 48.
bool near(const pixel &p, int red, int green, int blue)
{
    return std::abs(p.red - red) < 48 && std::abs(p.green - green) < 48 && std::abs(p.blue - blue) < 48;
}

/* Lines of GTK's, GDK's or GLib's own warnings and criticals. */
std::vector<std::string> toolkit_complaints(const std::string &errors)
{
    // Splits on newlines; a last line without a newline is still examined.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find('\n', start);
        if (end == std::string::npos)
            end = errors.size();
        std::string line = errors.substr(start, end - start);
        // The "(zmp:" mark catches GLib's log prefix, which carries the program name and pid.
        for (const char *mark : {"-WARNING **", "-CRITICAL **", "Gtk-Message", "(zmp:"})
            if (line.find(mark) != std::string::npos) {
                found.push_back(line);
                // Stops at the first mark that matches, so a line is reported once even when it
                // matches several.
                break;
            }
        // Skipping the newline. After the last line, end + 1 passes the end and the loop stops.
        start = end + 1;
    }
    return found;
}

TEST_F(Window, ADesktopLaunchShowsTheWindowAndClosingItEndsTheRun)
{
    // Each row is one launch. name labels failures, and title is the title the window must reach.
    struct row {
        const char *name;
        std::vector<std::string> items;
        std::string title;
    };
    // The title comes from the item's title tag when there is one and from the file name
    // otherwise; with nothing to play it is the bare program name.
    const std::vector<row> rows = {
        {"nothing to play", {}, "ZMP media player"},
        {"the item's title tag", {own_->titled}, std::string("Tuning-Fork") + title_suffix},
        {"no title tag: the file's name", {files_->long_ogg}, std::string("long.ogg") + title_suffix},
    };
    for (const row &r : rows) {
        // Names the row in any failure message from this iteration.
        SCOPED_TRACE(r.name);
        // Each row starts a fresh zmp, and closes it before the next row begins.
        auto zmp = start_zmp(r.items);
        ::Window window = wait_for_window(*zmp);
        ASSERT_NE(window, 0u) << zmp->errors();
        // Polled, because the title changes once the item's tags are read.
        EXPECT_TRUE(zmp->wait_until([&] { return title(window) == r.title; })) << title(window);
        // The window manager's close request must end the whole run with status 0, not only hide
        // the window.
        close(window);
        outcome result = zmp->wait_for_exit();
        ASSERT_TRUE(result.exited) << zmp->errors();
        EXPECT_EQ(result.status, 0) << zmp->errors();
        // The last log line shows the engine was released on the way out.
        EXPECT_EQ(zmp->log_lines().back(), "event released");
        EXPECT_EQ(toolkit_complaints(zmp->errors()), std::vector<std::string>{}) << zmp->errors();
    }
}

TEST_F(Window, AVideoPlaysInTheWindowFullscreenAndPausedByKeys)
{
    // The 640x360 test pattern, so both the picture and the fullscreen switch can be checked.
    auto zmp = start_zmp({own_->bars});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // Waits until the item is playing, so the pixel check that follows sees video and not an empty
    // area.
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, own_->bars))) << zmp->errors();
    auto [width, height] = size(window);
    // Before fullscreen the window is narrower than the screen, which gives the later size checks
    // something to change from.
    EXPECT_LT(width, screen_width);

    /* The test pattern's top row: its yellow, cyan and magenta bars. */
    EXPECT_TRUE(zmp->wait_until([&] {
        // A 14 by 4 grid over the window; at least one point must fall on each of the three bars.
        auto points = sample(window, 14, 4);
        auto has = [&](int red, int green, int blue) {
            return std::any_of(points.begin(), points.end(), [&](const pixel &p) { return near(p, red, green, blue); });
        };
        // Yellow, cyan and magenta are the three bars that must all show.
        return has(255, 255, 0) && has(0, 255, 255) && has(255, 0, 255);
    })) << "no test pattern in the window";

    // Fullscreen is checked both on screen, as the window filling the 1280x800 screen, and through
    // MPRIS.
    ASSERT_TRUE(press(window, "f"));
    EXPECT_TRUE(zmp->wait_until([&] { return size(window) == std::make_pair(screen_width, screen_height); }))
        << size(window).first << "x" << size(window).second;
    EXPECT_TRUE(zmp->wait_until([&] { return mpris_property("org.mpris.MediaPlayer2", "Fullscreen") == "(<true>,)\n"; }));
    // Escape leaves fullscreen, so the width drops below the screen's again.
    ASSERT_TRUE(press(window, "Escape"));
    EXPECT_TRUE(zmp->wait_until([&] { return size(window).first < screen_width; }));

    // Space pauses, and the MPRIS playback status must follow.
    ASSERT_TRUE(press(window, "space"));
    EXPECT_TRUE(zmp->wait_until(
        [&] { return mpris_property("org.mpris.MediaPlayer2.Player", "PlaybackStatus") == "(<'Paused'>,)\n"; }));

    // The q key ends the run as the close button does, with status 0.
    ASSERT_TRUE(press(window, "q"));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(toolkit_complaints(zmp->errors()), std::vector<std::string>{}) << zmp->errors();
}

/* For sound, the main area shows the cover art the item's tags carry (a
 * red square here) and its title. */
TEST_F(Window, SoundShowsTheCoverArtOfItsTags)
{
    // Made inside the test's folder, so TearDown removes it.
    std::string covered = folder_ + "/covered.flac";
    // The helper writes a FLAC with the title "Red Cover" and red cover art; it is given up to 120
    // s.
    if (!command_output({python, GST_TEST_SOURCE_DIR "/covered_flac.py", covered, "Red Cover"}, {}, 120s))
        GTEST_SKIP() << "covered_flac.py cannot make the file (python3-gi, gir1.2-gst-plugins-base-1.0)";
    (void) chmod(covered.c_str(), 0644);
    // zmp plays the cover-art file made by the helper.
    auto zmp = start_zmp({covered});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // The title comes from the FLAC's tag, with the program suffix.
    EXPECT_TRUE(zmp->wait_until([&] { return title(window) == std::string("Red Cover") + title_suffix; }))
        << title(window);
    EXPECT_TRUE(zmp->wait_until([&] {
        // 160 points; at least 4 must be red for the cover to count as shown.
        auto points = sample(window, 16, 10);
        return std::count_if(points.begin(), points.end(), [](const pixel &p) { return near(p, 255, 0, 0); }) >= 4;
    })) << "no cover in the window";
    close(window);
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

TEST_F(Window, MprisRaisesItAndSetsFullscreen)
{
    // An item is given so that MPRIS has a player to report on.
    auto zmp = start_zmp({files_->long_ogg});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // Polled until the MPRIS name answers; the next property is read once.
    EXPECT_TRUE(zmp->wait_until([&] { return mpris_property("org.mpris.MediaPlayer2", "CanRaise") == "(<true>,)\n"; }));
    EXPECT_EQ(mpris_property("org.mpris.MediaPlayer2", "CanSetFullscreen"), "(<true>,)\n");
    // Sets Fullscreen through the standard Properties.Set, as an MPRIS client would.
    ASSERT_TRUE(command_output({find_program("gdbus"), "call", "--session", "--dest", "org.mpris.MediaPlayer2.zmp",
                                "--object-path", "/org/mpris/MediaPlayer2", "--method",
                                "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2", "Fullscreen",
                                "<true>"},
                               {{"DBUS_SESSION_BUS_ADDRESS", address_}}));
    // The window must fill the screen as a result.
    EXPECT_TRUE(zmp->wait_until([&] { return size(window) == std::make_pair(screen_width, screen_height); }));

    /* Raise: the window comes up over another one that covers it and has
     * the focus. */
    ASSERT_TRUE(press(window, "f"));
    // Fullscreen is left first, so a normal window can cover zmp's.
    EXPECT_TRUE(zmp->wait_until([&] { return size(window).first < screen_width; }));
    ::Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, screen_width, screen_height, 0, 0, 0);
    // A screen-sized window that hides zmp's and, once activated below, takes the focus.
    XMapWindow(display_, other);
    (void) XFlush(display_);
    // Activation goes through xdotool and the window manager, so _NET_ACTIVE_WINDOW points at the
    // cover before Raise.
    ASSERT_TRUE(command_output({find_program("xdotool"), "windowactivate", "--sync", std::to_string(other)},
                               {{"DISPLAY", display_name_}}));
    // Only Raise can make zmp's window active again.
    ASSERT_TRUE(command_output({find_program("gdbus"), "call", "--session", "--dest", "org.mpris.MediaPlayer2.zmp",
                                "--object-path", "/org/mpris/MediaPlayer2", "--method", "org.mpris.MediaPlayer2.Raise"},
                               {{"DBUS_SESSION_BUS_ADDRESS", address_}}));
    // EWMH property on the root that holds the active window.
    Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    EXPECT_TRUE(zmp->wait_until([&] {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        // Raise worked only when the root's active-window property names zmp's window.
        bool raised = XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type,
                                         &format, &count, &after, &data) == Success
                      && count == 1 && *reinterpret_cast<::Window *>(data) == window;
        if (data != nullptr)
            XFree(data);
        return raised;
    }));
    // SIGTERM must also end the run with status 0.
    ASSERT_TRUE(zmp->send(SIGTERM));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

TEST_F(Window, TheScreenSaverIsInhibitedWhileAVideoPlays)
{
    // A screen-saver service on the private session bus. Its output lines tell which inhibit and
    // uninhibit calls it got.
    run saver({.arguments = {GST_TEST_SOURCE_DIR "/screensaver.py"},
               .environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}},
               .executable = python,
               .plain = true});
    // zmp is started only after the helper reports ready, so no inhibit call is lost.
    ASSERT_TRUE(saver.wait_for_output_text("ready\n")) << saver.errors();
    auto zmp = start_zmp({own_->bars});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // Playing video inhibits with zmp's window class; the number is the cookie the helper hands
    // out.
    ASSERT_TRUE(saver.wait_for_output_text("inhibit org.Zorbatek.ZMP 1\n")) << zmp->errors();
    ASSERT_TRUE(press(window, "space"));
    // Pausing releases cookie 1; resuming then asks again and gets cookie 2.
    EXPECT_TRUE(saver.wait_for_output_text("uninhibit 1\n")) << saver.output();
    ASSERT_TRUE(press(window, "space"));
    EXPECT_TRUE(saver.wait_for_output_text("inhibit org.Zorbatek.ZMP 2\n")) << saver.output();
    close(window);
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

// True when text has line as one whole line. The text is prefixed with "\n" so its first line
// matches too, and a match needs a newline after it: "a\nb\n" has "b", but "a\nb" does not.
bool has_line(const std::optional<std::string> &text, const std::string &line)
{
    return text.has_value() && ("\n" + *text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Window, TheControlBarWorksThroughTheAccessibilityTree)
{
    {
        // A run with nothing to play, whose tree must show the empty-state label.
        auto zmp = start_zmp({});
        ASSERT_NE(wait_for_window(*zmp), 0u) << zmp->errors();
        EXPECT_TRUE(zmp->wait_until([&] { return has_line(atspi(*zmp, {"tree"}), "label 'Nothing to play'"); }))
            << atspi(*zmp, {"tree"}).value_or("no tree");
        // Stopped before the second run starts.
        ASSERT_TRUE(zmp->send(SIGTERM));
        EXPECT_TRUE(zmp->wait_for_exit().exited);
    }

    // Two items, so Next and Previous have somewhere to go.
    auto zmp = start_zmp({files_->long_ogg, own_->titled});
    ASSERT_NE(wait_for_window(*zmp), 0u) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    // The Pause button shows only once playback runs, and the rows below start from it.
    ASSERT_TRUE(zmp->wait_until([&] { return has_line(atspi(*zmp, {"tree"}), "push button 'Pause'"); }))
        << atspi(*zmp, {"tree"}).value_or("no tree");
    struct row {
        std::vector<std::string> arguments;
        std::string event;
    };
    // Each row is one helper action and the log line it must cause.
    const std::vector<row> rows = {
        {{"press", "Pause"}, "event paused"},
        {{"press", "Play"}, "event resumed"},
        {{"set", "Position", "20"}, "event seeked 20000 ms"},
        {{"press", "Next"}, playing_line(2, own_->titled)},
        {{"press", "Previous"}, playing_line(1, files_->long_ogg)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.arguments[0] + " " + r.arguments[1]);
        // The event counts only if it appears after this point, so an identical earlier line, such
        // as item 1's playing line, cannot satisfy the Previous row.
        std::size_t before = zmp->log_lines().size();
        // The helper must succeed; it exits with a failure when it cannot find or act on the
        // control.
        ASSERT_TRUE(atspi(*zmp, r.arguments));
        EXPECT_TRUE(zmp->wait_until([&] {
            auto lines = zmp->log_lines();
            // The min keeps the start inside the vector even if the log came back shorter than
            // before.
            return std::find(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end(),
                             r.event) != lines.end();
        })) << zmp->errors();
    }
    /* The seek bar follows playback. */
    EXPECT_TRUE(zmp->wait_until([&] {
        // The seek bar's value, in seconds, must reach at least 1 as playback goes on.
        auto value = atspi(*zmp, {"value", "Position"});
        return value.has_value() && std::atof(value->c_str()) >= 1.0;
    }));
    // Half volume set through the accessibility tree must show in MPRIS as 0.5.
    ASSERT_TRUE(atspi(*zmp, {"set", "Volume", "0.5"}));
    EXPECT_TRUE(zmp->wait_until(
        [&] { return mpris_property("org.mpris.MediaPlayer2.Player", "Volume") == "(<0.5>,)\n"; }));
    ASSERT_TRUE(zmp->send(SIGTERM));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

/* Open… from the control bar: the desktop's file chooser (here GTK's own,
 * as no portal runs on the private bus), a file typed into it, added to
 * the playlist and played: the path that dropped files take too. */
TEST_F(Window, OpenAddsTheChosenFileAndPlaysIt)
{
#ifdef ZMP_SANITIZED
    /* GTK's chooser leaks the completions of its location field
     * (gtk_entry_completion_compute_prefix and its own, unnamed in
     * Debian's build, so no narrow suppression can name them). */
    GTEST_SKIP() << "GTK's file chooser leaks its completions under LeakSanitizer";
#endif
    // An empty playlist, so the file opened through the chooser is item 1.
    auto zmp = start_zmp({});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // Retried, because the button is not in the tree at once.
    ASSERT_TRUE(zmp->wait_until([&] { return atspi(*zmp, {"press", "Open"}).has_value(); }));
    std::string chooser;
    // Searches visible windows named exactly "Open" until the chooser shows.
    ASSERT_TRUE(zmp->wait_until([&] {
        auto found = command_output({find_program("xdotool"), "search", "--onlyvisible", "--name", "^Open$"},
                                    {{"DISPLAY", display_name_}});
        chooser = found.value_or("");
        return !chooser.empty();
    }));
    // xdotool prints one id per line; the first is used.
    chooser = chooser.substr(0, chooser.find('\n'));
    /* A "/" typed into the chooser opens its location field; the rest
     * waits until that field shows in the tree (keys sent earlier would
     * reach widgets not yet realised). */
    auto text_fields = [&] {
        // Counts lines starting with "text ", the text fields in the tree. A new one appears when
        // the location field opens.
        auto tree = atspi(*zmp, {"tree"});
        std::istringstream lines(tree.value_or(""));
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.starts_with("text ") ? 1 : 0;
        return count;
    };
    int before = text_fields();
    // The path is typed in two parts, "/" and then the rest, which only works for an absolute
    // path.
    ASSERT_EQ(files_->long_ogg.front(), '/');
    ASSERT_TRUE(command_output({find_program("xdotool"), "windowactivate", "--sync", chooser, "type", "/"},
                               {{"DISPLAY", display_name_}}));
    ASSERT_TRUE(zmp->wait_until([&] { return text_fields() > before; }));
    // No window is given: the keys go to the focused location field. The 20 ms delay paces the
    // typing.
    ASSERT_TRUE(command_output({find_program("xdotool"), "type", "--delay", "20", files_->long_ogg.substr(1)},
                               {{"DISPLAY", display_name_}}));
    // Presses the chooser's Open button, which the helper is asked for by its two names.
    ASSERT_TRUE(atspi(*zmp, {"press", "Open", "Open"}));
    EXPECT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    EXPECT_TRUE(zmp->wait_until([&] { return title(window) == std::string("long.ogg") + title_suffix; }))
        << title(window);
    close(window);
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

/* Files and links dropped on the window join the playlist, and the first
 * of them plays; a line that is neither a file name nor a URI is reported
 * and left out. */
TEST_F(Window, DroppedFilesJoinThePlaylistAndTheFirstPlays)
{
    // An empty playlist, so the dropped items start at 1.
    auto zmp = start_zmp({});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    // Waits until the empty playlist has run out, so the drop reaches an idle player.
    ASSERT_TRUE(zmp->wait_for_log("event playlist-end")) << zmp->errors();
    const std::string first = "file://" + files_->long_ogg;
    const std::string second = "file://" + own_->titled;
    // text/uri-list lines end with CRLF. The middle line is neither a file name nor a URI and must
    // be left out.
    ASSERT_TRUE(drop(window, first + "\r\nnot a file\r\n" + second + "\r\n")) << zmp->errors();
    EXPECT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    EXPECT_TRUE(zmp->wait_until([&] { return title(window) == std::string("long.ogg") + title_suffix; }))
        << title(window);
    // The second item joins the playlist and shows as a table cell.
    EXPECT_TRUE(zmp->wait_until([&] { return has_line(atspi(*zmp, {"tree"}), "table cell 'titled.ogg'"); }))
        << atspi(*zmp, {"tree"}).value_or("no tree");
    // The bad line is reported by its text on the error output.
    EXPECT_NE(zmp->errors().find("morvane: window: cannot open not a file: not a file name or URI\n"),
              std::string::npos)
        << zmp->errors();
    close(window);
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

/* The guarded calls that GTK makes in a run with the window: GDK installs
 * Xlib error handlers (at the display's opening and around each trapped
 * request) and drops DESKTOP_STARTUP_ID from the environment, and Mesa's
 * software renderer, loaded when GDK looks at GLX, asks strerror. The
 * reports are capped at five per function. */
TEST_F(Window, TheToolkitsGuardedCallsAreTheListedOnes)
{
    // A full run that plays one item, so the guarded calls made at start-up and shutdown all
    // occur.
    auto zmp = start_zmp({files_->long_ogg});
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    close(window);
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0);

    // Counts each report by its level and call. For example, "Error: call to
    // XSetErrorHandler(0x55d0...)" counts under "Error: call to XSetErrorHandler".
    std::map<std::string, int> reports;
    std::istringstream errors(zmp->errors());
    for (std::string line; std::getline(errors, line);)
        for (const char *level : {"Blocked: call to ", "Warning: call to ", "Error: call to "})
            if (line.starts_with(level)) {
                std::string call = line.substr(std::strlen(level));
                /* The handler's address changes from run to run. */
                if (call.starts_with("XSet"))
                    call = call.substr(0, call.find('('));
                ++reports[std::string(level) + call];
            }
    // The expected count of each listed report. A report that is missing is counted as 0 by
    // operator[] and so fails the check.
    const std::map<std::string, int> listed = {
        {"Error: call to XSetErrorHandler", 5},
        {"Error: call to XSetIOErrorHandler", 2},
        {"Blocked: call to unsetenv(\"DESKTOP_STARTUP_ID\")", 1},
    };
    for (const auto &[call, count] : listed) {
        SCOPED_TRACE(call);
        EXPECT_EQ(reports[call], count);
        // Each listed report is removed once checked, so that only unlisted ones remain.
        reports.erase(call);
    }
    /* Mesa's, where the software renderer is the one installed. */
    reports.erase("Blocked: call to strerror(2)");
    // Any report left over is one that is not listed.
    EXPECT_EQ(reports, (std::map<std::string, int>{})) << zmp->errors();
}

/* The whole window run, a video shown in it, under valgrind: no error and
 * no definite leak of the engine's. GLib's and GTK's suppressions, and
 * window.supp, cover their libraries' one-time allocations. */
TEST_F(Window, NoLeakUnderValgrind)
{
    // valgrind writes to this file instead of the error output, so the error output still carries
    // zmp's own lines.
    std::string report = folder_ + "/valgrind.txt";
    // An empty wrapper means valgrind cannot be used here; only definite leaks count as errors.
    std::vector<std::string> wrapper = valgrind_wrapper(
        {"--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--num-callers=40",
         "--suppressions=" GST_TEST_SOURCE_DIR "/window.supp", "--log-file=" + report});
    if (wrapper.empty())
        GTEST_SKIP() << "valgrind is not installed, or cannot run a sanitized build";
    // Each suppression file is added only when it exists on this system.
    for (const char *suppressions : {"/usr/share/glib-2.0/valgrind/glib.supp", "/usr/share/gtk-3.0/valgrind/gtk.supp"})
        if (access(suppressions, R_OK) == 0)
            wrapper.push_back(std::string("--suppressions=") + suppressions);
    /* No session bus: MPRIS is checked on its own (leak_test.cpp). */
    auto zmp = std::make_unique<run>(launch_options{
        .arguments = {"--aout=null", files_->mkv, files_->ogg},
        .environment = {{"DISPLAY", display_name_},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                        {"AT_SPI_BUS_ADDRESS", a11y_address_}},
        .wrapper = wrapper});
    ::Window window = wait_for_window(*zmp, 180s);
    // Up to 180 s, as the window is much slower to appear under valgrind.
    ASSERT_NE(window, 0u) << zmp->errors();
    // Waits until the second item plays, so both a video and a sound item have gone through the
    // engine.
    ASSERT_TRUE(zmp->wait_for_log(playing_line(2, files_->ogg), 180s)) << zmp->errors();
    close(window);
    // The exit is given up to 300 s, since leak checking runs after the process ends.
    outcome result = zmp->wait_for_exit(300s);
    std::ostringstream text;
    // The valgrind report is shown when the run fails.
    text << std::ifstream(report).rdbuf();
    ASSERT_TRUE(result.exited) << text.str();
    EXPECT_EQ(result.status, 0) << text.str();
    // The engine was released before exit, so its memory is not counted as still in use.
    EXPECT_EQ(zmp->log_lines().back(), "event released");
}

TEST_F(Window, AskedForWithoutADisplayTheDefaultInterfaceFails)
{
    struct row {
        const char *name;
        std::optional<std::string> display;
        std::string message;
    };
    // One row with neither display variable set, and one naming a display on which no server
    // listens.
    const std::vector<row> rows = {
        {"unset", std::nullopt, "morvane: window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n"},
        {"no server", ":4321", "morvane: window: cannot open the display :4321\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Asks for the window interface explicitly, so a missing display is an error and not a
        // quiet fall-back.
        run zmp({.arguments = {"--aout=null", "--default-intf=window", files_->ogg},
                 .environment = {{"DISPLAY", r.display}, {"WAYLAND_DISPLAY", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", address_}}});
        outcome result = zmp.wait_for_exit();
        ASSERT_TRUE(result.exited);
        // Status 1: the run fails instead of playing without the interface.
        EXPECT_EQ(result.status, 1);
        std::string errors = zmp.errors();
        EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
        // No later line mentions the window, so the failure is reported once.
        EXPECT_EQ(errors.find("window", errors.find(r.message) + r.message.size()), std::string::npos) << errors;
    }
}

TEST_F(Window, OnATerminalTheKeysWorkBesideTheWindow)
{
    // A pseudo-terminal on standard input makes the hotkeys interface start beside the window
    // interface.
    auto zmp = start_zmp({"--default-intf=window", files_->long_ogg}, input::pty);
    ::Window window = wait_for_window(*zmp);
    ASSERT_NE(window, 0u) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log("event intf-started \"hotkeys\"")) << zmp->errors();
    ASSERT_TRUE(zmp->wait_for_log(playing_line(1, files_->long_ogg))) << zmp->errors();
    // Space written to the terminal must pause playback, as it does when pressed in the window.
    ASSERT_TRUE(zmp->write_input(" "));
    EXPECT_TRUE(zmp->wait_for_log("event paused")) << zmp->errors();
    // q written to the terminal must end the run with status 0.
    ASSERT_TRUE(zmp->write_input("q"));
    outcome result = zmp->wait_for_exit();
    ASSERT_TRUE(result.exited) << zmp->errors();
    EXPECT_EQ(result.status, 0) << zmp->errors();
}

} // namespace
} // namespace gst_test
