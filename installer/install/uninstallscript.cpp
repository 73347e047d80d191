/*
 * Builds the uninstall script by filling placeholders in a template resource with shell-quoted
 * paths and generated command lines. fillScriptTemplate scans once for "@name@" runs of lower-case
 * letters and underscores and copies everything else as it is. uninstallScriptText reads the
 * template and makes one remove_installed line per recorded file, with the record last. It adds
 * one remove_directory line per directory, in reverse recorded order, and the hex digests of the
 * desktop entries.
 */
#include "uninstallscript.h"

#include "platformutils.h"
#include "sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

namespace {

const char kTemplate[] = ":/resources/uninstall.sh";

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

QByteArray word(const QString& text)
{
    return PlatformUtils::shellSingleQuote(text).toUtf8();
}

} // namespace

QByteArray fillScriptTemplate(const QByteArray& text, const QMap<QByteArray, QByteArray>& values)
{
    QByteArray filled;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf('@', from);
        if (at < 0)
            break;
        qsizetype end = at + 1;
        while (end < text.size() && isNameCharacter(text[end]))
            ++end;
        // A lone '@', one followed by a non-name character, or one without a closing '@' is copied
        // as text up to where the scan stopped: "a@b c" copies "a@b" and resumes at " c".
        if (end == at + 1 || end == text.size() || text[end] != '@') {
            filled += text.mid(from, end - from);
            from = end;
            continue;
        }
        const auto value = values.constFind(text.mid(at + 1, end - at - 1));
        // An unknown name makes the whole result empty, so no script is produced with a
        // placeholder left in it.
        if (value == values.constEnd())
            return {};
        filled += text.mid(from, at - from) + *value;
        // The scan resumes right after the closing '@', so "@a@@b@" fills both placeholders.
        from = end + 1;
    }
    return filled + text.mid(from);
}

QByteArray uninstallScriptText(const UninstallScript& script)
{
    QFile resource(QString::fromLatin1(kTemplate));
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = resource.readAll();

    // Made absolute and cleaned, so every quoted path in the script is absolute whatever the
    // working directory.
    const QDir dir(QDir::cleanPath(QFileInfo(script.installDir).absoluteFilePath()));
    const auto quoted = [&dir](const QString& name) { return word(dir.filePath(name)); };
    const auto removal = [&quoted](const InstallRecord::File& file) {
        return "remove_installed " + quoted(file.name) + ' '
               + word(file.hasContent() ? QString::number(file.size) : QString()) + ' '
               + word(QString::fromLatin1(file.sha256)) + '\n';
    };

    QByteArray files;
    for (const InstallRecord::File& file : script.contents.files) {
        // The script and the record are skipped here, so the record appears once, after every
        // other file.
        if (file.name != script.scriptName && file.name != script.record.name)
            files += removal(file);
    }
    files += removal(script.record);
    files.chop(1);
    QByteArray directories;
    for (auto it = script.contents.directories.crbegin(); it != script.contents.directories.crend(); ++it)
        directories += "remove_directory " + quoted(*it) + '\n';
    directories.chop(1);
    QStringList digests;
    // Each desktop entry's digest is computed here, and all of them are joined with spaces into
    // one quoted word.
    for (const QByteArray& entry : script.desktopEntries)
        digests << QString::fromLatin1(Sha256::hex(entry.constData(), entry.size()));

    return fillScriptTemplate(
        text, {{"install_dir", word(dir.path())},
               {"script", quoted(script.scriptName)},
               {"record", quoted(script.record.name)},
               {"record_digest", word(script.recordDigestPath)},
               {"extension_link", word(script.extensionDir + QStringLiteral("/libnautilus_ext.so"))},
               {"extension_library", word(script.extensionLibrary)},
               {"entry_digests", word(digests.join(QLatin1Char(' ')))},
               {"files", files},
               {"directories", directories}});
}
