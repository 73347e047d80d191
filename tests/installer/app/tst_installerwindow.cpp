#include "installerwindow.h"

#include "BrackmoorSettings.h"
#include "installationmanager.h"
#include "platformutils.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QThread>
#include <QWindow>
#include <QtTest>

#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The English window title and heading that construction expects to see on both the window and its
// title label.
const char kAppTitle[] = "Brackmoor Installer";
// The reason text that permission expects an elevation tool to receive after "--reason" on its
// command line.
const char kReason[] = "Brackmoor Installation";

// One record per message box the answerer met, taken before any button is clicked, so the title,
// text and format are exactly those on screen.
struct Box {
    QString kind;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
};

// Gives the icon a short name for tests to compare. Any icon other than the four named here,
// NoIcon for example, reads as "plain".
QString kindOf(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Warning:
        return QStringLiteral("warning");
    case QMessageBox::Question:
        return QStringLiteral("question");
    case QMessageBox::Critical:
        return QStringLiteral("critical");
    case QMessageBox::Information:
        return QStringLiteral("information");
    default:
        return QStringLiteral("plain");
    }
}

// Answers every modal dialog that opens while a test runs, from a timer that keeps firing inside
// the dialog's own event loop: message boxes get the queued buttons, the directory chooser the
// queued directories (an empty one cancels it). A dialog without a queued answer is closed the way
// Escape would close it and counted as unexpected.
class DialogAnswerer : public QObject {
public:
    // Polling starts at once, every 10 ms. A QTimer also fires inside the nested event loop of a
    // dialog's exec(), so a dialog opened by a click is answered while that click is still on the
    // stack.
    DialogAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogAnswerer::poll);
        m_timer.start(10);
    }

    // Answers are used first in, first out, one for each message box, so a test queues them in the
    // order the boxes will appear.
    void answer(QMessageBox::StandardButton button) { m_buttons.append(button); }
    void answer(const QList<QMessageBox::StandardButton>& buttons) { m_buttons += buttons; }
    // An empty string queued here makes the next chooser cancel rather than pick a directory.
    void choose(const QString& directory) { m_directories.append(directory); }
    // The chooser hands back this path as it stands, as a chooser of the desktop's own may hand
    // back a name it read as text.
    void chooseAsGiven(const QString& path) { m_directories.append(kAsGiven + path); }

    // Titles of every recorded box in the order they appeared. This is the form most tests compare
    // against their expected list.
    QStringList titles() const
    {
        QStringList result;
        for (const Box& box : boxes)
            result << box.title;
        return result;
    }

    // Every box shown during the test, answered or not. It grows while the test runs, because the
    // timer keeps finding boxes until the answerer is destroyed.
    QList<Box> boxes;
    // Titles of boxes that found no queued answer, plus "directory chooser" for each chooser
    // without one. cleanup only warns about these; most tests also require the list to stay empty.
    QStringList unexpected;
    // Set for each chooser that was answered: its caption, start directory and the two options.
    QString chooserTitle;
    QString chooserStart;
    // True only when the chooser picks directories, shows nothing but directories and leaves
    // symlinks unresolved. Like the two strings above it, it is overwritten by each new chooser.
    bool chooserOptionsRight = false;

private:
    // Returns at once until a visible modal widget exists, so the ticks between dialogs cost
    // nothing. Each tick handles at most one dialog.
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        // A modal widget can already be registered before it is shown. Acting on it then would
        // click into a dialog that is not yet fully built.
        if (modal == nullptr || !modal->isVisible())
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // Recorded before any click, so even a box with no queued answer leaves a full record
            // of what it showed.
            boxes.append({kindOf(box->icon()), box->windowTitle(), box->text(), box->textFormat()});
            // box->button() returns null when the queued button is not one the box offers. That
            // case is handled the same way as having no answer left.
            QAbstractButton* button = m_buttons.isEmpty() ? nullptr : box->button(m_buttons.takeFirst());
            if (button == nullptr) {
                unexpected << box->windowTitle();
                // Falls back to the Escape button, or to the first button when there is no Escape
                // button. Either way the box's nested loop ends and the test does not hang on it.
                button = box->escapeButton() != nullptr ? box->escapeButton() : box->buttons().value(0);
            }
            button->click();
        } else if (auto* chooser = qobject_cast<QFileDialog*>(modal)) {
            // These three fields describe only the most recent chooser. browse reads them after
            // each of its clicks, before the next chooser opens.
            chooserTitle = chooser->windowTitle();
            chooserStart = chooser->directory().absolutePath();
            chooserOptionsRight = chooser->fileMode() == QFileDialog::Directory
                                  && chooser->testOption(QFileDialog::ShowDirsOnly)
                                  && chooser->testOption(QFileDialog::DontResolveSymlinks);
            // A chooser without a queued answer is rejected, not left open, so the test can go on;
            // it is counted as unexpected.
            if (m_directories.isEmpty()) {
                unexpected << QStringLiteral("directory chooser");
                chooser->reject();
                return;
            }
            const QString directory = m_directories.takeFirst();
            // An empty queued entry is how tests press Cancel in the chooser.
            if (directory.isEmpty()) {
                chooser->reject();
            } else if (directory.startsWith(kAsGiven)) {
                const QFileInfo given(directory.mid(kAsGiven.size()));
                chooser->setDirectory(given.absolutePath());
                chooser->selectFile(given.fileName());
                static_cast<QDialog*>(chooser)->done(QDialog::Accepted);
            } else {
                // The chooser is pointed at the queued directory and accepted by name through the
                // meta-object system. browse then expects the edit to hold exactly that directory.
                chooser->setDirectory(directory);
                QMetaObject::invokeMethod(chooser, "accept");
            }
        }
    }

    // Prefix that marks an as-given entry in the same queue as plain directories; poll strips it
    // off before using the path.
    static inline const QString kAsGiven = QStringLiteral("as given:");
    // The timer is a member, so destroying the answerer in cleanup stops all polling before the
    // next test starts.
    QTimer m_timer;
    QList<QMessageBox::StandardButton> m_buttons;
    QStringList m_directories;
};

// Takes the URLs that the window hands to the desktop, in place of a browser.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Every URL handed to open, in order. updateAnswers installs this object as the handler for
    // http and https, so no browser is started.
    QList<QUrl> opened;

public slots:
    // This has to be a slot: QDesktopServices::setUrlHandler calls it by the name "open", passing
    // a QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

// The window's widgets, found the way a user sees them.
struct Ui {
    // Each pointer is null when no child of the right class carries that object name. checkBoxes
    // reads group, which works because members are initialised in declaration order and group is
    // declared before checkBoxes.
    explicit Ui(InstallerWindow* window)
        : primary(window->findChild<QPushButton*>(QStringLiteral("primaryButton"))),
          secondary(window->findChild<QPushButton*>(QStringLiteral("secondaryButton"))),
          close(window->findChild<QPushButton*>(QStringLiteral("closeButton"))),
          group(window->findChild<QGroupBox*>(QStringLiteral("installOptionsGroup"))),
          dirEdit(window->findChild<QLineEdit*>(QStringLiteral("installDirEdit"))),
          browse(window->findChild<QPushButton*>(QStringLiteral("browseDirButton"))),
          warning(window->findChild<QLabel*>(QStringLiteral("warningLabel"))),
          dirLabel(window->findChild<QLabel*>(QStringLiteral("installDirLabel"))),
          progress(window->findChild<QProgressBar*>(QStringLiteral("progressBar"))),
          status(window->findChild<QLabel*>(QStringLiteral("statusLabel"))),
          title(window->findChild<QLabel*>(QStringLiteral("titleLabel"))),
          subtitle(window->findChild<QLabel*>(QStringLiteral("descriptionLabel"))),
          checkBoxes(group != nullptr ? group->findChildren<QCheckBox*>() : QList<QCheckBox*>())
    {
    }

    // Tests call this before touching any widget. Requiring exactly three check boxes keeps the
    // fixed indexes 0 to 2 used later within range.
    bool complete() const
    {
        return primary && secondary && close && group && dirEdit && browse && warning && dirLabel && progress
               && status && title && subtitle && checkBoxes.size() == 3;
    }

    QPushButton* primary;
    QPushButton* secondary;
    QPushButton* close;
    QGroupBox* group;
    QLineEdit* dirEdit;
    QPushButton* browse;
    QLabel* warning;
    QLabel* dirLabel;
    QProgressBar* progress;
    QLabel* status;
    QLabel* title;
    QLabel* subtitle;
    QList<QCheckBox*> checkBoxes;
};

using testsupport::readFile;
using testsupport::writeFile;

// Sets and unsets environment variables for the life of the object; each goes back afterwards.
class EnvironmentChange {
public:
    EnvironmentChange() = default;
    EnvironmentChange(const EnvironmentChange&) = delete;
    EnvironmentChange& operator=(const EnvironmentChange&) = delete;
    // Restores in reverse order, so a name changed twice ends with the value it had before the
    // first change. For example, set HOME and then unset HOME: the unset entry is undone first,
    // and the saved original goes back last.
    ~EnvironmentChange()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            // qgetenv returns a null array when the variable was absent, so the variable is unset
            // again. A variable that was set but empty comes back as empty.
            if (it->second.isNull())
                qunsetenv(it->first.constData());
            else
                qputenv(it->first.constData(), it->second);
        }
    }
    void set(const char* name, const QByteArray& value)
    {
        // The old value is saved before the change is made, which is what the destructor puts
        // back.
        m_saved.emplace_back(name, qgetenv(name));
        qputenv(name, value);
    }
    void unset(const char* name)
    {
        m_saved.emplace_back(name, qgetenv(name));
        qunsetenv(name);
    }

