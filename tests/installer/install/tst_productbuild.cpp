// The platform layer the way a build for users compiles it, without BRACKMOOR_TEST_SEAMS: the
// environment cannot move its system paths, and the variable's name is not even in the code.
#include "platformutils.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char kVariable[] = "BRACKMOOR_TEST_SYSTEM_ROOT";

} // namespace

class TestProductBuild : public QObject {
    Q_OBJECT

private slots:
    void systemPaths_data();
    void systemPaths();
    void variableName_data();
    void variableName();
};

void TestProductBuild::systemPaths_data()
{
    QTest::addColumn<QByteArray>("root");
    QTest::newRow("variable set") << QByteArray("scratch");
    QTest::newRow("variable set to /") << QByteArray("/");
    QTest::newRow("variable empty") << QByteArray();
}

void TestProductBuild::systemPaths()
{
    QFETCH(QByteArray, root);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QByteArray value = root == "scratch" ? QFile::encodeName(scratch.path()) : root;
    qputenv(kVariable, value);
    QCOMPARE(PlatformUtils::systemPath(QStringLiteral("/usr/local")), QStringLiteral("/usr/local"));
    QCOMPARE(PlatformUtils::nautilusExtensionDir(), QStringLiteral("/usr/lib/nautilus/extensions-3.0"));
    qunsetenv(kVariable);
}

// The library built with the seam holds the name, so the search can see it where it is.
void TestProductBuild::variableName_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<bool>("holdsName");
    QTest::newRow("without the seam") << QStringLiteral(BRACKMOOR_LIBRARY_WITHOUT_SEAMS) << false;
    QTest::newRow("test build's installer_core") << QStringLiteral(BRACKMOOR_LIBRARY_WITH_SEAMS) << true;
}

void TestProductBuild::variableName()
{
    QFETCH(QString, library);
    QFETCH(bool, holdsName);
    QFile file(library);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(library));
    const QByteArray bytes = file.readAll();
    QVERIFY2(!bytes.isEmpty(), qPrintable(library));
    QVERIFY2(bytes.contains(kVariable) == holdsName, qPrintable(library));
}

QTEST_GUILESS_MAIN(TestProductBuild)
#include "tst_productbuild.moc"
