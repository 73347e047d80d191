// Start-up benchmark: the time from starting the installer until its window first shows the
// picture it keeps (where the user's wait ends), and its resident memory at that moment, against a
// minimal Qt Widgets dialog started the same way at the size the installer's window settles at:
// on X every pixel of a window is sent to the server and read back here, so a smaller baseline
// window would be quicker for that alone. The window's pixels are read after every drawing into
// it; the clock stops at the first reading that equals the settled picture, so a frame drawn black
// or at a size the window leaves again does not count. Both run alternately for several rounds on
// a private Xvfb after one unmeasured start each; the medians with their spread, the ratios, the
// time to the map, the frames shown before the final one and the resizes seen on screen are
// printed.
//
//   startup_bench [--rounds N] [--baseline-size WIDTHxHEIGHT] [--chinese] [INSTALLER MINIMAL_DIALOG]
//
// --chinese gives every start a settings file that picks the installer's Chinese interface, and the
// minimal dialog Chinese texts.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double milliseconds = 0;
    double cpuMilliseconds = 0; // on-CPU time of all the subject's threads until then
    long rssKiB = 0;
    long peakKiB = 0;
};

pid_t g_xvfb = 0;

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "startup_bench: %s\n", message.c_str());
    if (g_xvfb > 0)
        kill(g_xvfb, SIGTERM);
    std::exit(2);
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        die("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// Time on a CPU of every thread of pid so far, from the scheduler's nanosecond counters; unlike
// the wall time it hardly depends on what else the machine runs.
double cpuMilliseconds(pid_t pid)
{
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* dir = opendir(taskDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream schedstat(taskDir + "/" + entry->d_name + "/schedstat");
            double nanoseconds = 0;
            if (schedstat >> nanoseconds)
                total += nanoseconds / 1e6;
        }
        closedir(dir);
    }
    return total;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void removeTree(const std::string& path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void endProcess(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Starts Xvfb on a free display; returns its pid and sets the display name.
pid_t startXvfb(std::string& display)
{
    int fds[2];
    if (pipe(fds) != 0)
        die("pipe failed");
    const std::string fd = std::to_string(fds[1]);
    std::vector<char*> args;
    const std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten",
                                        "tcp"};
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0)
        die(std::string("cannot start Xvfb: ") + std::strerror(rc));
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        die("Xvfb gave no display number");
    display = ":" + number;
    return pid;
}

// The X DAMAGE extension tells when a client draws into a window. Its three requests and its one
// event are spelled out here; the xcb binding of the extension is not a dependency of the project.
constexpr uint8_t kDamageQueryVersion = 0;
constexpr uint8_t kDamageCreate = 1;
constexpr uint8_t kDamageReportRawRectangles = 0;
xcb_extension_t g_damageExtension = {"DAMAGE", 0};

struct DamageQueryVersionRequest {
    uint8_t majorOpcode;
    uint8_t minorOpcode;
    uint16_t length;
    uint32_t majorVersion;
    uint32_t minorVersion;
};

struct DamageCreateRequest {
    uint8_t majorOpcode;
    uint8_t minorOpcode;
    uint16_t length;
    uint32_t damage;
    uint32_t drawable;
    uint8_t level;
    uint8_t pad[3];
};

// The first event code of the extension; the server accepts no other request before the version.
uint8_t initDamage(xcb_connection_t* connection)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &g_damageExtension);
    if (!extension || !extension->present)
        die("the X server has no DAMAGE extension");
    DamageQueryVersionRequest request{0, 0, 0, 1, 1};
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const xcb_protocol_request_t info{1, &g_damageExtension, kDamageQueryVersion, 0};
    const unsigned sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &info);
    xcb_generic_error_t* error = nullptr;
    void* reply = xcb_wait_for_reply(connection, sequence, &error);
    if (!reply)
        die("DAMAGE refused its version query");
    free(reply);
    return extension->first_event;
}

void watchDamage(xcb_connection_t* connection, xcb_window_t window)
{
    DamageCreateRequest request{0, 0, 0, xcb_generate_id(connection), window, kDamageReportRawRectangles, {0, 0, 0}};
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const xcb_protocol_request_t info{1, &g_damageExtension, kDamageCreate, 1};
    xcb_send_request(connection, 0, parts + 2, &info);
    xcb_flush(connection);
}