private:
    std::vector<std::pair<QByteArray, QByteArray>> m_saved;
};

const QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                       | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

} // namespace

// Qt Test runs the private slots in declaration order. initTestCase runs once, and init and
// cleanup run around every test function and around every data row.
class TestInstallerWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void construction_data();
    void construction();
    void chineseInterface();
    void validation_data();
    void validation();
    void permission_data();
    void permission();
    void browse();
    void cancelQuestion_data();
    void cancelQuestion();
    void installAgainAfterCancel();
    void closeWhileStopping_data();
    void closeWhileStopping();
    void stuckCancelledRunClosesTheWindow_data();
    void stuckCancelledRunClosesTheWindow();
    void failedRunThenRetry();
    void finish_data();
    void finish();
    void updateAnswers_data();
    void updateAnswers();
    void relativeDirectory_data();
    void relativeDirectory();
    void defaultDirectoryWithoutHomeVariable_data();
    void defaultDirectoryWithoutHomeVariable();
    void noHomeDirectory();
    void directoryNameThatIsNoText_data();
    void directoryNameThatIsNoText();
    void installedVersionOfSpecialFiles_data();
    void installedVersionOfSpecialFiles();

private:
    void installStandIn(const QString& name, const QByteArray& body = QByteArray());
    void removeStandIn(const QString& name);
    QStringList standInCalls() const;
    bool standInCalled(const QString& name) const;
    // Runs the current row again in a child process as the user nobody, so that the file system can
    // refuse something to a test that runs as root; true when the child passed.
    std::unique_ptr<InstallerWindow> showWindow();
    // Presses Install and waits for the run to reach the platform step, where the held icon-cache
    // stand-in keeps it.
    bool startHeldRun(Ui& ui);
    // The default gives a whole installation run up to one minute.
    bool waitForResult(Ui& ui, int timeoutMs = 60000);

    QTemporaryDir m_scratch;
    QString m_bin;
    QString m_systemRoot;
    QString m_log;
    QString m_hold;
    // Exported as BKMR_STANDIN_RECORD. finish expects "-D\n" in it after Finish, and nothing after
    // the other ways of leaving.
    QString m_bkmrRecord;
    // Replaced in init and destroyed in cleanup, so queued answers and records never carry over
    // from one test to the next.
    std::unique_ptr<DialogAnswerer> m_answerer;
};

void TestInstallerWindow::initTestCase()
{
    // Everything below lands in the private HOME and the scratch tree, never in a real one.
    QVERIFY2(QDir::homePath().startsWith(QDir::tempPath()) && QDir::homePath() != QDir::tempPath(),
             qPrintable(QStringLiteral("HOME is not a private temporary directory: ") + QDir::homePath()));
    // QTemporaryDir can fail to make its directory, and every path set below depends on it.
    QVERIFY(m_scratch.isValid());
    m_bin = m_scratch.filePath(QStringLiteral("bin"));
    m_systemRoot = m_scratch.filePath(QStringLiteral("root"));
    m_log = m_scratch.filePath(QStringLiteral("standins.log"));
    m_hold = m_scratch.filePath(QStringLiteral("hold"));
    m_bkmrRecord = m_scratch.filePath(QStringLiteral("bkmr.log"));
    QVERIFY(QDir().mkpath(m_bin));
    QVERIFY(QDir().mkpath(m_systemRoot));
    // The settings object is made once per process: made here, it reads the private HOME even when
    // a test goes on to take HOME away.
    BrackmoorSettings::instance();

    // Only the stand-ins are found by name; the real desktop tools and elevation programs are not.
    qputenv("PATH", QFile::encodeName(m_bin));
    // construction shows that the window's default looks for usr/local below this root. Removing
    // m_systemRoot/usr is therefore how tests make the home-directory default apply.
    qputenv("BRACKMOOR_TEST_SYSTEM_ROOT", QFile::encodeName(m_systemRoot));
    qputenv("STANDIN_LOG", QFile::encodeName(m_log));
    qputenv("STANDIN_HOLD", QFile::encodeName(m_hold));
    qputenv("BKMR_STANDIN_RECORD", QFile::encodeName(m_bkmrRecord));

    // Blocks while the hold file exists, so that a run can be caught in progress.
    installStandIn(QStringLiteral("gtk-update-icon-cache"),
                   "while [ -e \"$STANDIN_HOLD\" ]; do /bin/sleep 0.02; done\n");
    for (const char* tool : {"update-desktop-database", "update-mime-database", "killall"})
        installStandIn(QString::fromLatin1(tool));
}

// Before each test, clears the log, the hold file and the bkmr record, then rebuilds the private
// HOME with a Desktop directory and a one-line .bashrc. failedRunThenRetry later removes that
// .bashrc to make the search-path step fail.
void TestInstallerWindow::init()
{
    QFile::remove(m_log);
    QFile::remove(m_hold);
    QFile::remove(m_bkmrRecord);
    const QString home = QDir::homePath();
    // Relies on initTestCase having checked that HOME lies below the temporary directory, because
    // the whole tree is deleted here.
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Desktop")));
    QVERIFY(writeFile(home + QStringLiteral("/.bashrc"), "# shell start-up\n"));
    // A new answerer means empty queues, empty records and a fresh timer for every test and every
    // row.
    m_answerer = std::make_unique<DialogAnswerer>();
}

void TestInstallerWindow::cleanup()
{
    QFile::remove(m_hold);
    // Dialogs left unanswered by a failed test are only reported here; they do not fail the test
    // at this point.
    if (m_answerer != nullptr && !m_answerer->unexpected.isEmpty())
        qWarning() << "unanswered dialogs:" << m_answerer->unexpected;
    m_answerer.reset();
    for (const char* tool : {"pkexec", "gksu", "kdesudo", "sudo", "xterm"})
        removeStandIn(QString::fromLatin1(tool));
}

// The script is a shell shebang, then the line that testsupport::recordCallLine builds from the
// quoted name and the quoted $STANDIN_LOG, then the body. For example, a body of "exit 1" makes a
// refusing elevation tool that still logs its call first.
void TestInstallerWindow::installStandIn(const QString& name, const QByteArray& body)
{
    // Records "name arg1 arg2 ..." as one line, then does what the body says.
    const QByteArray script = "#!/bin/sh\n" + testsupport::recordCallLine("'" + name.toUtf8() + "'", "\"$STANDIN_LOG\"", " ")
                              + body;
    // Written with mode 0755 so the window can run it by name through PATH.
    QVERIFY(writeFile(QDir(m_bin).filePath(name), script, kExecutable));
}

void TestInstallerWindow::removeStandIn(const QString& name)
{
    QFile::remove(QDir(m_bin).filePath(name));
}

