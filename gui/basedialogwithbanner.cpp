#include "basedialogwithbanner.h"

#include "bannerlogo.h"
#include "bannerstylesheet.h"
#include "heightfitting.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtMath>

#include <cstdlib>

namespace {

constexpr int kCloseButtonMargin = 10;
// Fittings that would move the height by this much or less are left alone, so that the
// re-checks after a show do not make the window twitch.
constexpr int kHeightTolerance = 9;
// Each fit moves the height by the ratio's share of the previous move; this many always settle a
// banner of any reasonable share, and stop one that takes the whole window.
constexpr int kMaxSettlingFits = 12;

// A layout that adds no room of its own.
template <class Layout>
Layout* tightLayout(Layout* layout)
{
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A centred label of the content area, appended to its layout.
QLabel* addContentLabel(QWidget* content, QVBoxLayout* layout, const char* name, bool wordWrap, bool hidden)
{
    auto* label = new QLabel(content);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wordWrap);
    if (hidden)
        label->hide();
    layout->addWidget(label);
    return label;
}

QPushButton* contentButton(QWidget* content, const char* name, const QString& text)
{
    auto* button = new QPushButton(content);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    button->setText(text);
    button->setMinimumWidth(120);
    button->hide();
    return button;
}

// A single-shot step that dies with the dialog; until it has run it is one of the dialog's timers.
template <class Step>
void runLater(QObject* owner, int delay, Step step)
{
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, step] {
        step();
        timer->deleteLater();
    });
    timer->start(delay);
}

} // namespace

BaseDialogWithBanner::BaseDialogWithBanner(const QString& title, int width, int height, QWidget* parent)
    : BaseDialogWithBanner(title, width, height, QString(), parent)
{
}

BaseDialogWithBanner::BaseDialogWithBanner(const QString& title, int width, int height, const QString& extraStyleSheet,
                                           QWidget* parent)
    : QDialog(parent), requestedWidth(width), requestedHeight(height), extraStyleSheet(extraStyleSheet)
{
    setWindowTitle(title);
    setFixedWidth(width);
    setMinimumHeight(200);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_StyledBackground, true);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setAttribute(Qt::WA_MouseTracking, true);

    resizeTimer = new QTimer(this);
    resizeTimer->setSingleShot(true);
    resizeTimer->setInterval(200);
    connect(resizeTimer, &QTimer::timeout, this, &BaseDialogWithBanner::resizeStep);

    // A derived class is not constructed yet: its overrides must not run here. The background
    // is rendered by the first paint, at the size the window has then.
    BaseDialogWithBanner::setupUI();
    BaseDialogWithBanner::applyStyles();

    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    setFixedHeight(height);
    updateGeometry();
    reactivateLayout();

    QTimer::singleShot(0, this, [this] { preLayoutStep(); });
    QCoreApplication::processEvents();
}

BaseDialogWithBanner::~BaseDialogWithBanner()
{
    // The fade animation has no Qt parent.
    delete progressAnimation;
}

void BaseDialogWithBanner::preLayoutStep()
{
    refreshDescendants();
    reactivateLayout();
    update();
    QCoreApplication::processEvents();
    qDebug("BaseDialogWithBanner::constructor - pre-layout calculation completed");
}

