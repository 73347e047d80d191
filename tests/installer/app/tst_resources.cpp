/*
 * Checks the installer's compiled Qt resources: which entries exist, how each one is stored, that
 * the payload matches the source files named in the payload .qrc, what the two catalogues
 * translate to, and which locale a language setting picks. The data functions build rows in three
 * ways: from fixed lists, from a walk over the resource tree (collectionFiles), and from parsing
 * the .qrc (payloadSources). Each test slot then fetches one row and compares it. The test is tied
 * to its build through the BRACKMOOR_PAYLOAD_QRC macro and the BRACKMOOR_BINARY_DIR environment
 * variable.
 */
#include "language.h"

#include <QDirIterator>
#include <QFile>
#include <QResource>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Every file of the three collections; Qt's own resources live beside them and stay out.
QStringList collectionFiles()
{
    // The two catalogues sit at the resource root, so they are named one by one instead of walking
    // ":/", which would also reach Qt's own resources.
    QStringList files{QStringLiteral(":/installer_zh_CN.qm"), QStringLiteral(":/installer_en_US.qm")};
    for (const char* root : {":/resources", ":/packagedata"}) {
        // QDir::Files with Subdirectories yields the files of every level below the root, and
        // directories themselves never become rows.
        QDirIterator it(QString::fromLatin1(root), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    // Sorting fixes the row order, whatever order the iterator returns.
    files.sort();
    return files;
}

// The payload collection as the build described it: resource path -> source file.
QMap<QString, QString> payloadSources()
{
    QMap<QString, QString> sources;
    QFile qrc(QStringLiteral(BRACKMOOR_PAYLOAD_QRC));
    // An unreadable .qrc yields an empty map. payloadMatchesSources_data then fails on its
    // Brackmoor check, and payloadHoldsNothingElse compares against an empty list.
    if (!qrc.open(QIODevice::ReadOnly))
        return sources;
    QXmlStreamReader xml(&qrc);
    QString prefix;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("qresource")) {
            // The prefix of the latest qresource element applies to every file element that
            // follows it until the next qresource.
            prefix = xml.attributes().value(QLatin1String("prefix")).toString();
        } else if (xml.name() == QLatin1String("file")) {
            const QString alias = xml.attributes().value(QLatin1String("alias")).toString();
            // The key joins prefix and alias the way the resource tree names the entry. For
            // example, prefix "/packagedata" and alias "config.json" give
            // ":/packagedata/config.json". The value is the element's text, the source path.
            sources.insert(":" + prefix + "/" + alias, xml.readElementText());
        }
    }
    return sources;
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void entries_data();
    void entries();
    void compression_data();
    void compression();
    void compressionRule_data();
    void compressionRule();
    void payloadMatchesSources_data();
    void payloadMatchesSources();
    void payloadHoldsNothingElse();
    void chineseCatalogue_data();
    void chineseCatalogue();
    void englishCatalogueKeepsSourceTexts();
    void configJson();
    void languageSetting_data();
    void languageSetting();
};

void TestResources::entries_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    // Each of these paths must exist, and the path doubles as the row name.
    for (const char* path : {":/packagedata/Brackmoor", ":/packagedata/bkmr", ":/packagedata/uninstall",
                             ":/packagedata/libnautilus_ext.so", ":/packagedata/resources/icons/brackmoor.png",
                             ":/packagedata/resources/icons/brackmoor.ico", ":/packagedata/config.json",
                             ":/packagedata/README.txt", ":/packagedata/LICENSE.txt",
                             ":/packagedata/translations/brackmoor_zh_CN.qm",
                             ":/packagedata/translations/brackmoor_en_US.qm",
                             ":/resources/brackmoor_logo_white.svg", ":/resources/welcome_bg.svg",
                             ":/resources/check_white.svg", ":/resources/uninstall.sh", ":/installer_zh_CN.qm",
                             ":/installer_en_US.qm"})
        QTest::newRow(path) << QString::fromLatin1(path) << true;
    // These two rows guard against entries that must not be present in the collection.
    QTest::newRow("no scalable icon") << QStringLiteral(":/packagedata/resources/icons/brackmoor.svg") << false;
    QTest::newRow("no alternate icon folder") << QStringLiteral(":/res/icons/brackmoor_logo_white.svg") << false;
}

