// The texts the installer shows beyond its original set have a Chinese entry under their class's
// context, and the English catalogue lists them unchanged; the original texts without an entry
// still show in English. Checked word for word for a table of texts, and for every text that
// lupdate finds in the sources.
#include "language.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

#include <utility>

namespace {

struct Text {
    const char* context;
    const char* source;
    const char* chinese; // nullptr: no entry, the English text shows in both languages
};

// One row per text; a new text shown to the user gets its row here and its two catalogue entries.
const Text kTexts[] = {
    // Update flow: an address that is not HTTPS, and a package that fails verification.
    {"InstallerWindow", "The update address is not a secure (HTTPS) address: %1", "更新地址不是安全的（HTTPS）地址：%1"},
    {"InstallerWindow", "The downloaded update could not be verified.", "无法验证下载的更新。"},
    {"InstallerWindow", "The downloaded update could not be verified: %1", "无法验证下载的更新：%1"},
    {"InstallerWindow", "its signature could not be downloaded (%1)", "无法下载其签名（%1）"},
    {"InstallerWindow", "the installer's update key is not a usable Ed25519 public key",
     "安装程序的更新密钥不是可用的 Ed25519 公钥"},
    {"InstallerWindow", "the signature does not match the package", "签名与更新包不匹配"},
    {"InstallerWindow", "the signature is not a valid Ed25519 signature", "签名不是有效的 Ed25519 签名"},
    {"InstallerWindow", "this installer was built without a key to verify updates with, so it installs none",
     "此安装程序构建时没有用于验证更新的密钥，因此不会安装任何更新"},
    // A cancelled run whose worker is still inside a step.
    {"InstallerWindow", "Waiting for the cancelled installation to stop...", "正在等待已取消的安装停止..."},
    // Limits of the update download and check.
    {"InstallerWindow", "no data arrived for %1 seconds", "%1 秒内没有收到任何数据"},
    {"InstallerWindow", "the update is larger than %1, the most this installer accepts",
     "更新大于 %1，超出了此安装程序可接受的上限"},
    {"UpdateChecker", "No data arrived from the update server for %1 seconds", "更新服务器在 %1 秒内没有返回任何数据"},
    // A relative installation directory, and an account without a home directory.
    {"InstallerWindow",
     "The installation directory \"%1\" is a relative path. Please enter a full path that starts with \"/\", or "
     "with \"~/\" for a directory in your home directory.",
     "安装目录“%1”是相对路径。请输入以“/”开头的完整路径，或以“~/”开头表示主目录中的目录。"},
    {"InstallerWindow", "No Home Directory", "没有主目录"},
    {"InstallerWindow",
     "Brackmoor cannot be installed: no home directory was found for your user account (HOME is not set, and the "
     "account has none in the user database).",
     "无法安装 Brackmoor：找不到您的用户帐户的主目录（未设置 HOME，用户数据库中也没有该帐户的主目录）。"},
    // A directory whose name is no UTF-8 text.
    {"InstallerWindow", "Unusable Directory Name", "无法使用的目录名称"},
    {"InstallerWindow", "Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here.",
     "警告：此路径中有名称不是 UTF-8 文本，无法将 Brackmoor 安装到此处。"},
    {"InstallationManager", "your home directory", "您的主目录"},
    {"InstallationManager", "the directory that %1 names", "%1 所指的目录"},
    {"InstallationManager", "your desktop directory", "您的桌面目录"},
    {"InstallationManager",
     "Brackmoor cannot be installed: the name of %1, \"%2\", is not UTF-8 text. The installer would write to another "
     "directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.",
     "无法安装 Brackmoor：%1的名称“%2”不是 UTF-8 文本。安装程序会改为写入另一个目录，因此没有安装任何内容。请使用名称为 UTF-8 "
     "文本的目录。"},
    {"InstallationManager",
     "Brackmoor cannot be installed into \"%1\": a directory on that path has a name that is not UTF-8 text, and the "
     "installer would create another directory in its place. Please choose a directory whose name is UTF-8 text.",
     "无法将 Brackmoor 安装到“%1”：该路径上有一个目录的名称不是 UTF-8 文本，安装程序会在其位置另建一个目录。请选择名称为 UTF-8 "
     "文本的目录。"},
    // An update package that is not the announced, newer release.
    {"AnnouncedUpdateSource",
     "The downloaded update is version %1, but version %2 was announced; it has not been installed.",
     "下载的更新是版本 %1，但公布的是版本 %2；未安装该更新。"},
    {"AnnouncedUpdateSource",
     "The downloaded update is version %1, which is not newer than the installed version %2; it has not been "
     "installed.",
     "下载的更新是版本 %1，并不比已安装的版本 %2 新；未安装该更新。"},
    // An installation directory that the search path cannot hold.
    {"InstallationManager",
     "The installation directory %1 contains \":\", which the search path (PATH) cannot hold, so it was not added "
     "to it. Everything else has been installed.",
     "安装目录 %1 包含“:”，搜索路径（PATH）无法容纳它，因此没有将其加入搜索路径。其他内容均已安装。"},
    // A second installation into a directory that one is installing into.
    {"InstallationManager",
     "Another installation into %1 is in progress. Please wait until it has finished and try again.",
     "另一个安装程序正在安装到 %1。请等待它完成后再试。"},
    // A lock file of the installation directory that cannot serve as one.
    {"InstallLock", "The lock file %1 of the installation directory was refused: %2.", "安装目录的锁文件 %1 被拒绝：%2。"},
    {"InstallLock", "it cannot be created (%1)", "无法创建它（%1）"},
    {"InstallLock", "it cannot be locked (%1)", "无法锁定它（%1）"},
    {"InstallLock", "it cannot be opened (%1)", "无法打开它（%1）"},
    {"InstallLock", "it is a FIFO", "它是一个 FIFO（命名管道）"},
    {"InstallLock", "it is a directory", "它是一个目录"},
    {"InstallLock", "it is a symbolic link", "它是一个符号链接"},
    {"InstallLock", "it is no regular file", "它不是普通文件"},
    {"InstallLock", "it keeps being replaced while it is being locked", "在锁定过程中它不断被替换"},

    // Original texts without an entry stay English.
    {"InstallerWindow", "Installation Error", nullptr},
    {"InstallerWindow", "Please enter an installation directory.", nullptr},
    {"InstallationManager", "Installation was cancelled.", nullptr},
    {"InstallationManager", "Failed to extract installation files.", nullptr},
};

// The original texts that have no entry in either catalogue and so show in English in both
// languages; every other text of the sources needs a finished entry in both.
const std::pair<const char*, const char*> kStaysEnglish[] = {
    {"BaseDialogWithBanner", "Close"},
    {"BaseDialogWithBanner", "取消"},
    {"BaseDialogWithBanner", "确定"},
    {"InstallationManager", "Brackmoor has been successfully installed to %1."},
    {"InstallationManager", "Cleaning up..."},
    {"InstallationManager", "Copying files to destination (%1 of %2)..."},
    {"InstallationManager", "Creating desktop shortcuts..."},
    {"InstallationManager", "Creating directories..."},
    {"InstallationManager", "Creating start menu shortcuts..."},
    {"InstallationManager", "Extracting files to temporary directory (%1 of %2)..."},
    {"InstallationManager", "Extracting files..."},
    {"InstallationManager", "Failed to create data source."},
    {"InstallationManager", "Failed to create desktop shortcuts."},
    {"InstallationManager", "Failed to create installation directories."},
    {"InstallationManager", "Failed to create start menu shortcuts."},
    {"InstallationManager", "Failed to extract installation files."},
    {"InstallationManager", "Failed to initialize data source."},
    {"InstallationManager", "Failed to perform platform-specific installation tasks."},
    {"InstallationManager", "Failed to update environment variables."},
    {"InstallationManager", "Initializing data source..."},
    {"InstallationManager", "Installation was cancelled."},
    {"InstallationManager", "Performing full update..."},
    {"InstallationManager", "Performing incremental update..."},
    {"InstallationManager", "Performing platform-specific tasks..."},
    {"InstallationManager", "Skipping shortcut creation in upgrade mode..."},
    {"InstallationManager", "Starting installation..."},
    {"InstallationManager", "Terminating running Brackmoor processes..."},
    {"InstallationManager", "Updating environment variables..."},
    {"InstallationManager", "Upgrading from version %1 to %2..."},
    {"InstallerDataSource", "Standard installation from installer."},
    {"InstallerWindow", "Brackmoor Installation"},
    {"InstallerWindow", "Download completed. Starting upgrade..."},
    {"InstallerWindow", "Download failed"},
    {"InstallerWindow", "Failed to save the downloaded file: %1"},
    {"InstallerWindow", "Failed to start the upgrade process."},
    {"InstallerWindow", "Failed to upgrade Brackmoor: %1"},
    {"InstallerWindow", "Installation Error"},
    {"InstallerWindow", "No Updates Available"},
    {"InstallerWindow", "Please enter an installation directory."},
    {"InstallerWindow", "The selected directory is not empty. Installing in a non-empty directory may "
                        "overwrite existing files.\n\nDo you want to continue?"},
    {"InstallerWindow", "Update check failed. Please check your network connection."},
    {"InstallerWindow", "Upgrade Error"},
    {"InstallerWindow", "Upgrade Failed"},
    {"InstallerWindow", "Upgrade failed."},
    {"InstallerWindow", "You are already using the latest version of Brackmoor."},
    {"InstallerWindow", "You are already using the latest version."},
    {"UpdateChecker", "Changelog available at: %1"},
    {"UpdateChecker", "Current version not set"},
    {"UpdateChecker", "Failed to parse update information"},
    {"UpdateChecker", "New version %1 is available for download"},
    {"UpdateChecker", "Update URL not set"},
};

bool staysEnglish(const QString& context, const QString& source)
{
    for (const auto& [c, text] : kStaysEnglish) {
        if (context == QLatin1String(c) && source == QString::fromUtf8(text))
            return true;
    }
    return false;
}

struct Entry {
    QString translation;
    QString type; // "unfinished", "vanished", "obsolete" or empty for a finished entry
};
using Key = QPair<QString, QString>; // context, source
using Catalogue = QMap<Key, Entry>;

// Every message of a .ts file; error says why the file could not be read.
Catalogue readCatalogue(const QString& path, QString* error)
{
    Catalogue messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Key key;
    Entry entry;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            key = {context, QString()};
            entry = {};
        } else if (xml.name() == QLatin1String("source")) {
            key.second = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            entry.type = xml.attributes().value(QLatin1String("type")).toString();
            entry.translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            messages.insert(key, entry);
        }
    }
    if (xml.hasError())
        *error = path + QStringLiteral(": ") + xml.errorString();
    return messages;
}

