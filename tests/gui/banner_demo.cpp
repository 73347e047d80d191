// A banner dialog as the installer shows it, for screenshots: it writes the screen points worth
// checking into <state-dir>/probes and quits once <state-dir>/done appears.
#include "basedialogwithbanner.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

// Fills every banner and button setter in its constructor so that each part the probes name exists
// and is shown; probes() then reads the protected widgets of BaseDialogWithBanner once layout has
// finished.
class DemoDialog : public BaseDialogWithBanner {
public:
    // Requests 500 x 450. With the 0.3 ratio set next, the banner is int(450 * 0.3) = 135 pixels
    // while that height holds, the same setup and value that renderedColours checks.
    DemoDialog() : BaseDialogWithBanner(QStringLiteral("Banner Demo"), 500, 450)
    {
        setBannerHeightRatio(0.3);
        setLogo(QStringLiteral(":/resources/brackmoor_logo_white.svg"));
        setBackgroundImage(QStringLiteral(":/resources/welcome_bg.svg"));
        setBannerTitle(QStringLiteral("Brackmoor Installer"));
        setBannerSubtitle(QStringLiteral("Welcome to the Brackmoor installer.\n"
                                         "Please select an installation location and options below."));
        setPrimaryButtonText(QStringLiteral("Install"));
        setSecondaryButtonText(QStringLiteral("Cancel"));
        setPrimaryButtonVisible(true);
        setSecondaryButtonVisible(true);
    }

    // One line per check: kind, name, then the rectangle or point in screen coordinates.
    QStringList probes() const
    {
        QStringList lines;
        // Converts a dialog-local point to screen coordinates so that a checker can sample a
        // screenshot there. It writes "colour name x y colour tolerance", where the tolerance is a
        // per-channel allowance for the colour compare.
        const auto point = [&](const QString& name, QPoint local, const QString& colour, int tolerance) {
            const QPoint global = mapToGlobal(local);
            lines << QStringLiteral("colour %1 %2 %3 %4 %5").arg(name).arg(global.x()).arg(global.y()).arg(colour).arg(tolerance);
        };
        // The rectangle is in the given widget's own coordinates. Only its top-left corner is
        // mapped to the screen; the width and height are copied unchanged. The line is "kind name
        // x y width height".
        const auto region = [&](const QString& kind, const QString& name, const QWidget* widget, QRect rect) {
            const QRect global(widget->mapToGlobal(rect.topLeft()), rect.size());
            lines << QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(kind, name)
                         .arg(global.x())
                         .arg(global.y())
                         .arg(global.width())
                         .arg(global.height());
        };

        // Read after layout, so the content probes below can sit 5 pixels under the banner's real
        // bottom edge.
        const int banner = bannerWidget->height();
        // For a 120 x 120 label, rect().center() is (59, 59), because QRect rounds the centre
        // down; adding (1, 1) gives (60, 60), the middle used by renderedColours. The point is
        // then mapped into dialog coordinates, so the offsets below are in dialog space.
        const QPoint logo = logoLabel->mapTo(this, logoLabel->rect().center() + QPoint(1, 1));
        // The two edges of the banner are 1 and width() - 2 pixels in from the sides; at width 500
        // the right one is at x 498, as in renderedColours.
        point("banner-left", QPoint(1, 3), "#2196F3", 12);
        point("banner-right", QPoint(width() - 2, 3), "#1976D2", 12);
        point("logo-ring-top", logo + QPoint(0, -45), "#FFFFFF", 10);
        point("logo-ring-bottom", logo + QPoint(0, 45), "#FFFFFF", 10);
        point("logo-frame-left", logo + QPoint(-10, 0), "#FFFFFF", 10);
        point("logo-frame-right", logo + QPoint(10, 0), "#FFFFFF", 10);
        point("logo-frame-top", logo + QPoint(0, -10), "#FFFFFF", 10);
        // The hole in the middle of the logo shows the banner, so it is given the widest tolerance
        // of any probe.
        point("logo-hole", logo, "#1D86E2", 16);
        // The content probes allow only 4 per channel: the content area is expected to be plain
        // white.
        point("content-top-left", QPoint(5, banner + 5), "#FFFFFF", 4);
        point("content-bottom", QPoint(width() / 2, height() - 3), "#FFFFFF", 4);
        // Each button is probed 4 pixels in from its left edge at half its height. The point is
        // mapped into the dialog first, because point() maps from dialog coordinates.
        point("primary-button", primaryButton->mapTo(this, QPoint(4, primaryButton->height() / 2)), "#2196F3", 10);
        point("secondary-button", secondaryButton->mapTo(this, QPoint(4, secondaryButton->height() / 2)), "#E0E0E0",
              10);
        // contentsRect() leaves out the label margins. The secondary button's rectangle is shrunk
        // by 8 pixels on each side and 6 pixels at top and bottom, which leaves only the area
        // around its text.
        region("dark", "title-text", titleLabel, titleLabel->contentsRect());
        region("dark", "description-text", descriptionLabel, descriptionLabel->contentsRect());
        region("dark", "secondary-text", secondaryButton, secondaryButton->rect().adjusted(8, 6, -8, -6));
        // The rectangle is written whether or not the close button is visible at probe time.
        region("close", "close-button", closeButton, closeButton->rect());
        // Where the pointer shows and hides the close button: bare banner and bare content margin,
        // away from the labels, which take no part in plain pointer moves.
        const QPoint hover = mapToGlobal(QPoint(100, banner / 6));
        // For example, with a 135-pixel banner the hover point is (100, 22) in the dialog. The
        // leave point is 5 pixels in from the left and 20 pixels above the bottom edge.
        const QPoint leave = mapToGlobal(QPoint(5, height() - 20));
        lines << QStringLiteral("pointer banner %1 %2").arg(hover.x()).arg(hover.y());
        lines << QStringLiteral("pointer content %1 %2").arg(leave.x()).arg(leave.y());

        // These rectangles stay in dialog coordinates, not screen ones, so that the button order
        // and the centring can be checked against width(). QRect::right() is left + width - 1.
        const QRect secondary(secondaryButton->mapTo(this, QPoint()), secondaryButton->size());
        const QRect primary(primaryButton->mapTo(this, QPoint()), primaryButton->size());
        lines << QStringLiteral("buttons %1 %2 %3 %4 %5")
                     .arg(secondary.left())
                     .arg(secondary.right())
                     .arg(primary.left())
                     .arg(primary.right())
                     .arg(width());
        return lines;
    }
};

} // namespace