void TestResources::entries()
{
    QFETCH(QString, path);
    QFETCH(bool, exists);
    QCOMPARE(QFile::exists(path), exists);
}

void TestResources::compression_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("algorithm");
    QTest::newRow("png raw") << ":/packagedata/resources/icons/brackmoor.png" << int(QResource::NoCompression);
    QTest::newRow("ico zlib") << ":/packagedata/resources/icons/brackmoor.ico" << int(QResource::ZlibCompression);
    QTest::newRow("english catalogue zlib") << ":/installer_en_US.qm" << int(QResource::ZlibCompression);
}

void TestResources::compression()
{
    QFETCH(QString, path);
    QFETCH(int, algorithm);
    // The expected algorithm is carried as an int so that the enum can travel through QTest's data
    // columns.
    QCOMPARE(int(QResource(path).compressionAlgorithm()), algorithm);
}

void TestResources::compressionRule_data()
{
    QTest::addColumn<QString>("path");
    for (const QString& path : collectionFiles())
        QTest::newRow(qPrintable(path)) << path;
}

// The resource compiler keeps zlib's form only where it saves at least 70 % at the default level,
// whatever size the payload has; every entry is stored in format 3, with its modification time.
void TestResources::compressionRule()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray data = file.readAll();
    QVERIFY(!data.isEmpty());
    // qCompress uses zlib's default level and prefixes a four-byte length, and that prefix counts
    // towards the compressed size.
    const qsizetype compressed = qCompress(data).size();
    // The cast truncates. For example, 1000 bytes compressing to 250 gives 75 and expects zlib,
    // while 1000 bytes compressing to 301 gives 69 and expects no compression. Data that grows
    // gives a negative value and also expects no compression.
    const int savedPercent = int(100.0 * double(data.size() - compressed) / double(data.size()));
    const QResource resource(path);
    QCOMPARE(int(resource.compressionAlgorithm()),
             int(savedPercent >= 70 ? QResource::ZlibCompression : QResource::NoCompression));
    // QFile reads the decompressed bytes, so their count must equal the size the resource records.
    QCOMPARE(resource.uncompressedSize(), qint64(data.size()));
    QVERIFY2(resource.lastModified().isValid(), qPrintable(path));
}

void TestResources::payloadMatchesSources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("source");
    const QMap<QString, QString> sources = payloadSources();
    // Without this check, an empty map would produce no rows and pass silently. The message names
    // the .qrc that could not supply the main entry.
    QVERIFY2(sources.contains(QStringLiteral(":/packagedata/Brackmoor")), BRACKMOOR_PAYLOAD_QRC);
    for (auto it = sources.cbegin(); it != sources.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key() << it.value();
}

void TestResources::payloadMatchesSources()
{
    QFETCH(QString, path);
    QFETCH(QString, source);
    QFile resource(path);
    QVERIFY2(resource.open(QIODevice::ReadOnly), qPrintable(path));
    QFile original(source);
    QVERIFY2(original.open(QIODevice::ReadOnly), qPrintable(source));
    const QByteArray expected = original.readAll();
    const QByteArray actual = resource.readAll();
    // Comparing sizes first reports a length mismatch plainly before the byte comparison.
    QCOMPARE(actual.size(), expected.size());
    QVERIFY2(actual == expected, qPrintable(path + " differs from " + source));
}

