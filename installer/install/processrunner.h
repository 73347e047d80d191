#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// Runs one external program to its end on the calling thread, blocking, in a session and process
// group of its own with no standard input, so that it can never stop to ask at a terminal, and
// ends it together with everything it started once its time is up or the caller wants it stopped.
// Standard error is always passed through; standard output is passed through, discarded or read
// line by line.
class ProcessRunner {
public:
    enum class Outcome {
        Exited,        // it ended by itself with an exit code (exitCode())
        NotStarted,    // it could not be started (errorString())
        Crashed,       // it did not exit by itself
        PastTimeLimit, // it was ended when its time was up
        Stopped,       // it was ended because the watch said so
        LineTooLong,   // it was ended because it wrote an output line longer than allowed
    };

    ProcessRunner(QString program, QStringList arguments, std::chrono::milliseconds timeLimit);

    void discardOutput();
    // Each line of standard output, its line feed included, and what follows the last one;
    // a line that grows past maxLineLength ends the program.
    void readLines(std::function<void(const QByteArray&)> onLine, qint64 maxLineLength);
    // Asked a few times a second, with the program's process id, while it runs; false ends it.
    void setWatch(std::function<bool(qint64 pid)> keepGoing);
    // fd stays open in the program under its own number, for it to open as /proc/self/fd/N; no
    // other descriptor of this process reaches it.
    void passDescriptor(int fd);

    Outcome run();
    int exitCode() const { return m_exitCode; }
    QString errorString() const { return m_errorString; }

private:
    QString m_program;
    QStringList m_arguments;
    std::chrono::milliseconds m_timeLimit;
    bool m_discardOutput = false;
    std::function<void(const QByteArray&)> m_onLine;
    qint64 m_maxLineLength = 0;
    std::function<bool(qint64 pid)> m_keepGoing;
    int m_passedFd = -1;
    int m_exitCode = -1;
    QString m_errorString;
};