Sample sampleOf(pid_t pid, Clock::time_point start)
{
    Sample sample;
    sample.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sample.cpuMilliseconds = cpuMilliseconds(pid);
    sample.rssKiB = statusKiB(pid, "VmRSS");
    sample.peakKiB = statusKiB(pid, "VmHWM");
    return sample;
}

struct Start {
    Sample mapped;     // the window is mapped (shown, not yet drawn)
    Sample finalPaint; // the first reading of its pixels that equals the picture it keeps
    int width = 0;
    int height = 0;
    int sizeChangesAfterMap = 0; // resizes a user sees
    int framesBeforeFinal = 0;   // other pictures a user sees first
    int blackFrames = 0;         // of those, the ones without a single lit pixel
};

// A reading of the window's pixels after a drawing into it.
struct Frame {
    Sample sample;
    int width = 0;
    int height = 0;
    uint64_t digest = 0;
    bool black = false;
};

uint64_t fnv1a(const uint8_t* data, size_t size)
{
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The window's pixels as the server holds them (for a window of its own depth, its own pixmap);
// false when the window has no such size any more.
bool readFrame(xcb_connection_t* connection, xcb_window_t window, int width, int height, Frame& frame)
{
    xcb_get_image_cookie_t cookie =
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
    if (!reply)
        return false;
    const uint8_t* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    frame.width = width;
    frame.height = height;
    frame.digest = fnv1a(data, size_t(length));
    // 32 bits a pixel: the colour in the low three bytes, alpha or padding in the fourth.
    frame.black = true;
    for (int i = 0; i + 3 < length && frame.black; i += 4)
        frame.black = (data[i] | data[i + 1] | data[i + 2]) == 0;
    free(reply);
    return true;
}

struct Subject {
    std::string name;
    std::vector<std::string> command;
    std::vector<Start> samples;
};

// A window that has kept its size and its pixels this long after its map is taken as settled; it
// covers the re-checks that a program runs after its show.
constexpr auto kSettled = std::chrono::milliseconds(900);

// One start of program, watched on the private X server, which shows nothing else: every
// top-level window on it is the subject's.
// chinese: the start finds a settings file that picks the installer's Chinese interface.
Start measure(const std::vector<std::string>& command, const std::string& display, bool chinese)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    for (int attempt = 0; xcb_connection_has_error(connection) && attempt < 100; ++attempt) {
        xcb_disconnect(connection);
        usleep(50000);
        connection = xcb_connect(display.c_str(), nullptr);
    }
    if (xcb_connection_has_error(connection))
        die("cannot connect to " + display);
    const uint8_t damageNotify = initDamage(connection);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &rootMask);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // round trip

    char homeTemplate[] = "/tmp/startup-bench.XXXXXX";
    if (mkdtemp(homeTemplate) == nullptr)
        die("mkdtemp failed");
    const std::string scratch = homeTemplate;
    const std::string home = scratch + "/home";
    const std::string runtime = scratch + "/runtime";
    mkdir(home.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    if (chinese) {
        const std::string config = home + "/.config";
        mkdir(config.c_str(), 0700);
        std::ofstream(config + "/Brackmoor.ini") << "[General]\nSLanguage = 1\n";
    }
    const std::vector<std::string> env{"HOME=" + home,         "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + display,
                                       "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin",         "LANG=C.UTF-8"};

    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn(command, env);
    const std::string& program = command.front();

    // The substructure listener on the root hears of every top-level window's creation, size
    // and map, in the order the server made them, and DAMAGE of every drawing into it.
    struct Window {
        xcb_window_t id;
        int width;
        int height;
    };
    std::vector<Window> windows;
    xcb_window_t shown = XCB_WINDOW_NONE;
    int shownWidth = 0;
    int shownHeight = 0;
    Start result;
    std::vector<Frame> frames;
    Clock::time_point settleFrom;
    const Clock::time_point deadline = start + std::chrono::seconds(60);
    pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now > deadline)
            die(program + " showed no settled window within 60 s");
        if (shown != XCB_WINDOW_NONE && !frames.empty() && now - settleFrom >= kSettled)
            break;
        bool drawn = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto* create = reinterpret_cast<xcb_create_notify_event_t*>(event);
                if (create->parent == root && !create->override_redirect) {
                    windows.push_back({create->window, create->width, create->height});
                    watchDamage(connection, create->window);
                }
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                for (Window& w : windows) {
                    if (w.id == configure->window && (w.width != configure->width || w.height != configure->height)) {
                        w.width = configure->width;
                        w.height = configure->height;
                        if (w.id == shown) {
                            ++result.sizeChangesAfterMap;
                            shownWidth = w.width;
                            shownHeight = w.height;
                            settleFrom = Clock::now();
                        }
                    }
                }
            } else if (type == XCB_MAP_NOTIFY && shown == XCB_WINDOW_NONE) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (map->event == root && !map->override_redirect) {
                    result.mapped = sampleOf(pid, start);
                    shown = map->window;
                    for (const Window& w : windows) {
                        if (w.id == shown) {
                            shownWidth = w.width;
                            shownHeight = w.height;
                        }
                    }
                    settleFrom = Clock::now();
                }
            } else if (type == damageNotify && shown != XCB_WINDOW_NONE) {
                // The drawable follows the response type, level and sequence number.
                uint32_t drawable = 0;
                std::memcpy(&drawable, reinterpret_cast<const char*>(event) + 4, sizeof drawable);
                drawn = drawn || drawable == shown;
            }
            free(event);
        }
        // One reading for all the drawings that arrived together; it is timed when the pixels
        // are in hand, so the clock never stops before the picture existed.
        Frame frame;
        if (drawn && readFrame(connection, shown, shownWidth, shownHeight, frame)) {
            frame.sample = sampleOf(pid, start);
            if (frames.empty() || frames.back().digest != frame.digest || frames.back().width != frame.width
                || frames.back().height != frame.height) {
                frames.push_back(frame);
                settleFrom = Clock::now();
            }
        }
        if (xcb_connection_has_error(connection))
            die("the X connection broke");
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            die(program + " ended before its window settled");
        poll(&watch, 1, 20);
    }
    result.width = shownWidth;
    result.height = shownHeight;
    // The settled picture, read once more after the quiet time, decides which frame was final.
    Frame last;
    bool read = readFrame(connection, shown, shownWidth, shownHeight, last);
    for (int attempt = 0; !read && attempt < 20; ++attempt) {
        usleep(50000);
        read = readFrame(connection, shown, shownWidth, shownHeight, last);
    }
    if (!read) {
        std::string where = "?";
        if (xcb_get_geometry_reply_t* g =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, shown), nullptr)) {
            where = std::to_string(g->width) + " x " + std::to_string(g->height) + " at " + std::to_string(g->x) + ", "
                + std::to_string(g->y);
            free(g);
        }
        die(program + "'s window (" + where + ") could not be read at " + std::to_string(shownWidth) + " x "
            + std::to_string(shownHeight));
    }
    bool found = false;
    for (const Frame& f : frames) {
        if (f.digest == last.digest && f.width == last.width && f.height == last.height) {
            result.finalPaint = f.sample;
            found = true;
            break;
        }
        ++result.framesBeforeFinal;
        result.blackFrames += f.black ? 1 : 0;
    }
    if (!found)
        die(program + "'s settled picture was never seen drawn");
    endProcess(pid);
    xcb_disconnect(connection);
    removeTree(scratch);
    return result;
}

