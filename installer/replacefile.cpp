#include "replacefile.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdio>

bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions)
{
    const QFileInfo target(path);
    QFile temp;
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
    if (permissions != QFile::Permissions())
        ok = temp.setPermissions(permissions);
    else if (target.exists())
        ok = temp.setPermissions(target.permissions());
    ok = ok && temp.write(data, size) == size;
    temp.close();
    ok = ok && temp.error() == QFileDevice::NoError;
    // QFile::rename refuses an existing destination; rename(2) replaces it in one step.
    ok = ok && std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        temp.remove();
    return ok;
}

bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    return replaceFile(path, bytes.constData(), bytes.size(), permissions);
}
