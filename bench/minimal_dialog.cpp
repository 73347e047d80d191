// The start-up baseline: the least a Qt Widgets program does to put a dialog of the installer's
// size on screen.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Minimal dialog"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("A minimal Qt Widgets dialog"), &dialog));
    layout->addWidget(new QPushButton(QStringLiteral("Close"), &dialog));
    dialog.resize(500, 450);
    dialog.show();
    return QApplication::exec();
}