QStringList TestInstallerWindow::standInCalls() const
{
    // One entry per recorded line, with empty lines dropped.
    return QString::fromUtf8(readFile(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool TestInstallerWindow::standInCalled(const QString& name) const
{
    for (const QString& call : standInCalls()) {
        // Matches either the bare name or the name followed by a space, so a check for "sudo" does
        // not match a logged call to "sudoedit".
        if (call == name || call.startsWith(name + QLatin1Char(' ')))
            return true;
    }
    return false;
}

// Waits until the window is exposed, so that sizes, visibility and key events are real. A window
// that never appears only logs a warning, and the checks that follow fail instead.
std::unique_ptr<InstallerWindow> TestInstallerWindow::showWindow()
{
    auto window = std::make_unique<InstallerWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    return window;
}

bool TestInstallerWindow::startHeldRun(Ui& ui)
{
    if (!writeFile(m_hold, "hold"))
        return false;
    ui.primary->click();
    return QTest::qWaitFor([&] { return standInCalled(QStringLiteral("gtk-update-icon-cache")); }, 30000);
}

bool TestInstallerWindow::waitForResult(Ui& ui, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            // A run has ended when the button reads Finish, or when it reads Install together with
            // the failure status. Install alone is not enough, because the window also shows
            // Install before any run.
            return ui.primary->text() == QLatin1String("Finish")
                   || (ui.primary->text() == QLatin1String("Install")
                       && ui.status->text() == QLatin1String("Installation failed."));
        },
        timeoutMs);
}

void TestInstallerWindow::construction_data()
{
    QTest::addColumn<bool>("systemDirExists");
    QTest::newRow("/usr/local writable") << true;
    QTest::newRow("/usr/local missing") << false;
}

void TestInstallerWindow::construction()
{
    QFETCH(bool, systemDirExists);
    const QString systemDir = m_systemRoot + QStringLiteral("/usr/local");
    // Removes any usr tree left by an earlier test, so the row alone decides whether the system
    // location exists.
    QDir(m_systemRoot + QStringLiteral("/usr")).removeRecursively();
    if (systemDirExists)
        QVERIFY(QDir().mkpath(systemDir));

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());

    // With usr/local present, the default is its brackmoor subdirectory. Without it, the default
    // falls back to .local/share/brackmoor in the home directory.
    const QString expectedDir = systemDirExists ? systemDir + QStringLiteral("/brackmoor")
                                                : QDir::homePath() + QStringLiteral("/.local/share/brackmoor");
    QCOMPARE(ui.dirEdit->text(), expectedDir);
    // Removed again straight after the check, so later tests see no system directory.
    QDir(m_systemRoot + QStringLiteral("/usr")).removeRecursively();

    QCOMPARE(window->windowTitle(), QString::fromLatin1(kAppTitle));
    QCOMPARE(ui.title->text(), QString::fromLatin1(kAppTitle));
    QCOMPARE(ui.subtitle->text(), QStringLiteral("Welcome to the Brackmoor installer.\nPlease select an installation "
                                                 "location and options below."));
    QCOMPARE(ui.group->title(), QStringLiteral("Installation Options"));
    QCOMPARE(ui.dirLabel->text(), QStringLiteral("Install Directory:"));
    QCOMPARE(ui.browse->text(), QStringLiteral("Browse..."));
    QCOMPARE(ui.browse->width(), 80);
    QVERIFY(ui.warning->text().isEmpty());
    const QStringList boxTexts{QStringLiteral("Create Desktop Shortcut"), QStringLiteral("Create Start Menu Shortcut"),
                               QStringLiteral("Add to System PATH")};
    // All three options start checked, in the order desktop, start menu, PATH.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(ui.checkBoxes[i]->text(), boxTexts[i]);
        QVERIFY2(ui.checkBoxes[i]->isChecked(), qPrintable(boxTexts[i]));
    }
    QVERIFY(ui.group->isVisible() && ui.group->isEnabled());
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(ui.primary->isVisible());
    QVERIFY(!ui.secondary->isVisible());
    QCOMPARE(ui.secondary->text(), QStringLiteral("Cancel"));
    // Progress and status stay hidden until a run starts; the secondary button is hidden, though
    // it already reads Cancel.
    QVERIFY(!ui.progress->isVisible());
    QVERIFY(!ui.status->isVisible());

    // The options rules come after the banner dialog's own, which stay in force.
    const QString sheet = window->styleSheet();
    // Each selector's first position in the window's style sheet is compared. The options group
    // rules must come after the primary button rule.
    const int bannerRule = sheet.indexOf(QStringLiteral("#primaryButton"));
    const int optionsRule = sheet.indexOf(QStringLiteral("#installOptionsGroup"));
    QVERIFY2(bannerRule >= 0 && optionsRule > bannerRule, qPrintable(sheet));
    QVERIFY(sheet.contains(QStringLiteral("image: url(:/resources/check_white.svg)")));
    QVERIFY(ui.group->parentWidget() == window->findChild<QWidget*>(QStringLiteral("contentWidget")));

    // The six slots, in their order, and nothing else of the window's own.
    const QMetaObject* meta = window->metaObject();
    QCOMPARE(QString::fromLatin1(meta->className()), QStringLiteral("InstallerWindow"));
    QCOMPARE(QString::fromLatin1(meta->superClass()->className()), QStringLiteral("BaseDialogWithBanner"));
    QStringList methods;
    // Starting at methodOffset skips everything inherited, so only the methods InstallerWindow
    // declares itself are listed, in declaration order. Because signals would appear here too, the
    // list also checks that the class declares none.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        methods << QString::fromLatin1(meta->method(i).methodSignature());
    QCOMPARE(methods, QStringList({"onBrowseInstallDirClicked()", "onCheckForUpdatesClicked()",
                                 "onProgressUpdated(int,QString)", "onInstallationCompleted(bool,QString)",
                                 "onUpdateCheckCompleted(bool,QString)", "onUpdateCheckFailed(QString)"}));
}

void TestInstallerWindow::chineseInterface()
{
    // Language "1" selects the zh_CN catalogue. It is set back to "0" once the window exists,
    // because the settings object is shared by every later test.
    BrackmoorSettings::instance().setValue(SLanguage, "1");
    // Each ignored message must actually appear during the test, so these three lines also check
    // that the catalogue was found and loaded.
    QTest::ignoreMessage(QtDebugMsg, "InstallerWindow: Loading translation for language: \"zh_CN\"");
    QTest::ignoreMessage(QtDebugMsg, "InstallerWindow: Trying to load translation from: \":/installer_zh_CN.qm\"");
    QTest::ignoreMessage(QtDebugMsg, "InstallerWindow: Successfully loaded translation");
    auto window = showWindow();
    BrackmoorSettings::instance().setValue(SLanguage, "0");
    Ui ui(window.get());
    QVERIFY(ui.complete());
    QCOMPARE(ui.title->text(), QStringLiteral("Brackmoor 安装程序"));
    QCOMPARE(ui.group->title(), QStringLiteral("安装选项"));
    QCOMPARE(ui.dirLabel->text(), QStringLiteral("安装目录："));
    QCOMPARE(ui.browse->text(), QStringLiteral("浏览..."));
    QCOMPARE(ui.primary->text(), QStringLiteral("安装"));
    QCOMPARE(ui.checkBoxes[0]->text(), QStringLiteral("创建桌面快捷方式"));
    QCOMPARE(ui.checkBoxes[2]->text(), QStringLiteral("添加到系统 PATH"));
    // A text the catalogue lacks keeps its English source.
    ui.dirEdit->clear();
    // An empty directory edit leads to exactly one box. Its title comes from the catalogue, while
    // its text stays in English.
    m_answerer->answer(QMessageBox::Ok);
    ui.primary->click();
    QTRY_COMPARE(m_answerer->boxes.size(), 1);
    QCOMPARE(m_answerer->boxes[0].title, QStringLiteral("无效的目录"));
    QCOMPARE(m_answerer->boxes[0].text, QStringLiteral("Please enter an installation directory."));
    window.reset();
}

// How validation prepares the row's directory before the window sees it. The value is passed
// through the data table as an int.
enum class Setup { None, File, NonEmpty, HiddenOnly, Missing };

void TestInstallerWindow::validation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("setup");
    QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
    QTest::addColumn<QStringList>("expectedBoxes");
    QTest::addColumn<bool>("runs");

    using B = QMessageBox::StandardButton;
    const QStringList invalid{QStringLiteral("Invalid Directory")};
    const QStringList notEmpty{QStringLiteral("Directory Not Empty")};
    // "@" stands for the scratch directory of the row.
    QTest::newRow("empty text") << QString() << int(Setup::None) << QList<B>{QMessageBox::Ok} << invalid << false;
    QTest::newRow("spaces only") << QStringLiteral("   \t ") << int(Setup::None) << QList<B>{QMessageBox::Ok}
                                 << invalid << false;
    // A plain file named "file" makes @/file/sub impossible to create.
    QTest::newRow("under a file") << QStringLiteral("@/file/sub") << int(Setup::File) << QList<B>{QMessageBox::Ok}
                                  << QStringList{QStringLiteral("Directory Creation Failed")} << false;
    QTest::newRow("not empty, No") << QStringLiteral("@/dir") << int(Setup::NonEmpty)
                                   << QList<B>{QMessageBox::No} << notEmpty << false;
    QTest::newRow("not empty, Yes") << QStringLiteral("@/dir") << int(Setup::NonEmpty)
                                    << QList<B>{QMessageBox::Yes} << notEmpty << true;
    // A directory holding only dot entries counts as empty, so no question is asked.
    QTest::newRow("hidden entries only") << QStringLiteral("@/dir") << int(Setup::HiddenOnly) << QList<B>{}
                                         << QStringList{} << true;
    // The missing parents a and b are created on the way.
    QTest::newRow("missing, with parents") << QStringLiteral("@/a/b/dir") << int(Setup::Missing) << QList<B>{}
                                           << QStringList{} << true;
    // Blanks before and after the text are trimmed, so the tool lands in @/dir and nothing is made
    // under the untrimmed text.
    QTest::newRow("surrounding spaces") << QStringLiteral("  @/dir \t") << int(Setup::Missing) << QList<B>{}
                                        << QStringList{} << true;
}

