#pragma once

// The probe program (ipc_peer_probe.cpp) as a child process, started directly or through a
// wrapper such as setpriv or unshare; its standard output and error are read together.

#include "unshare_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ipctest {

class ProbeProcess {
public:
    // wrapper: the program and arguments that run the probe; the probe's own arguments follow.
    ProbeProcess(const std::vector<std::string>& wrapper, const std::vector<std::string>& args)
    {
        std::vector<std::string> all = wrapper;
        all.push_back(IPC_PEER_PROBE);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        spawned = pid > 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        outFd = out[0];
        inFd = in[1];
    }
    ~ProbeProcess()
    {
        closeInput();
        if (pid > 0 && exitCode(3000) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0)
            close(outFd);
    }
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    // Whether the program could be started at all (it may have ended since).
    bool started() const { return spawned; }

    // Reads output until it holds needle or timeoutMs have passed.
    bool waitFor(const std::string& needle, int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return output.find(needle) != std::string::npos;
        }
        return true;
    }

    // Ends a serving probe: it stops once its input closes.
    void closeInput()
    {
        if (inFd >= 0)
            close(inFd);
        inFd = -1;
    }

    // The exit code once the probe has ended within timeoutMs (its output read to the end), or -1.
    int exitCode(int timeoutMs = 8000)
    {
        if (pid <= 0)
            return finished;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                finished = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                while (readSome(0)) {
                }
                return finished;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            readSome(10);
        }
    }

    const std::string& text() const { return output; }

private:
    bool readSome(int timeoutMs)
    {
        if (outFd < 0)
            return false;
        pollfd waitFor{outFd, POLLIN, 0};
        if (poll(&waitFor, 1, timeoutMs) != 1)
            return false;
        char buffer[4096];
        const ssize_t n = read(outFd, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid = -1;
    bool spawned = false;
    int outFd = -1;
    int inFd = -1;
    int finished = -1;
    std::string output;
};

inline const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
inline const std::vector<std::string> inNewPidNamespace = {"unshare", "--pid", "--fork", "--kill-child"};

// Why inNewPidNamespace cannot run a program here, or empty when it can.
inline std::string whyNoNewPidNamespace()
{
    std::vector<std::string> probe = inNewPidNamespace;
    probe.push_back("true");
    return unshareprobe::whyNot(probe);
}

} // namespace ipctest
