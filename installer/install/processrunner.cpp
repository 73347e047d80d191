/*
 * Runs a configured program to its end through QProcess: the setters only record the output mode,
 * line callback, watch and descriptor, and run() applies them to a new QProcess on each call.
 * run() blocks in a loop. It waits in slices of at most kPollMs when lines are read or a watch is
 * set, and otherwise for the whole remaining time. After each wait it checks line length, exit,
 * deadline and watch, in that order. Every early end goes through stop(), which kills the process
 * group and collects the child, so exitCode() stays -1 for every outcome but Exited.
 */
#include "processrunner.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// How often the output, the watch and the clock are looked at while the program runs.
constexpr qint64 kPollMs = 100;

// Ends the program with everything it started: its process group is its session's.
void stop(QProcess& process)
{
    const qint64 pid = process.processId();
    // processId() is 0 when no process runs, and kill(0, ...) would signal this process's own
    // group, so the group is signalled only for a real id.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    // The group kill already ends the child; these two lines make sure it is gone and waited for
    // before run() returns.
    process.kill();
    process.waitForFinished(-1);
}

} // namespace

ProcessRunner::ProcessRunner(QString program, QStringList arguments, std::chrono::milliseconds timeLimit)
    : m_program(std::move(program))
    , m_arguments(std::move(arguments))
    , m_timeLimit(timeLimit)
{
}

void ProcessRunner::discardOutput()
{
    m_discardOutput = true;
}

void ProcessRunner::readLines(std::function<void(const QByteArray&)> onLine, qint64 maxLineLength)
{
    m_onLine = std::move(onLine);
    m_maxLineLength = maxLineLength;
}

void ProcessRunner::setWatch(std::function<bool(qint64 pid)> keepGoing)
{
    m_keepGoing = std::move(keepGoing);
}

void ProcessRunner::passDescriptor(int fd)
{
    m_passedFd = fd;
}

ProcessRunner::Outcome ProcessRunner::run()
{
    // Reset so that a later run() on the same runner reports nothing left over from an earlier
    // one.
    m_exitCode = -1;
    m_errorString.clear();
    QProcess process;
    // Close-on-exec is cleared in the child alone: a program another thread starts meanwhile
    // never inherits the descriptor.
    const int passed = m_passedFd;
    process.setChildProcessModifier([passed] {
        ::setsid();
        if (passed >= 0)
            ::fcntl(passed, F_SETFD, 0);
    });
    process.setStandardInputFile(QProcess::nullDevice());
    // When lines are read or output is discarded, only standard error is forwarded; standard
    // output goes to the pipe or to the null device.
    if (m_onLine || m_discardOutput)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    // When both readLines and discardOutput were called, the callback wins and standard output is
    // still read.
    if (m_discardOutput && !m_onLine)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.start(m_program, m_arguments);
    if (!process.waitForStarted(-1)) {
        m_errorString = process.errorString();
        return Outcome::NotStarted;
    }

    const QDeadlineTimer deadline(m_timeLimit);
    const bool poll = m_onLine || m_keepGoing;
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = std::max<qint64>(deadline.remainingTime(), 0);
        // With nothing to look at between waits, one wait covers the whole remaining time: 5000 ms
        // left gives a 100 ms slice when polling, 5000 ms otherwise.
        const int slice = int(poll ? std::min(left, kPollMs) : left);
        if (m_onLine) {
            process.waitForReadyRead(slice);
            while (process.canReadLine())
                m_onLine(process.readLine());
            // What remains after the whole lines is an unfinished line, so a program writing
            // without line feeds is ended once that tail passes maxLineLength.
            if (process.bytesAvailable() > m_maxLineLength) {
                stop(process);
                return Outcome::LineTooLong;
            }
        } else {
            process.waitForFinished(slice);
        }
        // Checked before the deadline, so a program that ended during the last slice counts as
        // exited, not as past its limit.
        if (process.state() == QProcess::NotRunning)
            break;
        if (deadline.hasExpired()) {
            stop(process);
            return Outcome::PastTimeLimit;
        }
        if (m_keepGoing && !m_keepGoing(process.processId())) {
            stop(process);
            return Outcome::Stopped;
        }
    }
    // After the exit, the remaining whole lines are handed on, then any last piece without a line
    // feed.
    if (m_onLine) {
        while (process.canReadLine())
            m_onLine(process.readLine());
        if (process.bytesAvailable() > 0)
            m_onLine(process.readAll());
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return Outcome::Crashed;
    m_exitCode = process.exitCode();
    return Outcome::Exited;
}