void TestInstallerWindow::validation()
{
    QFETCH(QString, text);
    QFETCH(int, setup);
    QFETCH(QList<QMessageBox::StandardButton>, answers);
    QFETCH(QStringList, expectedBoxes);
    QFETCH(bool, runs);

    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    // Every "@" becomes the row's temporary directory. For example, "  @/dir \t" turns into "
    // <tmp>/dir \t", and dir then holds "<tmp>/dir".
    text.replace(QLatin1Char('@'), rowDir.path());
    const QString dir = text.trimmed();
    switch (Setup(setup)) {
    case Setup::File:
        QVERIFY(writeFile(rowDir.filePath(QStringLiteral("file")), "x"));
        break;
    case Setup::NonEmpty:
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFile(dir + QStringLiteral("/keep.txt"), "mine"));
        break;
    case Setup::HiddenOnly:
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/.config")));
        QVERIFY(writeFile(dir + QStringLiteral("/.hidden"), "x"));
        break;
    case Setup::None:
    case Setup::Missing:
        break;
    }

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(text);
    m_answerer->answer(answers);
    ui.primary->click();

    if (runs) {
        // On timeout the status text is printed, to show where the run stopped.
        QVERIFY2(waitForResult(ui), qPrintable(ui.status->text()));
        QCOMPARE(ui.status->text(), QStringLiteral("Installation completed successfully."));
        QCOMPARE(ui.primary->text(), QStringLiteral("Finish"));
        const QString tool = dir + QStringLiteral("/bkmr");
        // The run must leave an executable bkmr and an uninstall.sh in the trimmed directory.
        QVERIFY2(QFileInfo(tool).isExecutable(), qPrintable(tool));
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/uninstall.sh")));
        // The run used the trimmed path: nothing was made under the text as typed.
        if (text != dir)
            QCOMPARE(QDir(rowDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList{QStringLiteral("dir")});
    } else {
        // Waits for the expected number of boxes. The short pause after it gives a box that should
        // not come the time to appear anyway.
        QTRY_COMPARE(m_answerer->boxes.size(), expectedBoxes.size());
        QTest::qWait(100);
        QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
        QVERIFY(ui.group->isVisible());
        QVERIFY(!ui.progress->isVisible());
        // Skipped for the empty-text rows, whose dir would otherwise turn the check into "/bkmr".
        if (!dir.isEmpty())
            QVERIFY2(!QFileInfo::exists(dir + QStringLiteral("/bkmr")), qPrintable(dir));
    }
    QCOMPARE(m_answerer->titles(), expectedBoxes);
    QCOMPARE(m_answerer->unexpected, QStringList());
    // Whatever the answer, the user's keep.txt keeps its content.
    if (Setup(setup) == Setup::NonEmpty)
        QCOMPARE(readFile(dir + QStringLiteral("/keep.txt")), QByteArray("mine"));
    // The not-empty question is asked with a question icon and fixed text.
    if (!expectedBoxes.isEmpty() && expectedBoxes[0] == QLatin1String("Directory Not Empty")) {
        QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("question"));
        QCOMPARE(m_answerer->boxes[0].text,
                 QStringLiteral("The selected directory is not empty. Installing in a non-empty directory may "
                                "overwrite existing files.\n\nDo you want to continue?"));
    }
    // A directory that cannot be created gives a warning that asks for another location.
    if (expectedBoxes == QStringList{QStringLiteral("Directory Creation Failed")}) {
        QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("warning"));
        QCOMPARE(m_answerer->boxes[0].text, QStringLiteral("Failed to create the installation directory. Please "
                                                           "select a different location."));
    }
}

// Unwritable: the directory exists without write permission. CreatedUnwritable: it does not exist
// yet, and the window creates it itself under a umask that takes away write permission.
enum class Target { Unwritable, CreatedUnwritable };

void TestInstallerWindow::permission_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<int>("elevationExit");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QStringList>("expectedBoxes");
    QTest::addColumn<QString>("expectedCall");
    QTest::addColumn<bool>("closes");

    const QString warning = QStringLiteral("Permission Warning");
    const QString error = QStringLiteral("Permission Error");
    // The expected tail of every elevation call: this test program's own path, then "--reason" and
    // kReason, logged with spaces between the words.
    const QString elevated = QStringLiteral("%1 --reason %2").arg(QCoreApplication::applicationFilePath(), kReason);
    // Declining the permission warning stops the install with no further box and no tool called,
    // even with pkexec present.
    QTest::newRow("No stops silently") << int(Target::Unwritable) << QStringList{"pkexec"} << 0 << QMessageBox::No
                                       << QStringList{warning} << QString() << false;
    QTest::newRow("created directory stays after No")
        << int(Target::CreatedUnwritable) << QStringList{} << 0 << QMessageBox::No << QStringList{warning}
        << QString() << false;
    // Accepting with no elevation tool on PATH ends in the error box.
    QTest::newRow("no elevation tool") << int(Target::Unwritable) << QStringList{} << 0 << QMessageBox::Yes
                                       << QStringList{warning, error} << QString() << false;
    // pkexec is tried first, and its exit code 1 ends the attempt. sudo and xterm are present but
    // must not be called.
    QTest::newRow("pkexec refused, sudo not tried")
        << int(Target::Unwritable) << QStringList{"pkexec", "sudo", "xterm"} << 1 << QMessageBox::Yes
        << QStringList{warning, error} << QStringLiteral("pkexec ") + elevated << false;
    QTest::newRow("sudo in a terminal") << int(Target::Unwritable) << QStringList{"sudo", "xterm"} << 0
                                        << QMessageBox::Yes << QStringList{warning, error}
                                        << QStringLiteral("xterm -e sudo ") + elevated << false;
    // gksu is picked before sudo. Its success closes the window as accepted, without any run in
    // this process.
    QTest::newRow("elevated copy succeeded") << int(Target::Unwritable) << QStringList{"gksu", "sudo"} << 0
                                             << QMessageBox::Yes << QStringList{warning}
                                             << QStringLiteral("gksu ") + elevated << true;
}

void TestInstallerWindow::permission()
{
    // As root every directory is writable, so the row is run again as nobody in a child, and only
    // that result counts here.
    if (geteuid() == 0) {
        QVERIFY(testsupport::runCurrentRowAsNobody());
        return;
    }
    QFETCH(int, target);
    QFETCH(QStringList, tools);
    QFETCH(int, elevationExit);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QStringList, expectedBoxes);
    QFETCH(QString, expectedCall);
    QFETCH(bool, closes);

    // Each listed tool exits with the row's code. Tools not listed are absent from PATH.
    for (const QString& tool : tools)
        installStandIn(tool, QStringLiteral("exit %1\n").arg(elevationExit).toUtf8());

    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(dir);
    // Two answers are queued: the row's answer to the permission warning, then Ok for a possible
    // error box. When no error box comes, the Ok is simply never used.
    m_answerer->answer(answer);
    m_answerer->answer(QMessageBox::Ok);

    mode_t oldMask = 0;
    if (Target(target) == Target::Unwritable) {
        QVERIFY(QDir().mkpath(dir));
        // r-x for the owner only. A process that is not root then cannot write inside.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
    } else {
        // The directory is made by the window itself, unwritable through the mask, before the write
        // test: declining elevation must leave it in place.
        oldMask = umask(0277);
    }
    // The click returns only after the nested dialogs have been answered, so the old mask comes
    // back right after it. A umask of 0277 turns a directory made with 0777 into one with 0500.
    ui.primary->click();
    if (Target(target) == Target::CreatedUnwritable)
        umask(oldMask);

    if (closes)
        QTRY_VERIFY(!window->isVisible());
    QTRY_COMPARE(m_answerer->boxes.size(), expectedBoxes.size());
    if (!expectedCall.isEmpty())
        QTRY_VERIFY2(standInCalls().contains(expectedCall), qPrintable(standInCalls().join(QLatin1Char('\n'))));
    // A short pause to catch any late box or tool call before counting.
    QTest::qWait(200);
    QCOMPARE(m_answerer->titles(), expectedBoxes);
    QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("warning"));
    QCOMPARE(m_answerer->boxes[0].text, QStringLiteral("You may not have permission to write to the selected "
                                                       "directory. Would you like to try to request elevated "
                                                       "permissions?"));
    if (expectedBoxes.size() > 1) {
        QCOMPARE(m_answerer->boxes[1].kind, QStringLiteral("critical"));
        QCOMPARE(m_answerer->boxes[1].text, QStringLiteral("Failed to obtain necessary permissions. Please try "
                                                           "running the installer as administrator."));
    }
    // Exactly one elevation tool was used, or none.
    int elevationCalls = 0;
    // Counts lines that start with any elevation tool name and a space. "xterm -e sudo ..." counts
    // once, as xterm, because only the start of each line is compared.
    for (const QString& call : standInCalls()) {
        for (const char* tool : {"pkexec", "gksu", "kdesudo", "sudo", "xterm"})
            elevationCalls += call.startsWith(QString::fromLatin1(tool) + QLatin1Char(' ')) ? 1 : 0;
    }
    QCOMPARE(elevationCalls, expectedCall.isEmpty() ? 0 : 1);
    // No run of this instance in any case: the directory holds nothing but what was there.
    QVERIFY(QFileInfo(dir).isDir());
    // Empty: nothing was written into the directory in any row.
    QVERIFY(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    QVERIFY(!standInCalled(QStringLiteral("gtk-update-icon-cache")));
    if (closes) {
        // The accepted result here is what the elevated path leaves behind; no run happened in
        // this process.
        QCOMPARE(window->result(), int(QDialog::Accepted));
    } else {
        QVERIFY(window->isVisible());
        QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
        QVERIFY(ui.group->isVisible());
    }
    // Gives the owner write permission back so that QTemporaryDir can remove the directory.
    QFile::setPermissions(dir, kExecutable);
}

