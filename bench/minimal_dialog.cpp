// The start-up baseline: the least a Qt Widgets program does to put a dialog of the installer's
// size on screen. Arguments: WIDTH HEIGHT (500 x 450 without them).
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Minimal dialog"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("A minimal Qt Widgets dialog"), &dialog));
    layout->addWidget(new QPushButton(QStringLiteral("Close"), &dialog));
    const int width = argc > 2 ? std::atoi(argv[1]) : 500;
    const int height = argc > 2 ? std::atoi(argv[2]) : 450;
    dialog.resize(width > 0 ? width : 500, height > 0 ? height : 450);
    dialog.show();
    return QApplication::exec();
}