template <class T, class F>
double median(const std::vector<T>& values, F field)
{
    std::vector<double> v;
    for (const T& value : values)
        v.push_back(double(field(value)));
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    // A single start varies by a tenth on a shared machine: ten-round stretches of one long run
    // gave ratios up to 0.15 apart, twenty-round stretches up to 0.08.
    int rounds = 30;
    bool chinese = false;
    int baselineWidth = 0;
    int baselineHeight = 0;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--baseline-size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &baselineWidth, &baselineHeight) != 2)
                die("--baseline-size takes WIDTHxHEIGHT");
        } else if (arg == "--chinese")
            chinese = true;
        else if (arg.compare(0, 1, "-") == 0)
            std::fprintf(stderr, "startup_bench: ignoring %s\n", arg.c_str()); // meant for another benchmark
        else
            programs.push_back(arg);
    }
#if defined(BRACKMOOR_BENCH_INSTALLER) && defined(BRACKMOOR_BENCH_MINIMAL_DIALOG)
    if (programs.empty())
        programs = {BRACKMOOR_BENCH_INSTALLER, BRACKMOOR_BENCH_MINIMAL_DIALOG};
#endif
    if (programs.size() != 2)
        die("usage: startup_bench [--rounds N] [--baseline-size WIDTHxHEIGHT] [--chinese] INSTALLER MINIMAL_DIALOG");

    std::string display;
    const pid_t xvfb = startXvfb(display);
    g_xvfb = xvfb;

    // One unmeasured start each, so that both find their libraries in the page cache; the
    // installer's tells the size its window settles at, which the baseline dialog takes.
    const Start installerWarmUp = measure({programs[0]}, display, chinese);
    if (baselineWidth <= 0 || baselineHeight <= 0) {
        baselineWidth = installerWarmUp.width;
        baselineHeight = installerWarmUp.height;
    }
    std::vector<Subject> subjects{
        {"minimal dialog",
         {programs[1], std::to_string(baselineWidth), std::to_string(baselineHeight), chinese ? "zh" : "en"},
         {}},
        {"installer", {programs[0]}, {}}};
    measure(subjects[0].command, display, chinese);
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so that neither always follows the other's exit.
        for (int k = 0; k < 2; ++k) {
            Subject& subject = subjects[(round + k) % 2];
            subject.samples.push_back(measure(subject.command, display, chinese));
        }
    }
    endProcess(xvfb);
    g_xvfb = 0;

    std::printf("Start-up to the first frame that is the window's final picture, %d rounds on Xvfb, %s interface "
                "(medians; min .. max)\n",
                rounds, chinese ? "Chinese" : "English");
    const auto paintOf = [](const Start& x) { return x.finalPaint.milliseconds; };
    const auto mapOf = [](const Start& x) { return x.mapped.milliseconds; };
    const auto cpuOf = [](const Start& x) { return x.finalPaint.cpuMilliseconds; };
    const auto rssOf = [](const Start& x) { return x.finalPaint.rssKiB; };
    const auto peakOf = [](const Start& x) { return x.finalPaint.peakKiB; };
    for (const Subject& s : subjects) {
        const auto [low, high] = std::minmax_element(
            s.samples.begin(), s.samples.end(),
            [](const Start& a, const Start& b) { return a.finalPaint.milliseconds < b.finalPaint.milliseconds; });
        int resizedStarts = 0;
        int earlyFrameStarts = 0;
        int blackFrameStarts = 0;
        for (const Start& x : s.samples) {
            resizedStarts += x.sizeChangesAfterMap > 0 ? 1 : 0;
            earlyFrameStarts += x.framesBeforeFinal > 0 ? 1 : 0;
            blackFrameStarts += x.blackFrames > 0 ? 1 : 0;
        }
        const Start& last = s.samples.back();
        std::printf("  %-15s %8.1f ms (%.1f .. %.1f)   mapped at %6.1f ms   on CPU %6.1f ms   resident %6.1f MB   "
                    "peak %6.1f MB   %d x %d\n",
                    s.name.c_str(), median(s.samples, paintOf), low->finalPaint.milliseconds,
                    high->finalPaint.milliseconds, median(s.samples, mapOf), median(s.samples, cpuOf),
                    median(s.samples, rssOf) / 1024.0, median(s.samples, peakOf) / 1024.0, last.width, last.height);
        std::printf("  %-15s starts with another picture before the final one: %d (black: %d); resized after the "
                    "map: %d\n",
                    "", earlyFrameStarts, blackFrameStarts, resizedStarts);
    }
    const Subject& base = subjects[0];
    const Subject& installer = subjects[1];
    std::printf("  time ratio installer / minimal: %.2f (target at most 1.30); to the map: %.2f; on CPU: %.2f\n",
                median(installer.samples, paintOf) / median(base.samples, paintOf),
                median(installer.samples, mapOf) / median(base.samples, mapOf),
                median(installer.samples, cpuOf) / median(base.samples, cpuOf));
    const double rssBase = median(base.samples, rssOf) / 1024.0;
    const double rssInstaller = median(installer.samples, rssOf) / 1024.0;
    std::printf("  resident memory: %+.1f MB over the minimal dialog, ratio %.2f (target at most +15 MB)\n",
                rssInstaller - rssBase, rssInstaller / rssBase);
    return 0;
}
