// The start-up baseline: the least a Qt Widgets program does to put a dialog of the installer's
// size on screen. Arguments: WIDTH HEIGHT [zh] (500 x 450 without them); with zh its texts are
// Chinese, so that it loads a Chinese font as the installer's Chinese interface does.
#include <QApplication>
#include <QByteArray>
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
    const bool chinese = argc > 3 && QByteArray(argv[3]) == "zh";
    layout->addWidget(new QLabel(chinese ? QStringLiteral("一个最小的 Qt 对话框") : QStringLiteral("A minimal Qt Widgets dialog"),
                                 &dialog));
    layout->addWidget(new QPushButton(chinese ? QStringLiteral("关闭") : QStringLiteral("Close"), &dialog));
    const int width = argc > 2 ? std::atoi(argv[1]) : 500;
    const int height = argc > 2 ? std::atoi(argv[2]) : 450;
    dialog.resize(width > 0 ? width : 500, height > 0 ? height : 450);
    dialog.show();
    return QApplication::exec();
}
