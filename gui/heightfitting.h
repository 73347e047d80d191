#pragma once

class QVBoxLayout;
class QWidget;

// What the height fitting reads off the content area: three estimates of the height its visible
// content needs, none of which alone is right for every content, and the largest of them held
// within the fitting's bounds.
struct ContentHeight {
    int hint = 0;     // the content widget's size hint
    int layout = 0;   // its layout's size hint with the layout's top and bottom margins
    int children = 0; // the lowest visible child's bottom edge with the bottom margin
    int bounded = 0;
};

// Measures content, laid out by layout, after it has been adjusted to its size hint.
ContentHeight measureContentHeight(QWidget* content, QVBoxLayout* layout, int minimum, int maximum);

// Where fits one after another end when each makes the height banner + content, at most limit, and
// the banner then follows as ratio of the new height: the first from bannerHeight, each later one
// from the share of the height before it, until a fit would move the height by tolerance or less,
// at most maxFits.
int settledHeight(int height, int bannerHeight, double ratio, int contentHeight, int limit, int tolerance,
                  int maxFits);