// Sets up the demo dialog, arranges the probe write and the polling for the done file, and returns
// the exit code of the event loop. QApplication is created before the argument check, so even the
// usage error needs a working platform.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: banner_demo <state-dir>\n");
        return 2;
    }
    // The path is decoded with the local 8-bit encoding, the one the shell passed it in.
    const QDir state(QString::fromLocal8Bit(argv[1]));

    DemoDialog dialog;
    // Places the window at the screen origin before it is shown.
    dialog.move(0, 0);
    dialog.show();

    // After the show re-checks (the last one at 500 ms) the layout is final.
    QTimer::singleShot(900, &dialog, [&] {
        // Opening with WriteOnly truncates any probes file left by an earlier run. If the open
        // fails, the loop ends with exit code 2 from inside the timer.
        QFile file(state.filePath(QStringLiteral("probes")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            QCoreApplication::exit(2);
            return;
        }
        // Lines are joined with newlines and end with a final newline. The temporary QTextStream
        // flushes when it is destroyed, before the file closes.
        QTextStream(&file) << dialog.probes().join(QLatin1Char('\n')) << '\n';
    });

    // Checks every 50 ms. If done appears before the 900 ms write, the program exits 0 without
    // writing any probes.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (QFile::exists(state.filePath(QStringLiteral("done"))))
            QCoreApplication::exit(0);
    });
    poll.start(50);
    // All three timers use the dialog as their context, so none of the lambdas runs once the
    // dialog is gone.
    QTimer::singleShot(120000, &dialog, [] {
        std::fprintf(stderr, "banner_demo: no done file within two minutes\n");
        QCoreApplication::exit(3);
    });
    // Exit codes: 0 once done appears, 2 for a usage or write error, 3 after the two-minute limit.
    return app.exec();
}
