#include "archivetool.h"

#include "belowroot.h"
#include "platformutils.h"
#include "processrunner.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <limits>

namespace {

// A listing line is a name or a size; one this long without an end is no listing.
constexpr qint64 kMaxListingLine = 1024 * 1024;

// The bytes of the regular files below root, links not followed; stops counting past limit.
quint64 bytesBelow(const QString& root, quint64 limit)
{
    quint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext() && total <= limit) {
        it.next();
        total += quint64(qMax<qint64>(it.fileInfo().size(), 0));
    }
    return total;
}

// What a running process has handed to write(2) and its kin so far, the children it has waited
// for included, as the kernel counts it; -1 when the kernel does not say.
qint64 bytesWrittenBy(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:")) {
            bool ok = false;
            const qint64 written = line.mid(6).trimmed().toLongLong(&ok);
            return ok ? written : -1;
        }
    }
    return -1;
}

// Holds what a tool writes below a directory to a budget while it runs, without walking the tree
// at every look. Every byte the tool puts into a file it hands to write(2) first (neither tool
// writes through a mapping or leaves writing to a child it does not wait for), so while what the
// kernel counts it has written stays within the budget, so does its output. Only past that
// (a file written over and over, or a kernel that keeps no count) are the files counted, which is
// exact; a count then waits twenty times as long as the one before took, so that counting takes a
// twentieth of the time at most however large the tree grows. The count after the tool has ended
// decides.
class OutputWatch {
public:
    OutputWatch(QString dir, quint64 budget)
        : m_dir(std::move(dir))
        , m_budget(budget)
    {
    }

    bool withinBudget(qint64 pid)
    {
        const qint64 written = bytesWrittenBy(pid);
        if (written >= 0 && quint64(written) <= m_budget)
            return true;
        if (m_sinceCount.isValid() && m_sinceCount.nsecsElapsed() < kCountSpacing * m_countNs)
            return m_counted <= m_budget;
        QElapsedTimer clock;
        clock.start();
        m_counted = bytesBelow(m_dir, m_budget);
        m_countNs = clock.nsecsElapsed();
        m_sinceCount.start();
        return m_counted <= m_budget;
    }

private:
    static constexpr qint64 kCountSpacing = 20;

    QString m_dir;
    quint64 m_budget;
    // The bytes of the last count, and how long it took.
    quint64 m_counted = 0;
    qint64 m_countNs = 0;
    QElapsedTimer m_sinceCount;
};

// What a tool left in its fresh directory, judged whole before anything of it is used: at most
// budget bytes in regular files, links that stay inside, and nothing but files, directories and
// links, as an archive holds.
ArchiveTool::Outcome judgeUnpacked(const QString& root, quint64 budget, const QString& tool)
{
    BelowRoot below(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    quint64 bytes = 0;
    bool inside = below.isOpen();
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile() && !info.isSymLink()) {
            bytes += quint64(qMax<qint64>(info.size(), 0));
            if (bytes > budget) {
                qWarning() << "Archive tool output passed the budget:" << tool;
                return ArchiveTool::Outcome::PastBudget;
            }
        } else if (info.isSymLink()) {
            const QString relative = QDir(root).relativeFilePath(path);
            if (!below.staysBelow(QFile::encodeName(relative))) {
                qWarning() << "Refusing a symbolic link that leads outside the package:" << relative;
                inside = false;
            }
        } else if (!info.isDir()) {
            qWarning() << "Refusing a package entry that is no file, directory or link:"
                       << QDir(root).relativeFilePath(path);
            inside = false;
        }
    }
    return inside ? ArchiveTool::Outcome::Unpacked : ArchiveTool::Outcome::LeadsOutside;
}

// Adds a size read from a listing; a sum past 64 bits stays at the maximum.
void addSize(quint64* total, const QByteArray& digits)
{
    bool ok = false;
    const quint64 size = digits.toULongLong(&ok);
    if (!ok || size > std::numeric_limits<quint64>::max() - *total)
        *total = std::numeric_limits<quint64>::max();
    else
        *total += size;
}

// The package as the tool sees the descriptor it inherits.
QString descriptorPath(int fd)
{
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

// Removes everything in dir except the entry named keep.
bool clearDirectory(const QString& dir, const QString& keep)
{
    bool cleared = true;
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == keep)
            continue;
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                 : QFile::remove(entry.filePath());
        cleared = cleared && removed;
    }
    return cleared;
}

} // namespace

ArchiveTool::ArchiveTool(Program program, quint64 outputBudget, std::chrono::milliseconds timeLimit)
    : m_program(program)
    , m_name(program == Program::SevenZip ? QStringLiteral("7z") : QStringLiteral("unzip"))
    , m_outputBudget(outputBudget)
    , m_timeLimit(timeLimit)
{
}

