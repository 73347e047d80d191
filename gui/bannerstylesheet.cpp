/*
 * Builds the banner dialog's Qt style sheet, whose rules are keyed by object names: a blue
 * horizontal gradient band, white content, grey labels in falling font sizes, a blue progress
 * chunk and two kinds of buttons. Each rule reaches only a widget whose objectName matches its #
 * selector, so renaming a widget drops its styling without any error.
 */
#include "bannerstylesheet.h"

QString bannerDialogStyleSheet()
{
    // Each button goes one shade darker from hover to pressed; the primary button goes from
    // #2196F3 to #1976D2 to #0D47A1, and its first two shades are also the gradient's stops.
    return QStringLiteral(
        "QDialog { background-color: white; }"
        "#bannerWidget { background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #2196F3, stop:1 #1976D2); }"
        "#contentWidget { background-color: white; }"
        "#logoLabel { background-color: transparent; }"
        "#titleLabel { font-size: 28px; font-weight: bold; color: #333333; margin-top: 20px; }"
        "#descriptionLabel { font-size: 16px; color: #666666; margin: 10px 30px 20px 30px; }"
        "#extraWidget { background-color: transparent; margin: 0px 10px 10px 10px; }"
        "#statusLabel { font-size: 14px; color: #666666; margin: 10px 30px 0px 30px; }"
        "#extraInfoLabel { font-size: 12px; color: #888888; margin: 10px 30px 0px 30px; }"
        "#progressBar { border: none; background-color: #E0E0E0; border-radius: 2px; }"
        "#progressBar::chunk { background-color: #2196F3; border-radius: 2px; }"
        "#closeButton { background-color: transparent; color: white; border: none; font-size: 24px; "
        "font-weight: bold; }"
        "#closeButton:hover { background-color: rgba(255, 255, 255, 0.2); border-radius: 15px; }"
        "#closeButton:pressed { background-color: rgba(255, 255, 255, 0.3); }"
        "#primaryButton { background-color: #2196F3; color: white; border: none; border-radius: 4px; "
        "padding: 8px 16px; font-size: 14px; font-weight: bold; }"
        "#primaryButton:hover { background-color: #1976D2; }"
        "#primaryButton:pressed { background-color: #0D47A1; }"
        "#secondaryButton { background-color: #E0E0E0; color: #333333; border: none; border-radius: 4px; "
        "padding: 8px 16px; font-size: 14px; }"
        "#secondaryButton:hover { background-color: #BDBDBD; }"
        "#secondaryButton:pressed { background-color: #9E9E9E; }");
}