void TestResources::payloadHoldsNothingElse()
{
    // Comparing the sorted lists in full fails both on a resource entry that the .qrc lacks and on
    // a .qrc entry that is missing from the tree.
    QStringList built = payloadSources().keys();
    QStringList carried;
    QDirIterator it(QStringLiteral(":/packagedata"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        carried << it.next();
    built.sort();
    carried.sort();
    QCOMPARE(carried, built);
}

void TestResources::chineseCatalogue_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Install") << "InstallerWindow" << "Install" << "安装";
    QTest::newRow("Upgrade") << "InstallerWindow" << "Upgrade" << "升级";
    QTest::newRow("Finish") << "InstallerWindow" << "Finish" << "完成";
    QTest::newRow("Browse") << "InstallerWindow" << "Browse..." << "浏览...";
    QTest::newRow("title") << "InstallerWindow" << "Brackmoor Installer" << "Brackmoor 安装程序";
    QTest::newRow("failure") << "InstallerWindow" << "Failed to install Brackmoor: %1" << "安装 Brackmoor 失败：%1";
    QTest::newRow("download") << "InstallerWindow" << "Downloading update: %1%" << "正在下载更新：%1%";
    QTest::newRow("click") << "InstallerWindow" << "Click Install to begin the installation process"
                           << "点击\"安装\"开始安装过程";
    QTest::newRow("manager") << "InstallationManager" << "Installation completed successfully." << "安装成功完成。";
    // The same source under a context without an entry gets no translation, so it stays English.
    QTest::newRow("other context") << "InstallerDataSource" << "Install" << "Install";
}

void TestResources::chineseCatalogue()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, expected);
    QTranslator translator;
    QVERIFY(translator.load(translationResourcePath("zh_CN")));
    const QString translated = translator.translate(context.toUtf8(), source.toUtf8());
    // translate returns an empty string when there is no entry, so the source stands in for what
    // the window would show.
    QCOMPARE(translated.isEmpty() ? source : translated, expected);
}

void TestResources::englishCatalogueKeepsSourceTexts()
{
    QTranslator translator;
    QVERIFY(translator.load(translationResourcePath("en_US")));
    // The English catalogue must map each listed text to itself, including the two-line upgrade
    // prompt joined from adjacent literals.
    for (const char* source : {"Install", "Cancel", "Finish", "Upgrading Brackmoor from version %1 to %2.\n"
                                                              "Click Upgrade to begin the upgrade process."})
        QCOMPARE(translator.translate("InstallerWindow", source), QString::fromUtf8(source));

    QFile resource(translationResourcePath("en_US"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    // The embedded catalogue must equal the one built under BRACKMOOR_BINARY_DIR, so a stale copy
    // in the resources fails here.
    QFile built(qEnvironmentVariable("BRACKMOOR_BINARY_DIR") + "/installer/i18n/installer_en_US.qm");
    QVERIFY2(built.open(QIODevice::ReadOnly), qPrintable(built.fileName()));
    QCOMPARE(resource.readAll(), built.readAll());
}

void TestResources::configJson()
{
    QFile file(":/packagedata/config.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte, including the indentation and the final newline.
    QCOMPARE(file.readAll(), QByteArray("{\n  \"version\": \"1.0.0\",\n  \"name\": \"Brackmoor\",\n"
                                        "  \"description\": \"Secure Git Repository Manager\"\n}\n"));
}

void TestResources::languageSetting_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("locale");
    // Only a value that reads as the integer 1 selects Chinese, even with a leading space, a plus
    // sign or trailing text. Every other value falls back to English.
    QTest::newRow("1") << "1" << "zh_CN";
    QTest::newRow("1x") << "1x" << "zh_CN";
    QTest::newRow("leading space") << " 1" << "zh_CN";
    QTest::newRow("plus") << "+1" << "zh_CN";
    QTest::newRow("0") << "0" << "en_US";
    QTest::newRow("2") << "2" << "en_US";
    QTest::newRow("empty") << "" << "en_US";
    QTest::newRow("abc") << "abc" << "en_US";
    // 4294967297 is 2^32 + 1. The expected en_US means the value must not be cut to 32 bits, where
    // it would become 1.
    QTest::newRow("beyond 32 bits") << "99999999999" << "en_US";
    QTest::newRow("wraps to 1 in 32 bits") << "4294967297" << "en_US";
}

void TestResources::languageSetting()
{
    QFETCH(QString, value);
    QFETCH(QString, locale);
    // localeNameForLanguage takes a std::string, so the row's QString is converted first.
    QCOMPARE(localeNameForLanguage(value.toStdString()), locale);
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
