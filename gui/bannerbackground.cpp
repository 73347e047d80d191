#include "bannerbackground.h"

#include <QPainter>
#include <QPicture>
#include <QSvgRenderer>
#include <QtMath>

BannerBackground::BannerBackground() = default;

BannerBackground::~BannerBackground() = default;

void BannerBackground::reload()
{
    renderer.reset();
    renderedSize = QSize();
}

bool BannerBackground::isCurrent(const QPixmap& pixmap, const QString& path, QSize size, double ratio) const
{
    // The cache key tells whether anyone drew into the pixmap since it was rendered.
    return renderedSize == size && renderedPath == path && renderedRatio == ratio
        && pixmap.cacheKey() == renderedCacheKey;
}

// Whether everything the picture draws stays inside its own box, so that below the banner band the
// background is plain white. A picture that reaches further is rendered over the whole window.
bool BannerBackground::staysInBand()
{
    if (!fitsBand.has_value()) {
        const QRectF box(0, 0, 1000, 1000);
        QPicture recording;
        {
            QPainter painter(&recording);
            renderer->render(&painter, box);
        }
        fitsBand = recording.isNull() || recording.boundingRect().bottom() <= box.bottom();
    }
    return *fitsBand;
}

void BannerBackground::render(QPixmap& pixmap, const QString& path, QSize size, double ratio)
{
    const double bandHeight = size.height() * ratio;
    int keptHeight = 0;
    if (!path.isEmpty()) {
        if (!renderer || rendererPath != path) {
            renderer = std::make_unique<QSvgRenderer>(path);
            rendererPath = path;
            fitsBand.reset();
        }
        // A missing or broken picture renders nothing and leaves the white.
        if (renderer->isValid())
            keptHeight = staysInBand() ? qMin(size.height(), qCeil(bandHeight)) : size.height();
    }

    // Fresh pixels are costly to fault in; a pixmap of the right size is painted over in place.
    const QSize keptSize(size.width(), keptHeight);
    if (keptHeight <= 0 || size.width() <= 0)
        pixmap = QPixmap();
    else if (pixmap.size() != keptSize)
        pixmap = QPixmap(keptSize);
    if (!pixmap.isNull()) {
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.fillRect(pixmap.rect(), Qt::white);
        renderer->render(&painter, QRectF(0, 0, size.width(), bandHeight));
    }
    renderedSize = size;
    renderedPath = path;
    renderedRatio = ratio;
    renderedCacheKey = pixmap.cacheKey();
}

void BannerBackground::paint(QPainter& painter, const QPixmap& pixmap, QSize size)
{
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const int pictureHeight = qMin(size.height(), pixmap.height());
    if (pictureHeight > 0)
        painter.drawPixmap(QRect(0, 0, size.width(), pictureHeight), pixmap);
    painter.fillRect(QRect(0, pictureHeight, size.width(), size.height() - pictureHeight), Qt::white);
}
