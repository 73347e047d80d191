/*
 * Turns the stored SLanguage setting, read as a decimal number with strtol, into a locale name,
 * and that locale name into the resource path of its compiled translation.
 */
#include "language.h"

#include "BrackmoorSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

QString localeNameForLanguage(const std::string& value)
{
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    const bool valid = end != value.c_str() && errno != ERANGE && number >= INT_MIN && number <= INT_MAX;
    // Only trailing text is ignored, so "1abc" still reads as 1 and gives zh_CN, while "2" gives
    // en_US.
    return valid && number == 1 ? QStringLiteral("zh_CN") : QStringLiteral("en_US");
}

QString interfaceLocaleName()
{
    return localeNameForLanguage(BrackmoorSettings::instance().getValue(SLanguage, "0"));
}

QString translationResourcePath(const QString& localeName)
{
    return QStringLiteral(":/installer_%1.qm").arg(localeName);
}