bool hasChinese(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF)
            return true;
    }
    return false;
}

QString catalogueDir()
{
    return QStringLiteral(BRACKMOOR_SOURCE_DIR "/installer/resources/translations");
}

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    void chinese();
    void chinese_data() { texts_data(); }
    void english();
    void english_data() { texts_data(); }
    void everySourceText_data();
    void everySourceText();

private:
    static void texts_data();
};

void TestTranslations::texts_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("chinese");
    for (const Text& text : kTexts) {
        QTest::addRow("%s: %s", text.context, text.source)
            << QString::fromLatin1(text.context) << QString::fromUtf8(text.source)
            << (text.chinese ? QString::fromUtf8(text.chinese) : QString::fromUtf8(text.source));
    }
}

// Looked up the way the window does: through the application with the catalogue installed.
void TestTranslations::chinese()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, chinese);
    QTranslator translator;
    QVERIFY(translator.load(translationResourcePath(QStringLiteral("zh_CN"))));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString shown = QCoreApplication::translate(context.toUtf8().constData(), source.toUtf8().constData());
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(shown, chinese);
}

// Every text with a Chinese entry is listed, unchanged, in the English catalogue as well.
void TestTranslations::english()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, chinese);
    QTranslator translator;
    QVERIFY(translator.load(translationResourcePath(QStringLiteral("en_US"))));
    const QString entry = translator.translate(context.toUtf8().constData(), source.toUtf8().constData());
    QCOMPARE(entry, chinese == source ? QString() : source);
}

