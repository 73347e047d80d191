#pragma once

#include <QString>

// The banner dialog's own style rules: banner gradient, white content, label fonts and colours,
// the thin progress bar and the three buttons. They cascade from the dialog to all its children.
QString bannerDialogStyleSheet();