void BaseDialogWithBanner::setupUI()
{
    qDebug("BaseDialogWithBanner::setupUI started");

    mainLayout = tightLayout(new QVBoxLayout(this));

    bannerWidget = new QWidget(this);
    bannerWidget->setObjectName(QStringLiteral("bannerWidget"));
    bannerWidget->setFixedHeight(static_cast<int>(this->height() * bannerHeightRatio));
    bannerWidget->setAutoFillBackground(true);
    bannerWidget->setAttribute(Qt::WA_MouseTracking, true);

    bannerLayout = tightLayout(new QVBoxLayout(bannerWidget));

    contentWidget = new QWidget(this);
    contentWidget->setObjectName(QStringLiteral("contentWidget"));
    contentWidget->setAttribute(Qt::WA_TranslucentBackground, true);
    contentWidget->setAttribute(Qt::WA_MouseTracking, true);

    contentLayout = new QVBoxLayout(contentWidget);
    contentLayout->setSpacing(10);
    contentLayout->setContentsMargins(20, 20, 20, 20);
    contentLayout->setAlignment(Qt::AlignTop);

    // Floats over the banner, outside every layout.
    closeButton = new QPushButton(this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(30, 30);
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setText(QString(QChar(0x00D7)));
    closeButton->setToolTip(tr("Close"));
    closeButton->move(this->width() - closeButton->width() - kCloseButtonMargin, kCloseButtonMargin);
    closeButton->hide();
    closeButton->raise();
    connect(closeButton, &QPushButton::clicked, this, &BaseDialogWithBanner::onCloseButtonClicked);

    logoLabel = new QLabel(bannerWidget);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    logoLabel->setAlignment(Qt::AlignCenter);
    logoLabel->setFixedSize(kBannerLogoSize, kBannerLogoSize);
    logoLabel->setAttribute(Qt::WA_TranslucentBackground, true);
    logoLabel->setStyleSheet(QStringLiteral("background-color: transparent;"));
    bannerLayout->addWidget(logoLabel, 0, Qt::AlignCenter);

    titleLabel = addContentLabel(contentWidget, contentLayout, "titleLabel", false, false);
    descriptionLabel = addContentLabel(contentWidget, contentLayout, "descriptionLabel", true, false);

    extraWidget = new QWidget(contentWidget);
    extraWidget->setObjectName(QStringLiteral("extraWidget"));
    extraWidget->hide();
    auto* extraLayout = new QVBoxLayout(extraWidget);
    extraLayout->setContentsMargins(10, 10, 10, 10);
    extraLayout->setSpacing(8);
    contentLayout->addWidget(extraWidget);

    statusLabel = addContentLabel(contentWidget, contentLayout, "statusLabel", true, true);
    // Statuses carry what others wrote (versions, addresses, error strings): never markup.
    statusLabel->setTextFormat(Qt::PlainText);

    progressBar = new QProgressBar(contentWidget);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setFixedHeight(4);
    progressBar->hide();
    contentLayout->addWidget(progressBar);

    buttonLayout = new QHBoxLayout();
    buttonLayout->setSpacing(10);
    buttonLayout->setContentsMargins(0, 15, 0, 0);

    primaryButton = contentButton(contentWidget, "primaryButton", tr("确定"));
    secondaryButton = contentButton(contentWidget, "secondaryButton", tr("取消"));

    buttonLayout->addStretch(0);
    buttonLayout->addWidget(secondaryButton);
    buttonLayout->addWidget(primaryButton);
    buttonLayout->addStretch(0);
    contentLayout->addLayout(buttonLayout);

    extraInfoLabel = addContentLabel(contentWidget, contentLayout, "extraInfoLabel", true, true);

    connect(primaryButton, &QPushButton::clicked, this, &BaseDialogWithBanner::onPrimaryButtonClicked);
    connect(secondaryButton, &QPushButton::clicked, this, &BaseDialogWithBanner::onSecondaryButtonClicked);

    mainLayout->addWidget(bannerWidget, 0);
    mainLayout->addWidget(contentWidget, 1);

    contentWidget->updateGeometry();
    bannerWidget->updateGeometry();
    updateGeometry();

    qDebug("BaseDialogWithBanner::setupUI completed - content widget size: %d x %d", contentWidget->width(),
           contentWidget->height());
}

void BaseDialogWithBanner::applyStyles()
{
    setStyleSheet(bannerDialogStyleSheet() + extraStyleSheet);
}

void BaseDialogWithBanner::setupAnimations()
{
    opacityEffect = new QGraphicsOpacityEffect(progressBar);
    opacityEffect->setOpacity(0.0);
    progressBar->setGraphicsEffect(opacityEffect);

    delete progressAnimation;
    progressAnimation = new QPropertyAnimation(opacityEffect, "opacity");
    progressAnimation->setDuration(300);
    progressAnimation->setStartValue(0.0);
    progressAnimation->setEndValue(1.0);
    progressAnimation->setEasingCurve(QEasingCurve::OutCubic);
}

void BaseDialogWithBanner::loadTranslation() {}

void BaseDialogWithBanner::onCloseButtonClicked()
{
    reject();
}

void BaseDialogWithBanner::onPrimaryButtonClicked() {}

void BaseDialogWithBanner::onSecondaryButtonClicked() {}

// --- setters -------------------------------------------------------------------------------------

void BaseDialogWithBanner::setBannerTitle(const QString& text)
{
    if (titleLabel)
        titleLabel->setText(text);
}

void BaseDialogWithBanner::setBannerSubtitle(const QString& text)
{
    if (descriptionLabel)
        descriptionLabel->setText(text);
}

void BaseDialogWithBanner::setBackgroundImage(const QString& path)
{
    backgroundImagePath = path;
    background.reload(path);
    update();
}

void BaseDialogWithBanner::setProgressVisible(bool visible)
{
    setVisibleWithResize(progressBar, visible);
}

void BaseDialogWithBanner::setProgressValue(int value)
{
    if (progressBar)
        progressBar->setValue(value);
}

void BaseDialogWithBanner::setStatusText(const QString& text, bool visible)
{
    if (!statusLabel)
        return;
    statusLabel->setText(text);
    setVisibleWithResize(statusLabel, visible);
}

void BaseDialogWithBanner::setPrimaryButtonText(const QString& text)
{
    if (primaryButton)
        primaryButton->setText(text);
}

void BaseDialogWithBanner::setSecondaryButtonText(const QString& text)
{
    if (secondaryButton)
        secondaryButton->setText(text);
}

void BaseDialogWithBanner::setPrimaryButtonVisible(bool visible)
{
    setVisibleWithResize(primaryButton, visible);
}

void BaseDialogWithBanner::setSecondaryButtonVisible(bool visible)
{
    setVisibleWithResize(secondaryButton, visible);
}

void BaseDialogWithBanner::setExtraInfoText(const QString& text)
{
    if (extraInfoLabel)
        extraInfoLabel->setText(text);
}

void BaseDialogWithBanner::setExtraInfoVisible(bool visible)
{
    setVisibleWithResize(extraInfoLabel, visible);
}

// While the dialog is hidden every child reports invisible, so each show request counts as a change.
void BaseDialogWithBanner::setVisibleWithResize(QWidget* widget, bool visible)
{
    if (!widget)
        return;
    const bool wasVisible = widget->isVisible();
    widget->setVisible(visible);
    if (visible != wasVisible)
        resizeTimer->start();
}

// --- sizing --------------------------------------------------------------------------------------

void BaseDialogWithBanner::refreshDescendants()
{
    for (QWidget* child : findChildren<QWidget*>()) {
        if (child->isVisible())
            child->updateGeometry();
    }
}

void BaseDialogWithBanner::reactivateLayout()
{
    if (layout())
        layout()->invalidate();
    activateLayout();
}

void BaseDialogWithBanner::activateLayout()
{
    if (layout())
        layout()->activate();
}

void BaseDialogWithBanner::applyRequestedSize()
{
    setFixedWidth(requestedWidth);
    setFixedHeight(requestedHeight);
}

bool BaseDialogWithBanner::fitOrKeep()
{
    if (respectRequestedSize) {
        applyRequestedSize();
        return true;
    }
    adjustHeightToContent();
    return false;
}

void BaseDialogWithBanner::adjustHeightToContent()
{
    adjustHeightToContent(FitTarget::ThisFit);
}

// The banner is a share of the height, so a fit that moves the height moves the banner and leaves
// the next fit something to do. Where those fits end follows from one measurement of the content:
// a show goes there in one step before the window is mapped, so the re-checks after it find nothing
// to change, and runs no event loop on the way that could hand it a report of a passing size.
int BaseDialogWithBanner::adjustHeightToContent(FitTarget target)
{
    if (!isVisible())
        return 0;

    if (respectRequestedSize) {
        applyRequestedSize();
        updateGeometry();
        reactivateLayout();
        update();
        qDebug("BaseDialogWithBanner::adjustHeightToContent - respecting requested size: %d x %d", requestedWidth,
               requestedHeight);
        return 0;
    }

    qDebug("BaseDialogWithBanner::adjustHeightToContent - starting adjustment");
    releaseHeight();

    refreshDescendants();
    contentWidget->updateGeometry();
    bannerWidget->updateGeometry();
    reactivateLayout();

    int bannerHeight = bannerWidget->height();
    const ContentHeight measured =
        measureContentHeight(contentWidget, contentLayout, minContentHeight, maxContentHeight);
    const int contentHeight = measured.bounded;
    qDebug("BaseDialogWithBanner::adjustHeightToContent - calculated heights: method1=%d, method2=%d, "
           "method3=%d, final=%d",
           measured.hint, measured.layout, measured.children, contentHeight);

    const int limit = heightLimit();
    int newHeight = qMin(bannerHeight + contentHeight, limit);
    if (target == FitTarget::Settled) {
        newHeight = settledHeight(height(), bannerHeight, bannerHeightRatio, contentHeight, limit, kHeightTolerance,
                                  kMaxSettlingFits);
        bannerHeight = static_cast<int>(newHeight * bannerHeightRatio);
    }
    if (std::abs(height() - newHeight) > kHeightTolerance) {
        setFixedHeight(newHeight);
        updateGeometry();
        activateLayout();
        update();
        if (target == FitTarget::ThisFit)
            QCoreApplication::processEvents();
        qDebug("BaseDialogWithBanner::adjustHeightToContent - adjustment completed, new height: %d (banner: %d, "
               "content: %d)",
               newHeight, bannerHeight, contentHeight);
        return newHeight;
    }
    updateGeometry();
    activateLayout();
    qDebug("BaseDialogWithBanner::adjustHeightToContent - height change too small, not adjusting");
    return height();
}

// Leaves a minimum of 0 and the current height: the content is measured without a fixed height.
// A window that the window system has since reported at a size outside its bounds (late, a size it
// had before) goes back into them first, so that the fit starts from the height it was given. The
// minimum is lowered before the maximum is lifted: the other way round the window is resized to the
// largest height there is, and while it is being resized a layout still to be activated gives the
// window a minimum height of its own, which the next release then resizes it to.
void BaseDialogWithBanner::releaseHeight()
{
    holdHeightInBounds();
    setMinimumHeight(0);
    setFixedHeight(QWIDGETSIZE_MAX);
}

void BaseDialogWithBanner::holdHeightInBounds()
{
    const int bounded = qBound(minimumHeight(), height(), maximumHeight());
    if (bounded != height())
        resize(width(), bounded);
}

// Content that needs more, or a banner that takes the whole window, still leaves it on the screen.
int BaseDialogWithBanner::heightLimit() const
{
    const QScreen* shownOn = screen();
    return shownOn ? shownOn->availableGeometry().height() : QWIDGETSIZE_MAX;
}

void BaseDialogWithBanner::setRespectRequestedSize(bool respect)
{
    respectRequestedSize = respect;
    if (respect) {
        applyRequestedSize();
        updateGeometry();
        reactivateLayout();
        update();
        QCoreApplication::processEvents();
        qDebug("BaseDialogWithBanner::setRespectRequestedSize - set to requested size: %d x %d", requestedWidth,
               requestedHeight);
    } else if (isVisible()) {
        resizeTimer->start();
    }
}

void BaseDialogWithBanner::showEvent(QShowEvent* event)
{
    refreshDescendants();
    reactivateLayout();
    QDialog::showEvent(event);

    int settled = 0;
    if (respectRequestedSize) {
        applyRequestedSize();
        qDebug("BaseDialogWithBanner::showEvent - respecting requested size: %d x %d", requestedWidth,
               requestedHeight);
    } else {
        settled = adjustHeightToContent(FitTarget::Settled);
    }
    // The size is final now: the picture is rendered for it while the window is set up and mapped.
    if (!background.isCurrent(backgroundPixmap, backgroundImagePath, size(), bannerHeightRatio))
        background.prepare(backgroundImagePath, size(), bannerHeightRatio);
    update();
    QCoreApplication::processEvents();
    // What that loop delivered (on X a late report of a size the window had before) does not decide
    // the height the window is mapped at.
    if (settled > 0 && height() != settled) {
        setFixedHeight(settled);
        holdHeightInBounds();
    }

    // Fonts, style sheets and the window system settle over the first moments after a show.
    runLater(this, 10, [this] {
        refreshDescendants();
        if (fitOrKeep())
            qDebug("BaseDialogWithBanner::showEvent - timer respecting requested size: %d x %d", requestedWidth,
                   requestedHeight);
        update();
        QCoreApplication::processEvents();
    });
    for (int delay : {50, 500}) {
        runLater(this, delay, [this] {
            fitOrKeep();
            update();
            QCoreApplication::processEvents();
        });
    }
    runLater(this, 200, [this] {
        fitOrKeep();
        update();
        QCoreApplication::processEvents();
        qDebug("BaseDialogWithBanner::showEvent - adjusted size: %d x %d", width(), height());
    });

    qDebug("BaseDialogWithBanner::showEvent - initial window size: %d x %d", width(), height());
}

void BaseDialogWithBanner::resizeStep()
{
    refreshDescendants();
    reactivateLayout();
    if (fitOrKeep())
        qDebug("BaseDialogWithBanner::resizeTimer - respecting requested size: %d x %d", requestedWidth,
               requestedHeight);
    update();
    QCoreApplication::processEvents();

    runLater(this, 100, [this] {
        fitOrKeep();
        update();
        QCoreApplication::processEvents();
    });
}

void BaseDialogWithBanner::setBannerHeightRatio(double ratio)
{
    bannerHeightRatio = qBound(0.0, ratio, 1.0);
    if (bannerWidget)
        bannerWidget->setFixedHeight(static_cast<int>(height() * bannerHeightRatio));
    update();

    if (isVisible()) {
        adjustHeightToContent();
        runLater(this, 50, [this] {
            adjustHeightToContent();
            update();
        });
    } else {
        updateGeometry();
        activateLayout();
        update();
    }

    qDebug("BaseDialogWithBanner::setBannerHeightRatio - new ratio: %.2f, banner height: %d", bannerHeightRatio,
           bannerWidget ? bannerWidget->height() : 0);
}

void BaseDialogWithBanner::resizeEvent(QResizeEvent* event)
{
    // The background follows at the next paint: a show or a fit resizes several times first.
    if (closeButton)
        closeButton->move(width() - closeButton->width() - kCloseButtonMargin, kCloseButtonMargin);
    if (bannerWidget)
        bannerWidget->setFixedHeight(static_cast<int>(height() * bannerHeightRatio));
    QDialog::resizeEvent(event);
    qDebug("BaseDialogWithBanner::resizeEvent - new size: %d x %d", event->size().width(), event->size().height());
}

// --- painting ------------------------------------------------------------------------------------

void BaseDialogWithBanner::updateBackground()
{
    if (!background.isCurrent(backgroundPixmap, backgroundImagePath, size(), bannerHeightRatio))
        background.render(backgroundPixmap, backgroundImagePath, size(), bannerHeightRatio);
}

void BaseDialogWithBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!background.isCurrent(backgroundPixmap, backgroundImagePath, size(), bannerHeightRatio)) {
        // Below the band the background is white whatever the picture: it is painted while the
        // picture may still be on its way.
        const int band = qMin(height(), qCeil(height() * bannerHeightRatio));
        painter.fillRect(QRect(0, band, width(), height() - band), Qt::white);
        updateBackground();
    }
    BannerBackground::paint(painter, backgroundPixmap, size());
}

