#include "bannerbackground.h"

#include <QPainter>
#include <QPicture>
#include <QSvgRenderer>
#include <QThread>
#include <QtMath>

BannerBackground::BannerBackground() = default;

BannerBackground::~BannerBackground()
{
    finishWork();
}

void BannerBackground::finishWork()
{
    if (worker.joinable())
        worker.join();
}

void BannerBackground::reload(const QString& path)
{
    finishWork();
    renderer.reset();
    prepared.reset();
    renderedSize = QSize();
    if (path.isEmpty())
        return;
    // The renderer is handed back to the caller's thread, which uses and deletes it.
    QThread* home = QThread::currentThread();
    worker = std::thread([this, path, home] {
        if (QSvgRenderer* parsed = rendererFor(path))
            parsed->moveToThread(home);
    });
}

void BannerBackground::prepare(const QString& path, QSize size, double ratio)
{
    finishWork();
    if (path.isEmpty() || size.isEmpty())
        return;
    worker = std::thread([this, path, size, ratio] {
        QImage image;
        const int height = keptHeight(path, size, ratio);
        if (height > 0) {
            image = QImage(size.width(), height, QImage::Format_ARGB32_Premultiplied);
            draw(image, size, ratio);
        }
        prepared = std::move(image);
        preparedPath = path;
        preparedSize = size;
        preparedRatio = ratio;
    });
}

bool BannerBackground::isCurrent(const QPixmap& pixmap, const QString& path, QSize size, double ratio) const
{
    // The cache key tells whether anyone drew into the pixmap since it was rendered.
    return renderedSize == size && renderedPath == path && renderedRatio == ratio
        && pixmap.cacheKey() == renderedCacheKey;
}

QSvgRenderer* BannerBackground::rendererFor(const QString& path)
{
    if (!renderer || rendererPath != path) {
        renderer = std::make_unique<QSvgRenderer>(path);
        rendererPath = path;
        fitsBand.reset();
    }
    return renderer.get();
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

int BannerBackground::keptHeight(const QString& path, QSize size, double ratio)
{
    if (path.isEmpty() || size.width() <= 0)
        return 0;
    // A missing or broken picture renders nothing and leaves the white.
    if (!rendererFor(path)->isValid())
        return 0;
    return staysInBand() ? qMin(size.height(), qCeil(size.height() * ratio)) : size.height();
}

template <class Target>
void BannerBackground::draw(Target& target, QSize size, double ratio)
{
    target.fill(Qt::transparent);
    QPainter painter(&target);
    painter.fillRect(target.rect(), Qt::white);
    renderer->render(&painter, QRectF(0, 0, size.width(), size.height() * ratio));
}

void BannerBackground::render(QPixmap& pixmap, const QString& path, QSize size, double ratio)
{
    finishWork();
    if (prepared && preparedPath == path && preparedSize == size && preparedRatio == ratio) {
        pixmap = prepared->isNull() ? QPixmap() : QPixmap::fromImage(std::move(*prepared));
    } else {
        const int height = keptHeight(path, size, ratio);
        // Fresh pixels are costly to fault in; a pixmap of the right size is painted over in place.
        const QSize keptSize(size.width(), height);
        if (height <= 0)
            pixmap = QPixmap();
        else if (pixmap.size() != keptSize)
            pixmap = QPixmap(keptSize);
        if (!pixmap.isNull())
            draw(pixmap, size, ratio);
    }
    prepared.reset();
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
