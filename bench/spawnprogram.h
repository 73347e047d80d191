#pragma once

// Starting a program directly, without a shell or Qt's process machinery, for the benches that
// time fresh processes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

// Starts path with the arguments; with stdoutFd set, its standard output goes there. The child's
// pid, or -1 when it could not be started.
inline pid_t spawnProgram(const QString& path, const QStringList& arguments, int stdoutFd = -1)
{
    std::vector<QByteArray> args{QFile::encodeName(path)};
    for (const QString& argument : arguments)
        args.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned ? pid : -1;
}
