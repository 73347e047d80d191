#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QPainter;
class QSvgRenderer;

// The banner dialog's background: white, with the banner picture rendered into the top band.
// Parsing the picture costs far more than drawing it, and a show resizes the window several times:
// the parsed picture is kept until it is reloaded, and a rendering is redone only when it is stale.
class BannerBackground {
public:
    BannerBackground();
    ~BannerBackground();

    // The next rendering reads the file again, which may have changed.
    void reload();
    // Whether pixmap holds what render() last made of these values, untouched since.
    bool isCurrent(const QPixmap& pixmap, const QString& path, QSize size, double ratio) const;
    // The band of a window of size, or the whole window when the picture reaches below its band;
    // null when there is no readable picture. What pixmap does not cover is plain white.
    void render(QPixmap& pixmap, const QString& path, QSize size, double ratio);
    // Draws pixmap at the top of a window of size and white below it.
    static void paint(QPainter& painter, const QPixmap& pixmap, QSize size);

private:
    bool staysInBand();

    std::unique_ptr<QSvgRenderer> renderer;
    QString rendererPath;
    std::optional<bool> fitsBand;
    QSize renderedSize;
    QString renderedPath;
    double renderedRatio = -1.0;
    qint64 renderedCacheKey = 0;
};
