#include "installerwindow.h"
#include "language.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QTranslator>

#include <dlfcn.h>

#include <thread>

namespace {

// The option's value when it is a number within [low, high], else the fallback with its warning.
int sizeOption(const QCommandLineParser& parser, const QCommandLineOption& option, int low, int high,
               int fallback, const char* warning)
{
    if (!parser.isSet(option))
        return fallback;
    bool ok = false;
    const int value = parser.value(option).toInt(&ok, 10);
    if (ok && value >= low && value <= high)
        return value;
    qWarning().noquote() << warning;
    return fallback;
}

// Reading the font configuration and its caches is the largest single piece of start-up work, and
// it needs nothing of Qt: it runs on a thread of its own while the application connects to the
// display, and is done before the window asks for its first font. Qt's font database brought the
// library in already; a Qt without it leaves nothing to do.
std::thread startFontConfiguration()
{
    using Init = int (*)();
    const auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (!init)
        return std::thread();
    return std::thread(init);
}

} // namespace

int main(int argc, char** argv)
{
    std::thread fontConfiguration = startFontConfiguration();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brackmoor Installer"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication::setOrganizationName(QStringLiteral("Venthorpe"));
    QApplication::setOrganizationDomain(QStringLiteral("venthorpe.example"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brackmoor Installer"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption silent({"s", "silent"}, "Run in silent mode");
    const QCommandLineOption directory({"d", "directory"}, "Specify installation directory", "directory");
    const QCommandLineOption uninstall({"u", "uninstall"}, "Uninstall Brackmoor");
    const QCommandLineOption noShortcut("no-shortcut", "Do not create desktop shortcut");
    const QCommandLineOption noPath("no-path", "Do not add to system PATH");
    const QCommandLineOption width({"w", "width"}, "Specify window width (default: 500)", "width");
    const QCommandLineOption height("height", "Specify window height (default: 450)", "height");
    // The elevated copy is started with "--reason <text>"; the text is not used, the option only
    // makes the exit code tell whether that copy installed.
    QCommandLineOption reason("reason", "Reason for the elevated start", "reason");
    reason.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({silent, directory, uninstall, noShortcut, noPath, width, height, reason});
    parser.process(app);

    QTranslator translator;
    const QString localeName = interfaceLocaleName();
    qDebug() << "Using language:" << localeName;
    const QString translationPath = translationResourcePath(localeName);
    qDebug() << "Trying to load translation from:" << translationPath;
    if (translator.load(translationPath)) {
        qDebug() << "Successfully loaded translation";
        QApplication::installTranslator(&translator);
    } else {
        qDebug() << "Failed to load translation, falling back to English";
    }

    const int windowWidth = sizeOption(parser, width, 300, 1200, 500,
                                       "Invalid window width specified. Using default width (500).");
    const int windowHeight = sizeOption(parser, height, 300, 1000, 450,
                                        "Invalid window height specified. Using default height (450).");
    qDebug() << "Window size:" << windowWidth << "x" << windowHeight;

    if (fontConfiguration.joinable())
        fontConfiguration.join();
    InstallerWindow window(windowWidth, windowHeight);
    // The constructor keeps the requested size; shown on screen the height follows the content.
    window.setRespectRequestedSize(false);
    window.show();
    const int result = QApplication::exec();
    // The copy that asked for elevation ends as soon as this one exits with 0, so 0 must mean that
    // this copy installed, whether its window went with Finish, Escape or the window manager.
    if (parser.isSet(reason) && result == 0 && !window.installationSucceeded())
        return 1;
    return result;
}