void TestInstallerWindow::browse()
{
    if (geteuid() == 0) {
        QVERIFY(testsupport::runCurrentRowAsNobody());
        return;
    }
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString writable = rowDir.filePath(QStringLiteral("writable"));
    const QString unwritable = rowDir.filePath(QStringLiteral("unwritable"));
    QVERIFY(QDir().mkpath(writable));
    QVERIFY(QDir().mkpath(unwritable));
    // r-x for the owner only, so that choosing this directory should bring up the warning.
    QVERIFY(QFile::setPermissions(unwritable, QFile::ReadOwner | QFile::ExeOwner));
    const QString warningText = QStringLiteral("Warning: You may not have permission to write to this directory.");

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(writable);

    struct Step {
        QString choice;
        QString expectedEdit;
        QString expectedWarning;
    };
    // Each step queues one chooser answer and checks the edit and the warning afterwards. The
    // chooser must open at the edit's text from before the click.
    const QList<Step> steps{
        {unwritable, unwritable, warningText},
        {QString(), unwritable, warningText}, // Cancel keeps the edit and the warning.
        {writable, writable, QString()},
        {QString(), writable, QString()},
    };
    for (const Step& step : steps) {
        const QString start = ui.dirEdit->text();
        m_answerer->choose(step.choice);
        // The chooser is answered inside its own event loop, so when click() returns the edit
        // already shows the result.
        ui.browse->click();
        QCOMPARE(ui.dirEdit->text(), step.expectedEdit);
        QCOMPARE(ui.warning->text(), step.expectedWarning);
        QCOMPARE(m_answerer->chooserTitle, QStringLiteral("Select Installation Directory"));
        QCOMPARE(m_answerer->chooserStart, start);
        QVERIFY(m_answerer->chooserOptionsRight);
        if (!step.expectedWarning.isEmpty()) {
            // Orange, in a colour of its own; typing neither sets nor clears it.
            QVERIFY2(ui.warning->styleSheet().contains(QStringLiteral("color: #FF5722;")),
                     qPrintable(ui.warning->styleSheet()));
            // Typing changes the edit but leaves the warning as it was; the text is then put back
            // so the next step starts from it.
            QTest::keyClicks(ui.dirEdit, QStringLiteral("x"));
            QCOMPARE(ui.warning->text(), step.expectedWarning);
            ui.dirEdit->setText(step.expectedEdit);
        }
    }
    QCOMPARE(m_answerer->unexpected, QStringList());
    // Write permission comes back so that the temporary directory can be removed.
    QFile::setPermissions(unwritable, kExecutable);
}

// The ways a user can leave the window; rows store them as an int.
enum class Way { PrimaryButton, CloseButton, Escape, WindowClose };

// Leaves the window the way a user would: its primary button, its close button, Escape or the
// window manager.
void leaveBy(Way way, const Ui& ui, InstallerWindow* window)
{
    switch (way) {
    case Way::PrimaryButton:
        ui.primary->click();
        break;
    case Way::CloseButton:
        ui.close->click();
        break;
    case Way::Escape:
        QTest::keyClick(window, Qt::Key_Escape);
        break;
    case Way::WindowClose:
        // Closes the QWindow, which is the route a window manager close takes, rather than calling
        // QWidget::close.
        window->windowHandle()->close();
        break;
    }
}

void TestInstallerWindow::cancelQuestion_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<bool>("confirm");
    const struct {
        const char* name;
        Way way;
    } ways[] = {{"Cancel button", Way::PrimaryButton},
                {"banner close button", Way::CloseButton},
                {"Escape", Way::Escape},
                {"window manager close", Way::WindowClose}};
    // Two rows for each way, eight in all, named for example "Escape, No".
    for (const auto& way : ways) {
        QTest::addRow("%s, No", way.name) << int(way.way) << false;
        QTest::addRow("%s, Yes", way.name) << int(way.way) << true;
    }
}

void TestInstallerWindow::cancelQuestion()
{
    QFETCH(int, way);
    QFETCH(bool, confirm);
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(dir);
    // Starting a held run puts the window in its installing state until the hold file goes.
    QVERIFY(startHeldRun(ui));

    // The installing state while the platform step is held.
    QTRY_COMPARE(ui.progress->value(), 60);
    // 60 is the progress value for the held platform step, and the status names that step.
    QCOMPARE(ui.status->text(), QStringLiteral("Performing platform-specific tasks..."));
    QVERIFY(ui.progress->isVisible());
    QCOMPARE(ui.primary->text(), QStringLiteral("Cancel"));
    QVERIFY(!ui.secondary->isVisible());
    QVERIFY(!ui.group->isVisible());
    // While installing, the options, the edit and the browse button are all disabled.
    QVERIFY(!ui.group->isEnabled() && !ui.dirEdit->isEnabled() && !ui.browse->isEnabled());

    // Yes needs a second answer, for the error box that follows it. No leaves the run going.
    m_answerer->answer(confirm ? QMessageBox::Yes : QMessageBox::No);
    if (confirm)
        m_answerer->answer(QMessageBox::Ok);
    leaveBy(Way(way), ui, window.get());
    // Every way of leaving asks the same question first and leaves the window up.
    QTRY_COMPARE(m_answerer->boxes.size(), confirm ? 2 : 1);
    QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("question"));
    QCOMPARE(m_answerer->boxes[0].title, QStringLiteral("Cancel Installation"));
    QCOMPARE(m_answerer->boxes[0].text, QStringLiteral("Are you sure you want to cancel the installation?"));
    QVERIFY(window->isVisible());

    if (!confirm) {
        QCOMPARE(ui.primary->text(), QStringLiteral("Cancel"));
        QVERIFY(ui.progress->isVisible());
        // Releasing the hold lets the declined run go on to a normal finish.
        QFile::remove(m_hold);
        QVERIFY(waitForResult(ui));
        QCOMPARE(ui.status->text(), QStringLiteral("Installation completed successfully."));
        // A declined cancel adds no box of its own to the finished run.
        QCOMPARE(m_answerer->boxes.size(), 1);
    } else {
        QCOMPARE(m_answerer->boxes[1].kind, QStringLiteral("critical"));
        QCOMPARE(m_answerer->boxes[1].title, QStringLiteral("Installation Failed"));
        QCOMPARE(m_answerer->boxes[1].text, QStringLiteral("Failed to install Brackmoor: Installation was cancelled."));
        QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
        // The worker is still held in the tool: Install waits for it.
        QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));
        // Install stays disabled until the cancelled worker has stopped.
        QVERIFY(!ui.primary->isEnabled());
        QVERIFY(!ui.progress->isVisible());
        QVERIFY(!ui.group->isVisible());
        QVERIFY(ui.group->isEnabled() && ui.dirEdit->isEnabled());
        // Whatever the held worker still does once released, the window shows no second result.
        // The worker's stopped() comes after everything else it sent, so once Install is enabled
        // again nothing of the run is still on its way.
        QFile::remove(m_hold);
        QTRY_VERIFY_WITH_TIMEOUT(ui.primary->isEnabled(), 30000);
        QCoreApplication::processEvents();
        // Still two boxes after the released worker's last events, and the status ends at failure.
        QCOMPARE(m_answerer->boxes.size(), 2);
        QCOMPARE(ui.status->text(), QStringLiteral("Installation failed."));
        QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
        QVERIFY(ui.primary->isEnabled());
    }
    // installationSucceeded follows the outcome: true only when the cancel was declined.
    QCOMPARE(window->installationSucceeded(), !confirm);
    QVERIFY(window->isVisible());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::installAgainAfterCancel()
{
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(dir);
    QVERIFY(startHeldRun(ui));
    // Yes to the cancel question, Ok to the error box that follows it.
    m_answerer->answer({QMessageBox::Yes, QMessageBox::Ok});
    ui.primary->click();
    QTRY_COMPARE(m_answerer->boxes.size(), 2);

    // The cancelled run's worker is still held in a tool: Install waits for it and says so, and a
    // click on it asks nothing and shows no error.
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(ui.primary->isVisible());
    QVERIFY(!ui.primary->isEnabled());
    QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));
    QVERIFY(ui.status->isVisible());
    QVERIFY(!ui.progress->isVisible());
    // The click and the Return key both go to the disabled button, so no box may follow from
    // either.
    ui.primary->click();
    QTest::keyClick(window.get(), Qt::Key_Return);
    // The pause gives any box or status change the time to show up before the counts are checked.
    QTest::qWait(300);
    QCOMPARE(m_answerer->boxes.size(), 2);
    QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));

    // Once it has ended, Install runs again with the same choices.
    QFile::remove(m_hold);
    // The released worker ends the cancelled run, which enables Install again, with the status at
    // failure.
    QTRY_VERIFY_WITH_TIMEOUT(ui.primary->isEnabled(), 30000);
    QCOMPARE(ui.status->text(), QStringLiteral("Installation failed."));
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    m_answerer->answer(QMessageBox::Yes); // the directory holds the first run's files
    ui.primary->click();
    // The second run finds the first run's files, so the not-empty question comes first.
    QTRY_COMPARE(m_answerer->boxes.size(), 3);
    QCOMPARE(m_answerer->boxes[2].title, QStringLiteral("Directory Not Empty"));
    QVERIFY(waitForResult(ui));
    QCOMPARE(ui.status->text(), QStringLiteral("Installation completed successfully."));
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::closeWhileStopping_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("Escape") << int(Way::Escape);
    QTest::newRow("window manager close") << int(Way::WindowClose);
    QTest::newRow("banner close button") << int(Way::CloseButton);
}