void BaseDialogWithBanner::setLogo(const QString& path)
{
    logoPath = path;

    QSvgRenderer renderer(path);
    if (renderer.isValid()) {
        logoPixmap = renderLogo(renderer);
    } else {
        qDebug("BaseDialogWithBanner::setLogo - Failed to load SVG from path: %s", path.toUtf8().constData());
        // Some programs of the product keep their images under the other folder.
        const QString alternate = alternateLogoPath(path);
        bool loaded = false;
        if (!alternate.isEmpty()) {
            qDebug("BaseDialogWithBanner::setLogo - Trying alternate path: %s", alternate.toUtf8().constData());
            QSvgRenderer alternateRenderer(alternate);
            loaded = alternateRenderer.isValid();
            if (loaded) {
                qDebug("BaseDialogWithBanner::setLogo - Successfully loaded from alternate path");
                logoPixmap = renderLogo(alternateRenderer);
            }
        }
        if (!loaded) {
            qDebug("BaseDialogWithBanner::setLogo - Creating default logo");
            logoPixmap = defaultLogo();
        }
    }
    if (logoLabel)
        logoLabel->setPixmap(logoPixmap);
}

// --- pointer -------------------------------------------------------------------------------------

bool BaseDialogWithBanner::isInBannerArea(const QPoint& pos)
{
    return height() * bannerHeightRatio > pos.y();
}

bool BaseDialogWithBanner::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseMove && closeButton) {
        const auto* mouseEvent = static_cast<QMouseEvent*>(event);
        QPoint pos;
        if (watched == this)
            pos = mouseEvent->position().toPoint();
        else if (auto* widget = qobject_cast<QWidget*>(watched))
            pos = widget->mapTo(this, mouseEvent->position().toPoint());
        else
            pos = mapFromGlobal(QCursor::pos());
        closeButton->setVisible(isInBannerArea(pos));
    }
    return QDialog::eventFilter(watched, event);
}

bool BaseDialogWithBanner::startWindowMove()
{
    QWindow* handle = windowHandle();
    return handle && handle->startSystemMove();
}

void BaseDialogWithBanner::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && isInBannerArea(event->position().toPoint())) {
        // The window system moves the window until the button is released.
        startWindowMove();
        event->accept();
    }
}

void BaseDialogWithBanner::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
}

void BaseDialogWithBanner::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
}
