#include "productversion.h"

#include "platformutils.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

namespace {

// A part that is missing, not a number or beyond 32 bits counts as 0.
int versionPart(const QStringList& parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

QStringList versionParts(const QString& version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    QString& first = parts.first();
    if (first.startsWith(QLatin1Char('v')) || first.startsWith(QLatin1Char('V')))
        first.remove(0, 1);
    return parts;
}

} // namespace

int ProductVersion::compare(const QString& a, const QString& b)
{
    const QStringList partsA = versionParts(a);
    const QStringList partsB = versionParts(b);
    const int count = qMax(partsA.size(), partsB.size());
    for (int i = 0; i < count; ++i) {
        const int numberA = versionPart(partsA, i);
        const int numberB = versionPart(partsB, i);
        if (numberA != numberB)
            return numberA < numberB ? -1 : 1;
    }
    return 0;
}

QString ProductVersion::installed()
{
    const QString home = PlatformUtils::homeDirectory();
    QByteArray contents;
    if (home.isEmpty() || !PlatformUtils::readRegularFile(home + QStringLiteral("/.config/Brackmoor.ini"), &contents))
        return QStringLiteral("0.1.11");
    // QSettings opens by name, and the name might be a FIFO by then: it reads a private copy of
    // what was read without waiting.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(contents) != contents.size() || !copy.flush())
        return QStringLiteral("0.1.11");
    const QSettings settings(copy.fileName(), QSettings::IniFormat);
    const QString version = settings.value(QStringLiteral("SVersion"), QString()).toString();
    if (version.isEmpty())
        return QStringLiteral("0.1.11");
    if (version.at(0).toLower() == QLatin1Char('v'))
        return version.mid(1);
    return version;
}
