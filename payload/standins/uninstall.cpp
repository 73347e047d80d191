// Stand-in for the product's graphical uninstaller: it only has to be a real Qt program
// that the installed uninstall script can start.
#include <QApplication>
#include <QLabel>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Brackmoor Uninstaller 1.0.0\n");
            return 0;
        }
    }

    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Brackmoor Uninstaller"));
    label.setWindowTitle(QStringLiteral("Brackmoor Uninstaller"));
    label.setAlignment(Qt::AlignCenter);
    label.resize(320, 120);
    label.show();
    return app.exec();
}
