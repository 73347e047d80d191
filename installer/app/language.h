#pragma once

#include <QString>

#include <string>

// "zh_CN" for the language setting 1, "en_US" for any other value, read the way strtol reads a
// decimal number; a value that is no number or leaves the 32-bit range counts as English.
QString localeNameForLanguage(const std::string& value);

// The locale name for the user's SLanguage setting.
QString interfaceLocaleName();

// ":/installer_<locale>.qm"
QString translationResourcePath(const QString& localeName);
