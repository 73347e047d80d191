#pragma once

#include <QString>

// Product version numbers: the one comparison the update check and the upgrade path both apply,
// and the installed version as the product's settings file records it.
namespace ProductVersion {

// -1, 0 or 1; numeric parts compared in turn, missing or non-numeric parts count as 0, and one
// leading v or V is ignored.
int compare(const QString& a, const QString& b);

// The installed version without its leading v or V, or "0.1.11" when the settings file, the key or
// its value is missing.
QString installed();

} // namespace ProductVersion