// Closed while a cancelled run's worker is still inside a step, the window stays and says what it
// waits for, then closes by itself once the worker has stopped.
void TestInstallerWindow::closeWhileStopping()
{
    QFETCH(int, way);
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(rowDir.filePath(QStringLiteral("target")));
    QVERIFY(startHeldRun(ui));
    m_answerer->answer({QMessageBox::Yes, QMessageBox::Ok});
    ui.primary->click();
    QTRY_COMPARE(m_answerer->boxes.size(), 2);
    QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));
    // Made after the cancel, so the spy counts only the finished() that comes from the close.
    QSignalSpy finished(window.get(), &QDialog::finished);

    // The close is held back: no finished() yet, and the waiting status stays.
    leaveBy(Way(way), ui, window.get());
    QVERIFY(window->isVisible());
    QCOMPARE(finished.size(), 0);
    QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));
    QVERIFY(ui.status->isVisible());
    QVERIFY(!ui.primary->isEnabled());
    QCOMPARE(m_answerer->boxes.size(), 2);

    QFile::remove(m_hold);
    // finished() must come once the worker stops, with Rejected, and without any further user
    // action.
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!window->isVisible());
    QCOMPARE(window->installationSucceeded(), false);
    QCOMPARE(m_answerer->boxes.size(), 2);
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::stuckCancelledRunClosesTheWindow_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("left alone after the cancel") << false;
    QTest::newRow("closed while it stops") << true;
}

// A cancelled run whose worker does not leave its step in a few seconds may never leave it, and no
// new run can start before it does: the window closes by itself, whether or not it was asked to,
// so that the process can end (the manager ends it when it goes with the worker still inside).
void TestInstallerWindow::stuckCancelledRunClosesTheWindow()
{
    QFETCH(bool, close);
    // No time limit that would end the tool, and the step with it, before the window gives up.
    qputenv("BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS", "600000");
    // The guard unsets the variable at the end of the test, whatever the outcome.
    const auto noLimit = qScopeGuard([] { qunsetenv("BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS"); });
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(rowDir.filePath(QStringLiteral("target")));
    QVERIFY(startHeldRun(ui));
    // Should a check fail, the worker is let go before the window goes, so that the manager does
    // not end this test program with it.
    const auto release = qScopeGuard([this] { QFile::remove(m_hold); });
    m_answerer->answer({QMessageBox::Yes, QMessageBox::Ok});
    ui.primary->click();
    QTRY_COMPARE(m_answerer->boxes.size(), 2);
    // Made after the cancel, so the spy sees only the window closing itself.
    QSignalSpy finished(window.get(), &QDialog::finished);
    // In one row the window is also asked to close with Escape, and the result must be the same as
    // when it is left alone.
    if (close)
        leaveBy(Way::Escape, ui, window.get());
    QCOMPARE(ui.status->text(), QStringLiteral("Waiting for the cancelled installation to stop..."));

    // The tool still holds the worker when the window goes.
    QVERIFY(finished.wait(30000));
    QVERIFY(QFile::exists(m_hold));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!window->isVisible());
    QCOMPARE(m_answerer->boxes.size(), 2);
    QCOMPARE(m_answerer->unexpected, QStringList());

    // Let go, the worker stops, the window comes to rest without a second close, and it can go
    // without taking the test with it.
    QFile::remove(m_hold);
    // Once released, the worker ends the run as failed, after the window is already closed.
    QTRY_COMPARE_WITH_TIMEOUT(ui.status->text(), QStringLiteral("Installation failed."), 30000);
    QCoreApplication::processEvents();
    // The worker stopping brings no second finished().
    QCOMPARE(finished.size(), 1);
    QVERIFY(!window->isVisible());
}

void TestInstallerWindow::failedRunThenRetry()
{
    // No shell start-up file: the search-path step fails after everything else is in place.
    QFile::remove(QDir::homePath() + QStringLiteral("/.bashrc"));
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(dir);
    // The desktop shortcut is turned off so the later check can tell the menu entry's copy from a
    // shortcut.
    ui.checkBoxes[0]->setChecked(false); // no desktop shortcut of its own
    // Ok for the single Installation Failed box of the first run.
    m_answerer->answer(QMessageBox::Ok);
    ui.primary->click();
    QVERIFY(waitForResult(ui));
    QCOMPARE(m_answerer->titles(), QStringList{QStringLiteral("Installation Failed")});
    QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("critical"));
    QCOMPARE(m_answerer->boxes[0].text, QStringLiteral("Failed to install Brackmoor: Failed to update environment "
                                                       "variables."));
    // The message may carry the directory's name: shown as text, never as markup.
    QCOMPARE(m_answerer->boxes[0].format, Qt::PlainText);
    // After a failure the window is back at Install, with progress hidden.
    QCOMPARE(ui.status->text(), QStringLiteral("Installation failed."));
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(!ui.progress->isVisible());
    // The options stay hidden but hold their values, and can be changed no more by the user.
    QVERIFY(!ui.group->isVisible());
    QVERIFY(ui.group->isEnabled());
    QVERIFY(!ui.checkBoxes[0]->isChecked());
    QVERIFY(!window->installationSucceeded());

    const QString profile = QDir::homePath() + QStringLiteral("/.profile");
    // A .profile gives the search-path step a file to write into, so the second run succeeds.
    QVERIFY(writeFile(profile, "# login\n"));
    m_answerer->answer(QMessageBox::Yes); // the directory holds the first run's files now
    ui.primary->click();
    QVERIFY(waitForResult(ui));
    QCOMPARE(ui.primary->text(), QStringLiteral("Finish"));
    QVERIFY(window->installationSucceeded());
    QCOMPARE(m_answerer->titles(),
             QStringList({QStringLiteral("Installation Failed"), QStringLiteral("Directory Not Empty")}));
    // The search-path entry is marked with the installer's comment and names the install
    // directory.
    QVERIFY2(readFile(profile).contains("# Added by Brackmoor Installer"), readFile(profile).constData());
    QVERIFY(readFile(profile).contains(dir.toUtf8()));
    // Still no shortcut of its own: the desktop holds the menu entry's copy with its comment.
    const QByteArray launcher = readFile(QDir::homePath() + QStringLiteral("/Desktop/Brackmoor.desktop"));
    // The desktop file carries the menu entry's Comment line.
    QVERIFY2(launcher.contains("\nComment=Secure Git Repository Manager\n"), launcher.constData());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::finish_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("Finish starts bkmr -D") << int(Way::PrimaryButton);
    QTest::newRow("close button only closes") << int(Way::CloseButton);
    QTest::newRow("Escape only closes") << int(Way::Escape);
    QTest::newRow("window manager close only closes") << int(Way::WindowClose);
}

// However the finished window goes, it reports its installation as done: an elevated copy's exit
// code is made of that.
void TestInstallerWindow::finish()
{
    QFETCH(int, way);
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    QVERIFY(!window->installationSucceeded());
    ui.dirEdit->setText(dir);
    ui.primary->click();
    QVERIFY(waitForResult(ui));
    QCOMPARE(ui.primary->text(), QStringLiteral("Finish"));
    QVERIFY(ui.primary->isVisible());
    QVERIFY(!ui.secondary->isVisible());
    QVERIFY(!ui.progress->isVisible());
    QCOMPARE(ui.status->text(), QStringLiteral("Installation completed successfully."));
    QVERIFY(window->installationSucceeded());

    // Measures from the moment of leaving until the window is gone.
    QElapsedTimer clock;
    clock.start();
    leaveBy(Way(way), ui, window.get());
    if (Way(way) == Way::PrimaryButton) {
        QVERIFY(window->isVisible());
        QTRY_COMPARE(readFile(m_bkmrRecord), QByteArray("-D\n"));
        QTRY_VERIFY(!window->isVisible());
        // Finish keeps the window up for at least 450 ms after starting bkmr -D.
        QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
    }
    QTRY_VERIFY(!window->isVisible());
    // The other ways must not start bkmr. After 700 ms, longer than Finish's delay, the record is
    // still empty.
    if (Way(way) != Way::PrimaryButton) {
        QTest::qWait(700);
        QCOMPARE(readFile(m_bkmrRecord), QByteArray());
    }
    // Finish and the banner close button accept; Escape and the window manager close reject.
    const bool accepted = Way(way) == Way::PrimaryButton || Way(way) == Way::CloseButton;
    QCOMPARE(window->result(), int(accepted ? QDialog::Accepted : QDialog::Rejected));
    // installationSucceeded stays true however the window was left.
    QVERIFY(window->installationSucceeded());
    QCOMPARE(m_answerer->boxes.size(), 0);
}

// The checker answers that updateAnswers plays to the window, one per row.
enum class Answer { NoUpdate, UpdateDeclined, UpdateAccepted, Failed };

