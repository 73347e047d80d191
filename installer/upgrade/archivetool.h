#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <functional>

// One unpacking of a package by a system archive tool, "unzip" or "7z", run as a blocking child
// process on the caller's thread. The tool is held to an output budget (by its listing first,
// then by watching what it writes) and to a time limit, and can never stop to ask for a password.
// It unpacks into a fresh directory of its own, whose result replaces what the destination held
// only when nothing in it leads outside.
class ArchiveTool {
public:
    enum class Program { Unzip, SevenZip };

    enum class Outcome {
        Unpacked,        // the destination holds what the tool unpacked
        NotStarted,      // the tool could not be started
        Failed,          // it exited with a code other than 0, or listed no sizes
        Crashed,         // it did not exit by itself
        PastBudget,      // its listing or what it wrote went past the budget
        PastTimeLimit,   // it was stopped when its time was up
        LeadsOutside,    // it left a link out of the package, or an entry that is no file, directory or link
        NotPlaced,       // its result could not be put into the destination
    };

    ArchiveTool(Program program, quint64 outputBudget, std::chrono::milliseconds timeLimit);

    // Lists the package open as packageFd and, when the listing fits the budget, unpacks it. The
    // tool reads that open file (as /proc/self/fd/N), never a name that may lead elsewhere by now.
    // Every outcome but Unpacked and NotPlaced leaves the destination as it was.
    Outcome unpack(int packageFd, const QString& destination) const;

private:
    // The total size the tool's listing gives for the package's entries.
    Outcome listedSize(int packageFd, quint64* total) const;
    // Each line of standard output goes to onLine (null: the output is discarded); withinBudget
    // is asked, with the tool's process id, while the tool runs, and false stops it. Unpacked when the tool ran to its end and
    // exited with 0.
    Outcome run(int packageFd, const QStringList& arguments, const std::function<void(const QByteArray&)>& onLine,
                const std::function<bool(qint64 pid)>& withinBudget) const;

    Program m_program;
    QString m_name;
    quint64 m_outputBudget;
    std::chrono::milliseconds m_timeLimit;
};