// The texts are what lupdate finds in the sources today, so a text added without its two entries
// fails here.
void TestTranslations::everySourceText_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString found = scratch.filePath(QStringLiteral("sources.ts"));
    QProcess lupdate;
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(QStringLiteral(BRACKMOOR_LUPDATE),
                  {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral("-no-obsolete"), QStringLiteral(BRACKMOOR_SOURCE_DIR "/installer"),
                   QStringLiteral(BRACKMOOR_SOURCE_DIR "/gui"), QStringLiteral("-ts"), found});
    QVERIFY2(lupdate.waitForFinished(120000) && lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
             lupdate.readAll().constData());
    QString error;
    const Catalogue sources = readCatalogue(found, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The window's title is one of them: an empty list would pass every row.
    QVERIFY2(sources.contains({QStringLiteral("InstallerWindow"), QStringLiteral("Brackmoor Installer")}),
             qPrintable(QStringLiteral("lupdate found %1 texts").arg(sources.size())));
    for (auto it = sources.cbegin(); it != sources.cend(); ++it)
        QTest::addRow("%s: %s", qPrintable(it.key().first), qPrintable(it.key().second)) << it.key().first << it.key().second;
}

void TestTranslations::everySourceText()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    static QString error;
    static const Catalogue chinese = readCatalogue(catalogueDir() + QStringLiteral("/installer_zh_CN.ts"), &error);
    static const Catalogue english = readCatalogue(catalogueDir() + QStringLiteral("/installer_en_US.ts"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const Key key{context, source};
    if (staysEnglish(context, source)) {
        QVERIFY2(!chinese.contains(key), "an original English-only text has an entry in installer_zh_CN.ts");
        QVERIFY2(!english.contains(key), "an original English-only text has an entry in installer_en_US.ts");
        return;
    }
    QVERIFY2(chinese.contains(key), "no entry in installer_zh_CN.ts");
    QCOMPARE(chinese.value(key).type, QString());
    QVERIFY2(hasChinese(chinese.value(key).translation), qPrintable(chinese.value(key).translation));
    QVERIFY2(english.contains(key), "no entry in installer_en_US.ts");
    QCOMPARE(english.value(key).type, QString());
    QCOMPARE(english.value(key).translation, source);
}

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
