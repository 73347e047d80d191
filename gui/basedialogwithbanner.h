#pragma once

#include "bannerbackground.h"

#include <QDialog>
#include <QPixmap>
#include <QString>

class QEvent;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QMouseEvent;
class QPaintEvent;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QResizeEvent;
class QShowEvent;
class QTimer;
class QVBoxLayout;

// A frameless dialog: a coloured banner with the logo and a hover-only close button above a white
// content area (title, description, status line, progress bar, two centred buttons, extra line).
// Derived dialogs fill it through the setters and override the button hooks.
class BaseDialogWithBanner : public QDialog {
    Q_OBJECT

public:
    BaseDialogWithBanner(const QString& title, int width, int height, QWidget* parent = nullptr);
    ~BaseDialogWithBanner() override;

    void setBannerTitle(const QString& text);
    void setBannerSubtitle(const QString& text);
    void setBackgroundImage(const QString& path);
    void setProgressVisible(bool visible);
    void setProgressValue(int value);
    void setStatusText(const QString& text, bool visible);
    void setPrimaryButtonText(const QString& text);
    void setSecondaryButtonText(const QString& text);
    void setPrimaryButtonVisible(bool visible);
    void setSecondaryButtonVisible(bool visible);
    void setExtraInfoText(const QString& text);
    void setExtraInfoVisible(bool visible);

    // Loads an SVG logo; a broken path tries the other resource folder, then a painted default.
    void setLogo(const QString& path);
    // Clamped to 0..1.
    void setBannerHeightRatio(double ratio);
    // true keeps the size given to the constructor; false fits the height to the visible content.
    void setRespectRequestedSize(bool respect);
    void adjustHeightToContent();

protected:
    // For a derived dialog whose own widgets need rules of their own: they follow the banner
    // dialog's, and the whole sheet is set once, before anything is polished against half of it.
    BaseDialogWithBanner(const QString& title, int width, int height, const QString& extraStyleSheet,
                         QWidget* parent);

    virtual void setupUI();
    virtual void applyStyles();
    virtual void setupAnimations();
    virtual void updateBackground();
    virtual bool isInBannerArea(const QPoint& pos);
    virtual void loadTranslation();
    // Hands the window to the window system's interactive move; true when it took it.
    virtual bool startWindowMove();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

protected slots:
    virtual void onCloseButtonClicked();
    virtual void onPrimaryButtonClicked();
    virtual void onSecondaryButtonClicked();

protected:
    QWidget* contentWidget = nullptr;
    QWidget* bannerWidget = nullptr;
    QVBoxLayout* mainLayout = nullptr;
    QVBoxLayout* bannerLayout = nullptr;
    QVBoxLayout* contentLayout = nullptr;
    QLabel* logoLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* descriptionLabel = nullptr;
    QPushButton* closeButton = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* extraInfoLabel = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* secondaryButton = nullptr;
    QHBoxLayout* buttonLayout = nullptr;
    // The background's banner band, or the whole window when the picture reaches below the band;
    // what it does not cover is plain white. Rendered by the first paint at each size.
    QPixmap backgroundPixmap;
    QPixmap logoPixmap;
    QString backgroundImagePath;
    QString logoPath;
    double bannerHeightRatio = 0.4;
    QGraphicsOpacityEffect* opacityEffect = nullptr;
    QPropertyAnimation* progressAnimation = nullptr;
    int minContentHeight = 100;
    int maxContentHeight = 600;
    int requestedWidth;
    int requestedHeight;
    bool respectRequestedSize = true;
    QTimer* resizeTimer = nullptr;
    QWidget* extraWidget = nullptr;

private:
    QString extraStyleSheet;

    void preLayoutStep();
    void resizeStep();
    void setVisibleWithResize(QWidget* widget, bool visible);
    void refreshDescendants();
    void reactivateLayout();
    void activateLayout();
    void applyRequestedSize();
    void releaseHeight();
    void holdHeightInBounds();
    int heightLimit() const;
    // A show's fit goes straight to the height that one fit after another would end on.
    enum class FitTarget { ThisFit, Settled };
    // Returns the height the fit leaves, 0 when it did not fit.
    int adjustHeightToContent(FitTarget target);
    // Keeps the requested size (returns true, the caller logs) or fits the height (returns false).
    bool fitOrKeep();

    BannerBackground background;
};
