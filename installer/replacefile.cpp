/*
 * Writes whole files by filling a hidden temporary file beside the target and renaming it into
 * place only after the contents and permissions are set. writeWholeFile holds the naming loop, the
 * choice of permissions, the rename and the cleanup. replaceFile hands raw bytes to it with
 * Replace. copyFile passes a filler that streams the source with sendfile and falls back to
 * buffered reads, under Refuse.
 */
#include "replacefile.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <sys/sendfile.h>

bool writeWholeFile(const QString& path, QFile::Permissions permissions, WhenExisting existing,
                    const std::function<bool(QFileDevice& file)>& fill)
{
    const QFileInfo target(path);
    QFile temp;
    // Names take the form .<name>.<random base-36 number>, with up to 8 tries. A name clash (open
    // fails but the file exists) moves on to a new random name, while any other open failure ends
    // the write at once.
    for (int attempt = 0; attempt < 8 && !temp.isOpen(); ++attempt) {
        temp.setFileName(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.')
                         + QString::number(QRandomGenerator::global()->generate(), 36));
        // NewOnly never opens a file that someone else has put there meanwhile.
        if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered) && !temp.exists())
            return false;
    }
    if (!temp.isOpen())
        return false;

    bool ok = true;
    // An empty permission set means none was given: the temporary file copies the target's
    // permissions if the target exists, and otherwise keeps what creation gave it.
    if (permissions != QFile::Permissions())
        ok = temp.setPermissions(permissions);
    else if (target.exists())
        ok = temp.setPermissions(target.permissions());
    ok = ok && fill(temp);
    temp.close();
    // Closing can report a write error of its own, so the result is checked after close rather
    // than relying on fill alone.
    ok = ok && temp.error() == QFileDevice::NoError;
    // QFile::rename refuses an existing destination; rename(2) replaces it in one step.
    if (ok && existing == WhenExisting::Replace)
        ok = std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
    else if (ok)
        ok = temp.rename(path);
    if (!ok)
        temp.remove();
    return ok;
}

bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions)
{
    return writeWholeFile(path, permissions, WhenExisting::Replace,
                          [&](QFileDevice& file) { return file.write(data, size) == size; });
}

bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    return replaceFile(path, bytes.constData(), bytes.size(), permissions);
}

bool copyFile(const QString& sourcePath, const QString& destPath)
{
    const QFileInfo dest(destPath);
    if (dest.exists() || dest.isSymLink())
        return false;
    QFile in(sourcePath);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    return writeWholeFile(destPath, in.permissions(), WhenExisting::Refuse, [&in](QFileDevice& out) {
        for (;;) {
            const ssize_t sent = ::sendfile(out.handle(), in.handle(), nullptr, 0x7ffff000);
            // With a null offset, sendfile advances the source's own file position, and a return
            // of 0 means the input has ended.
            if (sent == 0)
                return true;
            if (sent < 0) {
                // Nothing has been sent when sendfile does not support the pair at all.
                if (errno != EINVAL && errno != ENOSYS)
                    return false;
                break;
            }
        }
        // Reached only when sendfile refused the pair before sending anything. It copies in reads
        // of up to 1 MiB, and an empty read before atEnd counts as failure.
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(1 << 20);
            if (chunk.isEmpty() || out.write(chunk) != chunk.size())
                return false;
        }
        return true;
    });
}
