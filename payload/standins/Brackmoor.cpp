// Stand-in for the product's graphical application: the installer only copies these bytes,
// so a minimal window is enough to show that an installed copy starts.
#include <QApplication>
#include <QLabel>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before QApplication exists, so it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Brackmoor 1.0.0\n");
            return 0;
        }
    }

    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Brackmoor"));
    label.setWindowTitle(QStringLiteral("Brackmoor"));
    label.setAlignment(Qt::AlignCenter);
    label.resize(320, 120);
    label.show();
    return app.exec();
}