ArchiveTool::Outcome ArchiveTool::unpack(int packageFd, const QString& destination) const
{
    const bool sevenZip = m_program == Program::SevenZip;
    const QString packagePath = descriptorPath(packageFd);
    quint64 listed = 0;
    if (const Outcome listing = listedSize(packageFd, &listed); listing != Outcome::Unpacked)
        return listing;
    if (listed > m_outputBudget) {
        qWarning() << "Package would unpack past the output budget:" << m_name << listed;
        return Outcome::PastBudget;
    }

    // Hidden, so that no listing of the package sees it; inside the destination, so that the
    // result can be renamed into place and goes with the destination whatever happens.
    QTemporaryDir staging(destination + QStringLiteral("/.unpack-XXXXXX"));
    if (!staging.isValid()) {
        qWarning() << "Failed to create temporary directory";
        return Outcome::NotPlaced;
    }
    const QString dir = staging.path();
    // An empty password: an encrypted entry fails instead of asking for one.
    const QStringList arguments = sevenZip
        ? QStringList{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-p"), QStringLiteral("-o") + dir,
                      packagePath}
        : QStringList{QStringLiteral("-o"), QStringLiteral("-P"), QString(), packagePath, QStringLiteral("-d"), dir};
    // The listing may not tell the truth: what is written counts.
    OutputWatch watch(dir, m_outputBudget);
    const auto withinBudget = [&](qint64 pid) {
        if (watch.withinBudget(pid))
            return true;
        qWarning() << "Archive tool output passed the budget:" << m_name;
        return false;
    };
    if (const Outcome ran = run(packageFd, arguments, nullptr, withinBudget); ran != Outcome::Unpacked)
        return ran;
    if (const Outcome judged = judgeUnpacked(dir, m_outputBudget, m_name); judged != Outcome::Unpacked)
        return judged;

    // The tool's result replaces whatever the destination held before.
    if (!clearDirectory(destination, QFileInfo(dir).fileName())) {
        qWarning() << "Failed to clear the unpacking directory:" << destination;
        return Outcome::NotPlaced;
    }
    const QDir from(dir);
    const QDir to(destination);
    for (const QString& name :
         from.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!QDir().rename(from.filePath(name), to.filePath(name))) {
            qWarning() << "Failed to move unpacked entry:" << from.filePath(name);
            return Outcome::NotPlaced;
        }
    }
    return Outcome::Unpacked;
}

ArchiveTool::Outcome ArchiveTool::listedSize(int packageFd, quint64* total) const
{
    const bool sevenZip = m_program == Program::SevenZip;
    const QString packagePath = descriptorPath(packageFd);
    // unzip sums the central directory in its summary line; 7z lists each entry's size after the
    // line of dashes that ends the archive's own properties. "-p" with nothing: no password asked.
    const QStringList arguments = sevenZip ? QStringList{QStringLiteral("l"), QStringLiteral("-slt"),
                                                         QStringLiteral("-p"), packagePath}
                                           : QStringList{QStringLiteral("-Z"), QStringLiteral("-t"), packagePath};
    static const QRegularExpression summary(QStringLiteral("^\\d+ files?, (\\d+) bytes uncompressed"));
    bool listed = false;
    bool inEntries = false;
    *total = 0;
    const auto onLine = [&](const QByteArray& rawLine) {
        const QByteArray line = rawLine.trimmed();
        if (sevenZip) {
            if (line.startsWith("----------"))
                inEntries = listed = true;
            else if (inEntries && line.startsWith("Size = "))
                addSize(total, line.mid(7));
            return;
        }
        const QRegularExpressionMatch match = summary.match(QString::fromLatin1(line));
        if (match.hasMatch()) {
            addSize(total, match.captured(1).toLatin1());
            listed = true;
        }
    };
    if (const Outcome ran = run(packageFd, arguments, onLine, nullptr); ran != Outcome::Unpacked)
        return ran;
    if (listed)
        return Outcome::Unpacked;
    qWarning() << "Archive tool listed no sizes:" << m_name;
    return Outcome::Failed;
}

// The tool gets a session of its own, so it has no terminal to ask for a password on and it ends
// with everything it started; standard input is closed.
ArchiveTool::Outcome ArchiveTool::run(int packageFd, const QStringList& arguments,
                                      const std::function<void(const QByteArray&)>& onLine,
                                      const std::function<bool(qint64 pid)>& withinBudget) const
{
    ProcessRunner tool(PlatformUtils::program(m_name), arguments, m_timeLimit);
    tool.passDescriptor(packageFd);
    if (onLine)
        tool.readLines(onLine, kMaxListingLine);
    else
        tool.discardOutput();
    if (withinBudget)
        tool.setWatch(withinBudget);
    switch (tool.run()) {
    case ProcessRunner::Outcome::Exited:
        return tool.exitCode() == 0 ? Outcome::Unpacked : Outcome::Failed;
    case ProcessRunner::Outcome::NotStarted:
        qWarning() << "Failed to start archive tool:" << m_name << tool.errorString();
        return Outcome::NotStarted;
    case ProcessRunner::Outcome::Crashed:
        qWarning() << "Archive tool crashed:" << m_name;
        return Outcome::Crashed;
    case ProcessRunner::Outcome::PastTimeLimit:
        qWarning() << "Stopping archive tool after its time limit:" << m_name << qint64(m_timeLimit.count());
        return Outcome::PastTimeLimit;
    case ProcessRunner::Outcome::Stopped:
        return Outcome::PastBudget;
    case ProcessRunner::Outcome::LineTooLong:
        qWarning() << "Archive tool wrote a listing line too long:" << m_name;
        return Outcome::Failed;
    }
    return Outcome::Failed;
}
