#pragma once

#include <memory>
#include <string>

template <class SI_CHAR, class SI_STRLESS, class SI_CONVERTER> class CSimpleIniTempl;
template <class SI_CHAR> struct SI_GenericNoCase;
template <class SI_CHAR> class SI_ConvertA;

// Names of the settings keys; each holds its own name.
extern const std::string SLocalEditStoreTimer;
extern const std::string SCryptStatusChoice;
extern const std::string SGitPath;
extern const std::string STheme;
extern const std::string SCustomTitle;
extern const std::string SLanguage;
extern const std::string SEncryptionMode;
extern const std::string SVersion;

extern const std::string pathSeparator;

// The product version that checkAndUpdateVersion records.
extern const char* const BrackmoorVersion;

// The process-wide settings: the user's Brackmoor.ini and, while one is open, a repository's.
// Not synchronised: callers on several threads serialise their calls.
class BrackmoorSettings {
public:
    using Ini = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

    static BrackmoorSettings& instance();

    std::string getValue(const std::string& key, const std::string& defaultValue) const;
    // Writes the user settings file at once, unless the value is unchanged. False when the file
    // could not be saved (the change stays in memory, and a log line says why); the old file is
    // then left as it was.
    bool setValue(const std::string& key, const std::string& value);

    std::string getVersion() const;
    bool setVersion(const std::string& value);
    void checkAndUpdateVersion();

    // Closes the open repository settings (saving them when changed) and opens those of repoPath;
    // an empty path, or one without a git directory, leaves none open.
    void openRepoSettings(const std::string& repoPath);
    std::string getRepoValue(const std::string& key, const std::string& defaultValue) const;
    // As setValue, on the open repository settings; false also when none is open.
    bool setRepoValue(const std::string& key, const std::string& value);

    BrackmoorSettings(const BrackmoorSettings&) = delete;
    BrackmoorSettings& operator=(const BrackmoorSettings&) = delete;

private:
    BrackmoorSettings();
    ~BrackmoorSettings();

    std::string repoIniPath;
    std::string userIniPath;
    std::shared_ptr<Ini> repoIni;
    std::shared_ptr<Ini> userIni;
    bool userDirty = false;
    bool repoDirty = false;
};
