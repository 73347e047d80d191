/*
 * Tests fillScriptTemplate, which replaces @name@ placeholders in a byte template with values from
 * a map, and uninstallScriptText, which builds the uninstall script's text from an
 * UninstallScript. The table rows show that inserted values are not scanned again, that text which
 * does not form a known placeholder stays unchanged, and that an unknown name makes the result
 * empty.
 */
#include "uninstallscript.h"

#include <QMap>
#include <QtTest>

class TestUninstallScript : public QObject {
    Q_OBJECT

private slots:
    void fillTemplate_data();
    void fillTemplate();
    void templateIsCompiledIn();
};

void TestUninstallScript::fillTemplate_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("filled"); // empty: refused
    QTest::newRow("one placeholder") << QByteArray("dir=@dir@\n") << QByteArray("dir='/opt/b'\n");
    QTest::newRow("several, side by side") << QByteArray("@dir@@list@") << QByteArray("'/opt/b'a\nb");
    QTest::newRow("a value is not read again") << QByteArray("x=@quoted@ @dir@") << QByteArray("x='@dir@' '/opt/b'");
    // None of these forms is replaced, and none is refused, unlike @unknown@ in the last row.
    QTest::newRow("no placeholder") << QByteArray("echo \"a@b\" @ @@ @Dir@ @ dir@\n")
                                    << QByteArray("echo \"a@b\" @ @@ @Dir@ @ dir@\n");
    // The first @ is kept and the scan continues at the second: "@" + "'/opt/b'" gives
    // "@'/opt/b'".
    QTest::newRow("an @ before a placeholder") << QByteArray("@@dir@") << QByteArray("@'/opt/b'");
    QTest::newRow("a name cut off at the end") << QByteArray("x=@dir") << QByteArray("x=@dir");
    QTest::newRow("unknown name") << QByteArray("@dir@ @unknown@") << QByteArray();
}

void TestUninstallScript::fillTemplate()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, filled);
    // Values carry their own shell quoting, so the expected output shows exactly what was
    // inserted.
    const QMap<QByteArray, QByteArray> values{{"dir", "'/opt/b'"}, {"list", "a\nb"}, {"quoted", "'@dir@'"}};
    QCOMPARE(fillScriptTemplate(text, values), filled);
}

// Without its template the script has no text, and the installer writes none.
void TestUninstallScript::templateIsCompiledIn()
{
    UninstallScript script;
    script.installDir = QStringLiteral("/opt/brackmoor");
    // The expected remove_installed line joins installDir and this record's file name into one
    // quoted path.
    script.record = InstallRecord::File{InstallRecord::fileName()};
    script.scriptName = QStringLiteral("uninstall.sh");
    const QByteArray text = uninstallScriptText(script);
    QVERIFY(text.startsWith("#!/bin/sh\n"));
    QVERIFY2(text.contains("\ninstall_dir='/opt/brackmoor'\n"), text.constData());
    QVERIFY2(text.contains("\nremove_installed '/opt/brackmoor/.brackmoor-installed.json' '' ''\n"), text.constData());
    QVERIFY2(text.endsWith("Brackmoor has been uninstalled.\"\nelse\n"
                           "    echo \"Brackmoor has been partially uninstalled. These files were kept:\"\n"
                           "    printf '%s' \"$kept\"\nfi\n"),
             text.constData());
}

QTEST_GUILESS_MAIN(TestUninstallScript)
#include "tst_uninstallscript.moc"
