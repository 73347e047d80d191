#pragma once

#include "installrecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What the uninstall script of one installation directory is made of.
struct UninstallScript {
    QString installDir;
    // The install record's entries.
    InstallRecord::Contents contents;
    // The install record itself, with its content when it could be read.
    InstallRecord::File record;
    // Where the digest that lets a later installer trust the record is kept.
    QString recordDigestPath;
    // The script's own file name in installDir.
    QString scriptName;
    // Nautilus' system extension directory, and the library its link leads to.
    QString extensionDir;
    QString extensionLibrary;
    // Each desktop entry (menu entry, desktop copy or launcher) as the installation writes it: the
    // script removes an entry only while it holds one of these.
    QList<QByteArray> desktopEntries;
};

// The text of uninstall.sh: the fixed text of the resource ":/resources/uninstall.sh" with this
// installation's data filled in. Each recorded file goes only while it still holds what was
// installed and is reached without a symbolic link, each path one single-quoted word; every other
// file stays, and so does a directory that is not empty then. Empty when the resource cannot be read.
QByteArray uninstallScriptText(const UninstallScript& script);

// The template with each "@name@" whose name is a key of values replaced by its value, in one pass:
// nothing a value holds is read as a placeholder. Empty when the template names a placeholder that
// values lacks.
QByteArray fillScriptTemplate(const QByteArray& text, const QMap<QByteArray, QByteArray>& values);
