#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Writes back to the disk what the file systems holding the given directories have been given:
// one syncfs(2) per file system, however many of the directories lie on it, so that a file
// reported as installed survives a power loss right after. A directory that is not there is
// skipped, nothing having been written into it; false, with a warning, when a file system reports
// that data written to it could not be stored.
bool syncFileSystems(const QStringList& directories);

// Test builds only (BRACKMOOR_TEST_SEAMS): called after each file system's sync with the directory
// it was reached through; a hook that returns false stands in for a write-back error. An empty
// hook ends it.
void setSyncHook(std::function<bool(const QString& directory)> hook);
