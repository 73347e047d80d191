// The texts the installer shows beyond its original set have a Chinese entry under their class's
// context, and the English catalogue lists them too; the original texts without an entry still
// show in English.
#include "language.h"

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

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

    // Original texts without an entry stay English.
    {"InstallerWindow", "Installation Error", nullptr},
    {"InstallerWindow", "Please enter an installation directory.", nullptr},
    {"InstallationManager", "Installation was cancelled.", nullptr},
    {"InstallationManager", "Failed to extract installation files.", nullptr},
};

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    void chinese();
    void chinese_data() { texts_data(); }
    void english();
    void english_data() { texts_data(); }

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

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