void TestInstallerWindow::updateAnswers_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("expectedBoxes");
    QTest::addColumn<QString>("expectedStatus");
    QTest::addColumn<bool>("opensReleasePage");
    QTest::newRow("no update") << int(Answer::NoUpdate) << QStringList{QStringLiteral("No Updates Available")}
                               << QStringLiteral("You are already using the latest version.") << false;
    QTest::newRow("update, No") << int(Answer::UpdateDeclined) << QStringList{QStringLiteral("Update Available")}
                                << QString() << false;
    QTest::newRow("update, Yes, no download address")
        << int(Answer::UpdateAccepted) << QStringList{QStringLiteral("Update Available")} << QString() << true;
    QTest::newRow("check failed") << int(Answer::Failed) << QStringList{}
                                  << QStringLiteral("Update check failed. Please check your network connection.")
                                  << false;
}

void TestInstallerWindow::updateAnswers()
{
    QFETCH(int, answer);
    QFETCH(QStringList, expectedBoxes);
    QFETCH(QString, expectedStatus);
    QFETCH(bool, opensReleasePage);
    UrlRecorder browser;
    // Routes http and https opened through QDesktopServices to browser.open, so no browser starts.
    for (const char* scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());

    switch (Answer(answer)) {
    case Answer::NoUpdate:
        m_answerer->answer(QMessageBox::Ok);
        // The slot is called directly, as the checker would call it. false, with an empty message,
        // is the no-update answer.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onUpdateCheckCompleted", Q_ARG(bool, false),
                                          Q_ARG(QString, QString())));
        break;
    case Answer::UpdateDeclined:
    case Answer::UpdateAccepted:
        m_answerer->answer(Answer(answer) == Answer::UpdateAccepted ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onUpdateCheckCompleted", Q_ARG(bool, true),
                                          Q_ARG(QString, QStringLiteral("Version 9 is out"))));
        // value(0) yields an empty Box when nothing was recorded, so a missing box makes this
        // comparison fail instead of crashing.
        QCOMPARE(m_answerer->boxes.value(0).text,
                 QStringLiteral("A new version is available: Version 9 is out\n\nWould you like to download it now?"));
        break;
    case Answer::Failed:
        // A failed check shows no box, only the status line.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onUpdateCheckFailed", Q_ARG(QString, QStringLiteral("x"))));
        break;
    }
    QCOMPARE(m_answerer->titles(), expectedBoxes);
    // An empty expected status means the label must stay hidden.
    if (expectedStatus.isEmpty()) {
        QVERIFY(!ui.status->isVisible());
    } else {
        QCOMPARE(ui.status->text(), expectedStatus);
        QVERIFY(ui.status->isVisible());
    }
    // The handlers are removed before browser goes out of scope.
    for (const char* scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // The checker has read no description, so there is no valid download address.
    QCOMPARE(browser.opened, opensReleasePage ? QList<QUrl>{QUrl(QStringLiteral(BRACKMOOR_RELEASE_PAGE))}
                                              : QList<QUrl>{});
    // Outside upgrade mode an answer of the checker leaves the window's buttons alone.
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(ui.primary->isVisible());
    QVERIFY(!ui.progress->isVisible());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::relativeDirectory_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("belowHome"); // where a leading "~/" installs; empty: refused

    QTest::newRow("plain name") << QStringLiteral("rel-dir") << QString();
    QTest::newRow("dot") << QStringLiteral("./rel-dir") << QString();
    QTest::newRow("dot dot") << QStringLiteral("../rel-dir") << QString();
    // "~someone/" is not expanded; only "~/" is.
    QTest::newRow("tilde of another user") << QStringLiteral("~someone/dir") << QString();
    QTest::newRow("tilde") << QStringLiteral("~/tilde-dir") << QStringLiteral("tilde-dir");
    // Blanks are trimmed before the "~/" is recognised, and the space inside the name is kept.
    QTest::newRow("tilde, spaces around") << QStringLiteral("  ~/spaced dir \t") << QStringLiteral("spaced dir");
}

