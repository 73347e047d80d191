#pragma once

#include <QPixmap>
#include <QString>

class QSvgRenderer;

// The banner's logo image: an SVG stretched over a square, or a painted stand-in.
constexpr int kBannerLogoSize = 120;

// The same file under the other resource folder that the product's programs keep images in, or
// an empty string when path lies in neither.
QString alternateLogoPath(const QString& path);

// The whole picture stretched over a transparent square of kBannerLogoSize.
QPixmap renderLogo(QSvgRenderer& renderer);

// A white circle outline with the initials, for when no picture can be read.
QPixmap defaultLogo();
