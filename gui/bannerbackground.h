#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <thread>

class QPainter;
class QSvgRenderer;

// The banner dialog's background: white, with the banner picture rendered into the top band.
// Parsing the picture costs far more than drawing it, and a show resizes the window several times:
// the parsed picture is kept until it is reloaded, and a rendering is redone only when it is stale.
// Reading and the first rendering can run on a thread of their own while the window is being set
// up and mapped; the first paint then only collects the result.
class BannerBackground {
public:
    BannerBackground();
    ~BannerBackground();

    // The next rendering reads path again, which may have changed; reading starts at once on
    // another thread.
    void reload(const QString& path);
    // Renders path for a window of size on another thread, for the next render() of these values.
    void prepare(const QString& path, QSize size, double ratio);
    // Whether pixmap holds what render() last made of these values, untouched since.
    bool isCurrent(const QPixmap& pixmap, const QString& path, QSize size, double ratio) const;
    // The band of a window of size, or the whole window when the picture reaches below its band;
    // null when there is no readable picture. What pixmap does not cover is plain white.
    void render(QPixmap& pixmap, const QString& path, QSize size, double ratio);
    // Draws pixmap at the top of a window of size and white below it.
    static void paint(QPainter& painter, const QPixmap& pixmap, QSize size);

private:
    // Waits for the other thread; afterwards everything below belongs to the caller again.
    void finishWork();
    QSvgRenderer* rendererFor(const QString& path);
    bool staysInBand();
    // The height of the picture kept for a window of size; 0 without a readable picture.
    int keptHeight(const QString& path, QSize size, double ratio);
    // White, then the picture over the band; target is a QPixmap or a QImage.
    template <class Target>
    void draw(Target& target, QSize size, double ratio);

    std::thread worker;
    std::unique_ptr<QSvgRenderer> renderer;
    QString rendererPath;
    std::optional<bool> fitsBand;
    // A rendering made ahead for these values, not yet collected.
    std::optional<QImage> prepared;
    QString preparedPath;
    QSize preparedSize;
    double preparedRatio = -1.0;
    // What the pixmap was last rendered for.
    QSize renderedSize;
    QString renderedPath;
    double renderedRatio = -1.0;
    qint64 renderedCacheKey = 0;
};