// A relative path would be taken from the installer's working directory, and so would its search
// path entry and menu entry: "~/" stands for the home directory, anything else relative is refused.
void TestInstallerWindow::relativeDirectory()
{
    QFETCH(QString, text);
    QFETCH(QString, belowHome);
    QTemporaryDir workingDir;
    QVERIFY(workingDir.isValid());
    // An empty temporary working directory, so that anything created relative to it shows up in
    // the final check.
    const QString savedWorkingDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workingDir.path()));
    // The guard is declared after workingDir and so runs before it is destroyed: the process
    // leaves the directory before it is removed.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(savedWorkingDir); });

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    ui.dirEdit->setText(text);
    // Only the refused rows expect a box, so only they queue an Ok.
    if (belowHome.isEmpty())
        m_answerer->answer(QMessageBox::Ok);
    ui.primary->click();

    if (belowHome.isEmpty()) {
        QTRY_COMPARE(m_answerer->boxes.size(), 1);
        QTest::qWait(100);
        QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("warning"));
        QCOMPARE(m_answerer->boxes[0].title, QStringLiteral("Invalid Directory"));
        // The message quotes the input after trimming, for example "~someone/dir".
        QCOMPARE(m_answerer->boxes[0].text,
                 QStringLiteral("The installation directory \"%1\" is a relative path. Please enter a full path "
                                "that starts with \"/\", or with \"~/\" for a directory in your home directory.")
                     .arg(text.trimmed()));
        QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
        QVERIFY(ui.group->isVisible());
        // A refused row never reaches the platform step.
        QVERIFY(!standInCalled(QStringLiteral("gtk-update-icon-cache")));
    } else {
        QVERIFY2(waitForResult(ui), qPrintable(ui.status->text()));
        QCOMPARE(ui.status->text(), QStringLiteral("Installation completed successfully."));
        const QString dir = QDir::homePath() + QLatin1Char('/') + belowHome;
        QVERIFY2(QFileInfo(dir + QStringLiteral("/bkmr")).isExecutable(), qPrintable(dir));
        const QByteArray bashrc = readFile(QDir::homePath() + QStringLiteral("/.bashrc"));
        // PlatformUtils builds the expected export line and Exec value, so the checks follow
        // whatever quoting those functions give a name with a space.
        QVERIFY2(bashrc.contains(PlatformUtils::pathExportLine(dir).toUtf8() + '\n'), bashrc.constData());
        const QByteArray entry = readFile(QDir::homePath() + QStringLiteral("/.local/share/applications/Brackmoor.desktop"));
        QVERIFY2(entry.contains("\nExec=" + PlatformUtils::desktopExecArgument(dir + QStringLiteral("/Brackmoor")).toUtf8()
                                + '\n'),
                 entry.constData());
        QCOMPARE(m_answerer->boxes.size(), 0);
    }
    // Nothing of it lands in the working directory.
    QCOMPARE(QDir(workingDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::defaultDirectoryWithoutHomeVariable_data()
{
    QTest::addColumn<bool>("unset");
    QTest::newRow("HOME unset") << true;
    QTest::newRow("HOME empty") << false;
}

// Without HOME the home directory is the one the password database names, as for the settings;
// it runs as nobody, whose entry names a directory that does not exist, so that nothing real is read.
void TestInstallerWindow::defaultDirectoryWithoutHomeVariable()
{
    // Re-runs the row as nobody when started as root, so that the password entry read below is
    // nobody's.
    if (geteuid() == 0) {
        QVERIFY(testsupport::runCurrentRowAsNobody());
        return;
    }
    QFETCH(bool, unset);
    // The entry's home must be an absolute path for the expected default.
    const passwd* account = getpwuid(geteuid());
    QVERIFY(account != nullptr && account->pw_dir != nullptr && *account->pw_dir == '/');
    const QString expected = QFile::decodeName(account->pw_dir) + QStringLiteral("/.local/share/brackmoor");
    // Without usr/local the default comes from the home directory.
    QDir(m_systemRoot + QStringLiteral("/usr")).removeRecursively();
    EnvironmentChange environment;
    // XDG_DATA_HOME is unset too, so the default is built from the home directory alone.
    environment.unset("XDG_DATA_HOME");
    if (unset)
        environment.unset("HOME");
    else
        environment.set("HOME", QByteArray(""));

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    QCOMPARE(ui.dirEdit->text(), expected);
}

// An account without a password entry and without HOME has no home directory: the window says so
// and installs nothing, wherever the directory edit points.
void TestInstallerWindow::noHomeDirectory()
{
    // An account that has a password entry re-runs the test without one, through testsupport. Only
    // then do the missing HOME and the user database agree that there is no home.
    if (getpwuid(geteuid()) != nullptr) {
        QVERIFY(testsupport::runCurrentRowWithoutAccount());
        return;
    }
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QString dir = rowDir.filePath(QStringLiteral("target"));
    QDir(m_systemRoot + QStringLiteral("/usr")).removeRecursively();
    EnvironmentChange environment;
    environment.unset("HOME");
    // With XDG_DATA_HOME also gone, nothing is left to build a default from.
    environment.unset("XDG_DATA_HOME");

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    const QString defaultDir = ui.dirEdit->text();
    ui.dirEdit->setText(dir);
    // Ok for the single No Home Directory box.
    m_answerer->answer(QMessageBox::Ok);
    ui.primary->click();
    QTRY_VERIFY(!m_answerer->boxes.isEmpty());
    QTest::qWait(300);
    QCOMPARE(m_answerer->titles(), QStringList{QStringLiteral("No Home Directory")});
    QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("warning"));
    QCOMPARE(m_answerer->boxes[0].text,
             QStringLiteral("Brackmoor cannot be installed: no home directory was found for your user account (HOME "
                            "is not set, and the account has none in the user database)."));
    // The typed directory was never created.
    QVERIFY2(!QFileInfo::exists(dir), qPrintable(dir));
    QCOMPARE(standInCalls(), QStringList());
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(ui.group->isVisible());
    // No default below the file system's root either.
    QCOMPARE(defaultDir, QString());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

// Which of the four places holds the directory whose name is not text.
enum class NoText { Home, DataHome, TypedDirectory, ChosenDirectory };

void TestInstallerWindow::directoryNameThatIsNoText_data()
{
    QTest::addColumn<int>("which");
    // The refusal text for each row, still holding %1 for the name as shown.
    QTest::addColumn<QString>("refusal"); // %1: the name as text
    const QString user = QStringLiteral(
        "Brackmoor cannot be installed: the name of %1, \"%2\", is not UTF-8 text. The installer would write to "
        "another directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.");
    const QString installDir = QStringLiteral(
        "Brackmoor cannot be installed into \"%1\": a directory on that path has a name that is not UTF-8 text, and "
        "the installer would create another directory in its place. Please choose a directory whose name is UTF-8 "
        "text.");
    // With two arguments, arg fills %1 with the description and %2 with the literal "%1". The
    // result keeps a placeholder that the test later fills with the shown name.
    QTest::newRow("home") << int(NoText::Home) << user.arg("your home directory", "%1");
    QTest::newRow("data home") << int(NoText::DataHome) << user.arg("the directory that XDG_DATA_HOME names", "%1");
    QTest::newRow("installation directory typed") << int(NoText::TypedDirectory) << installDir;
    QTest::newRow("installation directory chosen") << int(NoText::ChosenDirectory) << installDir;
}

// A directory whose name is no UTF-8 (a Latin-1 byte 0xff) cannot be named through Qt's text: the
// window offers no default made up from it, tests no such path, and Install says which directory
// it is and writes nothing, neither there nor in a directory made up beside it.
void TestInstallerWindow::directoryNameThatIsNoText()
{
    QFETCH(int, which);
    QFETCH(QString, refusal);
    const NoText kind = NoText(which);
    QTemporaryDir rowDir;
    QVERIFY(rowDir.isValid());
    const QByteArray base = QFile::encodeName(rowDir.path());
    // The name is made from raw bytes and created with mkdir, so no Qt text conversion takes part.
    const QByteArray latin1 = base + "/caf\xe9 \xff";
    QVERIFY(::mkdir(latin1.constData(), 0755) == 0);
    // The guard removes the tree by bytes, because Qt's text paths cannot name it.
    const auto removeLatin1 = qScopeGuard([&latin1] { testsupport::removeTreeOfBytes(latin1); });
    QDir(m_systemRoot + QStringLiteral("/usr")).removeRecursively();
    EnvironmentChange environment;
    // shown is the form the window displays, QFile::decodeName of the raw bytes.
    QString shown = QFile::decodeName(latin1);
    switch (kind) {
    case NoText::Home:
        QVERIFY(::mkdir((latin1 + "/Desktop").constData(), 0755) == 0);
        environment.set("HOME", latin1);
        environment.unset("XDG_DATA_HOME");
        environment.unset("XDG_CONFIG_HOME");
        break;
    case NoText::DataHome:
        environment.set("XDG_DATA_HOME", latin1);
        break;
    case NoText::TypedDirectory:
        // In the typed row the window is asked for a new directory inside the byte-named one.
        shown = QFile::decodeName(latin1 + "/Brackmoor");
        break;
    case NoText::ChosenDirectory:
        break;
    }
    // Snapshots of both trees before the window exists; both are compared again after the refusal.
    const QList<QByteArray> before = testsupport::treeOfBytes(base);
    const QStringList homeBefore = testsupport::tree(QDir::homePath());

    auto window = showWindow();
    Ui ui(window.get());
    QVERIFY(ui.complete());
    const bool ownDirectory = kind == NoText::TypedDirectory || kind == NoText::ChosenDirectory;
    // No default made up from the name; the directory edit holds the data directory's otherwise.
    QCOMPARE(ui.dirEdit->text(), ownDirectory ? QDir::homePath() + QStringLiteral("/.local/share/brackmoor") : QString());
    if (kind == NoText::TypedDirectory)
        ui.dirEdit->setText(shown);
    if (kind == NoText::ChosenDirectory) {
        // The chooser hands back the path as it stands, the way a desktop chooser may.
        m_answerer->chooseAsGiven(shown);
        ui.browse->click();
        QTRY_COMPARE(ui.dirEdit->text(), shown);
        QCOMPARE(ui.warning->text(),
                 QStringLiteral("Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here."));
        // Choosing the directory only sets the edit and the warning; nothing is created.
        QCOMPARE(testsupport::treeOfBytes(base), before);
    }
    m_answerer->answer(QMessageBox::Ok);
    ui.primary->click();
    QTRY_VERIFY(!m_answerer->boxes.isEmpty());
    QTest::qWait(300);
    QCOMPARE(m_answerer->titles(), QStringList{QStringLiteral("Unusable Directory Name")});
    QCOMPARE(m_answerer->boxes[0].kind, QStringLiteral("warning"));
    QCOMPARE(m_answerer->boxes[0].text, refusal.arg(shown));
    QCOMPARE(ui.primary->text(), QStringLiteral("Install"));
    QVERIFY(ui.group->isVisible());
    QCOMPARE(testsupport::treeOfBytes(base), before);
    // The chooser keeps where it was in Qt's own settings file; the installer wrote nothing.
    QStringList homeAfter = testsupport::tree(QDir::homePath());
    // QtProject.conf is the file dialog's own state and is dropped before comparing, and so is
    // .config/ when it did not exist before.
    homeAfter.removeAll(QStringLiteral(".config/QtProject.conf"));
    if (!homeBefore.contains(QStringLiteral(".config/")))
        homeAfter.removeAll(QStringLiteral(".config/"));
    QCOMPARE(homeAfter, homeBefore);
    QCOMPARE(standInCalls(), QStringList());
    QCOMPARE(m_answerer->unexpected, QStringList());
}

void TestInstallerWindow::installedVersionOfSpecialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    // A regular settings file, or a link to one, gives the version written in it.
    QTest::newRow("regular file") << QStringLiteral("file") << QStringLiteral("2.3.4");
    QTest::newRow("link to a regular file") << QStringLiteral("link to file") << QStringLiteral("2.3.4");
    QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("0.1.11");
    QTest::newRow("link to a FIFO") << QStringLiteral("link to fifo") << QStringLiteral("0.1.11");
    QTest::newRow("directory") << QStringLiteral("directory") << QStringLiteral("0.1.11");
}

// The window reads the installed version while it is made: a settings file that is no regular file
// reads as none, without waiting for a writer that never comes.
void TestInstallerWindow::installedVersionOfSpecialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString config = QDir::homePath() + QStringLiteral("/.config");
    const QString settings = config + QStringLiteral("/Brackmoor.ini");
    const QString elsewhere = m_scratch.filePath(QStringLiteral("elsewhere"));
    QFile::remove(elsewhere);
    QVERIFY(QDir().mkpath(config));
    QFile::remove(settings);
    // Link rows make the real object at elsewhere and point the settings path at it.
    const QString real = kind.startsWith(QLatin1String("link")) ? elsewhere : settings;
    if (kind.endsWith(QLatin1String("file")))
        QVERIFY(writeFile(real, "[General]\nSVersion = v2.3.4\n"));
    else if (kind.endsWith(QLatin1String("fifo")))
        QCOMPARE(mkfifo(QFile::encodeName(real).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkpath(real));
    if (real != settings)
        QVERIFY(QFile::link(real, settings));
    // Removes the settings path and the link target even when a check fails, so no FIFO is left
    // behind.
    const auto removeFifo = qScopeGuard([&] { QFile::remove(elsewhere); QFile::remove(settings); });

    QString version;
    // The read runs on its own thread, so a read that blocks on a FIFO cannot stall the test; the
    // main thread waits at most 10 s.
    std::unique_ptr<QThread> reader(QThread::create([&version] { version = InstallationManager::getInstalledVersion(); }));
    reader->start();
    const bool returned = QTest::qWaitFor([&] { return reader->isFinished(); }, 10000);
    if (!returned) {
        // A writer that comes and goes lets the blocked reader go on with an empty file.
        const int fd = ::open(QFile::encodeName(real).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        // The thread must end before version and reader go out of scope.
        reader->wait();
    }
    // The check comes only after the thread has ended, so a failure still leaves nothing running.
    QVERIFY2(returned, qPrintable(QStringLiteral("reading the installed version blocked on a %1").arg(kind)));
    QCOMPARE(version, expected);
}

// QTEST_MAIN creates the QApplication the widgets need and runs this class's test slots.
QTEST_MAIN(TestInstallerWindow)
#include "tst_installerwindow.moc"
