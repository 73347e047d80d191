#include "uninstallscript.h"

#include "platformutils.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

QByteArray uninstallScriptText(const UninstallScript& script)
{
    const QDir dir(QDir::cleanPath(QFileInfo(script.installDir).absoluteFilePath()));
    const auto quoted = [&dir](const QString& name) { return PlatformUtils::shellSingleQuote(dir.filePath(name)); };
    const auto removal = [&quoted](const InstallRecord::File& file) {
        return QStringLiteral("remove_installed %1 '%2' '%3'")
            .arg(quoted(file.name), file.hasContent() ? QString::number(file.size) : QString(),
                 QString::fromLatin1(file.sha256));
    };
    const InstallRecord::File& record = script.record;

    QStringList lines{QStringLiteral("#!/bin/bash"),
                      QStringLiteral("# The paths are single-quoted on purpose: nothing in them may expand."),
                      QString(),
                      QStringLiteral("echo \"Uninstalling Brackmoor...\""),
                      QStringLiteral("echo"),
                      QStringLiteral("read -r -p \"Are you sure you want to uninstall Brackmoor? (y/N): \" confirm"),
                      QStringLiteral("if [[ \"$confirm\" != [yY] ]]; then"),
                      QStringLiteral("    echo \"Uninstallation cancelled.\""),
                      QStringLiteral("    exit 0"),
                      QStringLiteral("fi"),
                      QString(),
                      QStringLiteral("echo \"Removing files...\""),
                      QStringLiteral("install_dir=") + PlatformUtils::shellSingleQuote(dir.path()),
                      QStringLiteral("kept=()"),
                      QStringLiteral("# True when the path or a directory on its way below the installation directory is a"),
                      QStringLiteral("# symbolic link: what it leads to is not the installation's."),
                      QStringLiteral("through_link() {"),
                      QStringLiteral("    local path=\"$1\""),
                      QStringLiteral("    while (( ${#path} > ${#install_dir} )); do"),
                      QStringLiteral("        if [[ -L \"$path\" ]]; then"),
                      QStringLiteral("            return 0"),
                      QStringLiteral("        fi"),
                      QStringLiteral("        path=\"${path%/*}\""),
                      QStringLiteral("    done"),
                      QStringLiteral("    return 1"),
                      QStringLiteral("}"),
                      QStringLiteral("# Removes a file only while it holds exactly what was installed: path, size, SHA-256."),
                      QStringLiteral("remove_installed() {"),
                      QStringLiteral("    if [[ ! -e \"$1\" && ! -L \"$1\" ]]; then"),
                      QStringLiteral("        return 0"),
                      QStringLiteral("    fi"),
                      QStringLiteral("    if through_link \"${1%/*}\"; then"),
                      QStringLiteral("        echo \"Kept $1: its path leads through a symbolic link.\""),
                      QStringLiteral("        kept+=(\"$1\")"),
                      QStringLiteral("    elif [[ -n \"$3\" && -f \"$1\" && ! -L \"$1\" && \"$(wc -c <\"$1\")\" == \"$2\""),
                      QStringLiteral("            && \"$(sha256sum <\"$1\")\" == \"$3  -\" ]]; then"),
                      QStringLiteral("        rm -f -- \"$1\" || kept+=(\"$1\")"),
                      QStringLiteral("    else"),
                      QStringLiteral("        echo \"Kept $1: it is not the file that was installed.\""),
                      QStringLiteral("        kept+=(\"$1\")"),
                      QStringLiteral("    fi"),
                      QStringLiteral("}"),
                      QStringLiteral("remove_directory() {"),
                      QStringLiteral("    if ! through_link \"$1\"; then"),
                      QStringLiteral("        rmdir -- \"$1\" 2>/dev/null || true"),
                      QStringLiteral("    fi"),
                      QStringLiteral("}")};
    const QString extensionLink =
        PlatformUtils::shellSingleQuote(script.extensionDir + QStringLiteral("/libnautilus_ext.so"));
    for (const InstallRecord::File& file : script.contents.files) {
        if (file.name != script.scriptName && file.name != record.name)
            lines << removal(file);
    }
    lines << removal(record);
    // The record gone, so is what let a later installer trust it.
    lines << QStringLiteral("if [[ ! -e %1 && ! -L %1 ]]; then").arg(quoted(record.name))
          << QStringLiteral("    rm -f -- %1 2>/dev/null || true")
                 .arg(PlatformUtils::shellSingleQuote(script.recordDigestPath))
          << QStringLiteral("fi");
    // The script goes when it is the file being run, not when a copy of it runs elsewhere.
    const QString self = quoted(script.scriptName);
    lines << QStringLiteral("if [[ \"$0\" -ef %1 ]]; then").arg(self)
          << QStringLiteral("    rm -f -- %1 || kept+=(%1)").arg(self) << QStringLiteral("else")
          << QStringLiteral("    printf 'Kept %s: it is not the script being run.\\n' %1").arg(self)
          << QStringLiteral("    kept+=(%1)").arg(self) << QStringLiteral("fi");
    for (auto it = script.contents.directories.crbegin(); it != script.contents.directories.crend(); ++it)
        lines << QStringLiteral("remove_directory ") + quoted(*it);
    lines << QStringLiteral("rmdir -- \"$install_dir\" 2>/dev/null || true");

    lines << QString() << QStringLiteral("# Remove desktop shortcuts (both uppercase and lowercase versions)")
          << QStringLiteral("rm -f \"$HOME/Desktop/Brackmoor.desktop\"")
          << QStringLiteral("rm -f \"$HOME/Desktop/brackmoor.desktop\"")
          << QStringLiteral("rm -f \"$HOME/.local/share/applications/Brackmoor.desktop\"")
          << QStringLiteral("rm -f \"$HOME/.local/share/applications/brackmoor.desktop\"") << QString()
          << QStringLiteral("# Update desktop database")
          << QStringLiteral("update-desktop-database \"$HOME/.local/share/applications\" &>/dev/null || true")
          << QString() << QStringLiteral("# Remove Nautilus extension if it exists")
          << QStringLiteral("rm -f ") + extensionLink;
    // What the removals above could not remove counts as kept too; an extension link that leads to
    // another installation's library is not this one's.
    lines << QString()
          << QStringLiteral("for leftover in \"$HOME/Desktop/Brackmoor.desktop\" \"$HOME/Desktop/brackmoor.desktop\" \\")
          << QStringLiteral("    \"$HOME/.local/share/applications/Brackmoor.desktop\" "
                            "\"$HOME/.local/share/applications/brackmoor.desktop\"; do")
          << QStringLiteral("    if [[ -e \"$leftover\" || -L \"$leftover\" ]]; then")
          << QStringLiteral("        kept+=(\"$leftover\")") << QStringLiteral("    fi") << QStringLiteral("done")
          << QStringLiteral("if [[ -L %1 && \"$(readlink -- %1)\" == %2 ]]; then")
                 .arg(extensionLink, PlatformUtils::shellSingleQuote(script.extensionLibrary))
          << QStringLiteral("    kept+=(%1)").arg(extensionLink) << QStringLiteral("fi") << QString()
          << QStringLiteral("if (( ${#kept[@]} == 0 )); then") << QStringLiteral("    echo \"Brackmoor has been uninstalled.\"")
          << QStringLiteral("else")
          << QStringLiteral("    echo \"Brackmoor has been partially uninstalled. These files were kept:\"")
          << QStringLiteral("    printf '    %s\\n' \"${kept[@]}\"") << QStringLiteral("fi");

    QByteArray text;
    for (const QString& line : std::as_const(lines))
        text += (line + QLatin1Char('\n')).toUtf8();
    return text;
}
