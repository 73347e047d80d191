/*
 * Supplies the arithmetic behind the banner dialog's height fit: one function measures the content
 * area three ways and bounds the largest, the other replays fit after fit in a loop to find the
 * height they end on, without resizing the window in between.
 */
#include "heightfitting.h"

#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>

ContentHeight measureContentHeight(QWidget* content, QVBoxLayout* layout, int minimum, int maximum)
{
    content->adjustSize();

    ContentHeight height;
    height.hint = content->sizeHint().height();
    const QMargins margins = layout->contentsMargins();
    height.layout = layout->sizeHint().height() + margins.top() + margins.bottom();
    for (QWidget* child : content->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible())
            height.children = qMax(height.children, child->geometry().bottom() + margins.bottom());
    }

    int largest = qMax(height.hint, qMax(height.layout, height.children));
    // When all three estimates are 0 or less, as for content not laid out yet, the minimum stands
    // in before the bounding.
    if (largest <= 0)
        largest = minimum;
    height.bounded = qBound(minimum, largest, maximum);
    return height;
}

int settledHeight(int height, int bannerHeight, double ratio, int contentHeight, int limit, int tolerance,
                  int maxFits)
{
    for (int fit = 0; fit < maxFits; ++fit) {
        const int next = qMin(bannerHeight + contentHeight, limit);
        if (std::abs(next - height) <= tolerance)
            break;
        height = next;
        bannerHeight = static_cast<int>(height * ratio);
    }
    return height;
}
