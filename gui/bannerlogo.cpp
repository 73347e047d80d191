/*
 * Makes the banner's logo pixmaps and maps a logo path between two resource folders. Both the SVG
 * rendering and the painted fallback start from the same transparent square, so anything they
 * leave unpainted stays see-through.
 */
#include "bannerlogo.h"

#include <QPainter>
#include <QPen>
#include <QSvgRenderer>

namespace {

const QString kResourceFolder = QStringLiteral(":/resources/");
const QString kIconFolder = QStringLiteral(":/res/icons/");

QPixmap transparentSquare()
{
    QPixmap pixmap(kBannerLogoSize, kBannerLogoSize);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QString alternateLogoPath(const QString& path)
{
    // Only the leading folder decides the mapping, e.g. ":/resources/a.svg" becomes
    // ":/res/icons/a.svg".
    if (path.startsWith(kResourceFolder))
        return QString(path).replace(kResourceFolder, kIconFolder);
    if (path.startsWith(kIconFolder))
        return QString(path).replace(kIconFolder, kResourceFolder);
    return QString();
}

QPixmap renderLogo(QSvgRenderer& renderer)
{
    QPixmap pixmap = transparentSquare();
    {
        // The painter is scoped so that it ends before the pixmap is returned.
        QPainter painter(&pixmap);
        renderer.render(&painter, QRectF(0, 0, kBannerLogoSize, kBannerLogoSize));
    }
    return pixmap;
}

QPixmap defaultLogo()
{
    QPixmap pixmap = transparentSquare();
    {
        QPainter painter(&pixmap);
        painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(Qt::NoBrush);
        // A 10-pixel inset on each side keeps the 2-pixel pen inside the 120-pixel square.
        const QRect circle(10, 10, 100, 100);
        painter.drawEllipse(circle);
        painter.drawText(circle, Qt::AlignCenter, QStringLiteral("BM"));
    }
    return pixmap;
}
