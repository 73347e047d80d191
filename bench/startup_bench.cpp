// Start-up benchmark: the time from starting the installer to its window being exposed on the X
// server, and its resident memory at that moment, against a minimal Qt Widgets dialog started the
// same way. Both run alternately for several rounds on a private Xvfb; the medians, the ratios and
// the peak memory are printed.
//
//   startup_bench [--rounds N] [INSTALLER MINIMAL_DIALOG]
#include <xcb/xcb.h>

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

struct Subject {
    std::string name;
    std::string program;
    std::vector<Sample> samples;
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

// One start of program: milliseconds to the exposure of its first top-level window, and its memory
// then. The private X server shows nothing else, so every window mapped on it is the subject's.
Sample measure(const std::string& program, const std::string& display)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    for (int attempt = 0; xcb_connection_has_error(connection) && attempt < 100; ++attempt) {
        xcb_disconnect(connection);
        usleep(50000);
        connection = xcb_connect(display.c_str(), nullptr);
    }
    if (xcb_connection_has_error(connection))
        die("cannot connect to " + display);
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
    const std::vector<std::string> env{"HOME=" + home,         "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + display,
                                       "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin",         "LANG=C.UTF-8"};

    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({program}, env);

    Sample sample;
    bool exposed = false;
    const Clock::time_point deadline = start + std::chrono::seconds(60);
    pollfd watch{xcb_get_file_descriptor(connection), POLLIN, 0};
    while (!exposed) {
        if (Clock::now() > deadline)
            die(program + " showed no window within 60 s");
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // Without a window manager the server exposes a top-level window the moment it maps
            // it; the map is reported to the root's substructure listeners, so no race with the
            // client's own requests can hide it (an exposure listener would have to be installed
            // between the client's create and map, which often arrive in one batch).
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !exposed) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (map->event == root && !map->override_redirect) {
                    sample.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    sample.cpuMilliseconds = cpuMilliseconds(pid);
                    sample.rssKiB = statusKiB(pid, "VmRSS");
                    sample.peakKiB = statusKiB(pid, "VmHWM");
                    exposed = true;
                }
            }
            free(event);
        }
        if (xcb_connection_has_error(connection))
            die("the X connection broke");
        int status = 0;
        if (!exposed && waitpid(pid, &status, WNOHANG) == pid)
            die(program + " ended before showing a window");
        if (!exposed)
            poll(&watch, 1, 50);
    }
    endProcess(pid);
    xcb_disconnect(connection);
    removeTree(scratch);
    return sample;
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
    int rounds = 10;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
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
        die("usage: startup_bench [--rounds N] INSTALLER MINIMAL_DIALOG");

    std::vector<Subject> subjects{{"minimal dialog", programs[1], {}}, {"installer", programs[0], {}}};
    std::string display;
    const pid_t xvfb = startXvfb(display);
    g_xvfb = xvfb;

    // One unmeasured start each, so that both find their libraries in the page cache.
    for (Subject& subject : subjects)
        measure(subject.program, display);
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so that neither always follows the other's exit.
        for (int k = 0; k < 2; ++k) {
            Subject& subject = subjects[(round + k) % 2];
            subject.samples.push_back(measure(subject.program, display));
        }
    }
    endProcess(xvfb);
    g_xvfb = 0;

    std::printf("Start-up to the exposed window, %d rounds on Xvfb (medians; min .. max)\n", rounds);
    for (const Subject& s : subjects) {
        const auto byTime = [](const Sample& x) { return x.milliseconds; };
        const auto [low, high] = std::minmax_element(
            s.samples.begin(), s.samples.end(),
            [](const Sample& a, const Sample& b) { return a.milliseconds < b.milliseconds; });
        std::printf("  %-15s %8.1f ms (%.1f .. %.1f)   on CPU %6.1f ms   resident %6.1f MB   peak %6.1f MB\n",
                    s.name.c_str(), median(s.samples, byTime), low->milliseconds, high->milliseconds,
                    median(s.samples, [](const Sample& x) { return x.cpuMilliseconds; }),
                    median(s.samples, [](const Sample& x) { return x.rssKiB; }) / 1024.0,
                    median(s.samples, [](const Sample& x) { return x.peakKiB; }) / 1024.0);
    }
    const auto timeOf = [](const Sample& x) { return x.milliseconds; };
    const auto rssOf = [](const Sample& x) { return x.rssKiB; };
    const double timeRatio = median(subjects[1].samples, timeOf) / median(subjects[0].samples, timeOf);
    const double rssBase = median(subjects[0].samples, rssOf) / 1024.0;
    const double rssInstaller = median(subjects[1].samples, rssOf) / 1024.0;
    const auto cpuOf = [](const Sample& x) { return x.cpuMilliseconds; };
    std::printf("  time ratio installer / minimal: %.2f (target at most 1.30); on CPU: %.2f\n", timeRatio,
                median(subjects[1].samples, cpuOf) / median(subjects[0].samples, cpuOf));
    std::printf("  resident memory: %+.1f MB over the minimal dialog, ratio %.2f (target at most +15 MB)\n",
                rssInstaller - rssBase, rssInstaller / rssBase);
    return 0;
}
