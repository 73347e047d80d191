#pragma once

#include "installrecord.h"

#include <QByteArray>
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
};

// The text of uninstall.sh. Each recorded file goes only while it still holds what was installed
// and is reached without a symbolic link, each path one single-quoted word; every other file
// stays, and so does a directory that is not empty then.
QByteArray uninstallScriptText(const UninstallScript& script);
