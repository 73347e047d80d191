#pragma once

// Whether a test can have a namespace of its own through unshare(1): it runs the unshare command
// that the test would run on a small probe first. Tests skip with the answer where unshare is
// missing or not permitted (a container without CAP_SYS_ADMIN), rather than fail there.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace unshareprobe {

// Runs command (unshare, its options and the probe program, found on PATH like the test's own
// run) to its end: empty when it succeeded, otherwise why not, with the command and its output.
inline std::string whyNot(const std::vector<std::string>& command)
{
    std::string line;
    for (const auto& word : command)
        line += (line.empty() ? "" : " ") + word;
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "no pipe for " + line;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return "cannot run " + command.front() + " (" + std::strerror(spawned) + ")";
    }
    std::string output;
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
        output.append(buffer, static_cast<size_t>(n > 0 ? n : 0));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::string();
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return line + " failed: " + (output.empty() ? std::string("no output") : output);
}

} // namespace unshareprobe
