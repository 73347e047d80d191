/*
 * Tests BaseDialogWithBanner through a subclass that opens its protected members to the tests and
 * counts the calls to its hooks. The suite checks construction, the widget tree, styles and
 * rendered pixels, the resize timer, height fitting, the banner ratio, background and logo
 * loading, and pointer handling. Helpers wait until the dialog's own timers are idle (settle),
 * capture its debug lines (LogCapture), and watch paint and resize events through event filters,
 * so tests can assert on exact log lines and sizes. Most tests show and settle the dialog before
 * asserting, because fitting runs from re-checks after the show and from a single-shot resize
 * timer; results that arrive later are awaited with QTRY_ macros or explicit waits.
 */
#include "basedialogwithbanner.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSurfaceFormat>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// Opens the dialog's protected parts to the tests and records what the hooks were asked to do.
class Dialog : public BaseDialogWithBanner {
public:
    // The default of 500 x 450 is the size in the "500 x 450" log lines that several tests expect.
    Dialog(int width = 500, int height = 450) : BaseDialogWithBanner(QStringLiteral("Test Dialog"), width, height) {}

    using BaseDialogWithBanner::bannerHeightRatio;
    using BaseDialogWithBanner::bannerLayout;
    using BaseDialogWithBanner::bannerWidget;
    using BaseDialogWithBanner::backgroundPixmap;
    using BaseDialogWithBanner::buttonLayout;
    using BaseDialogWithBanner::closeButton;
    using BaseDialogWithBanner::contentLayout;
    using BaseDialogWithBanner::contentWidget;
    using BaseDialogWithBanner::descriptionLabel;
    using BaseDialogWithBanner::extraInfoLabel;
    using BaseDialogWithBanner::extraWidget;
    using BaseDialogWithBanner::isInBannerArea;
    using BaseDialogWithBanner::logoLabel;
    using BaseDialogWithBanner::logoPath;
    using BaseDialogWithBanner::logoPixmap;
    using BaseDialogWithBanner::mainLayout;
    using BaseDialogWithBanner::maxContentHeight;
    using BaseDialogWithBanner::minContentHeight;
    using BaseDialogWithBanner::opacityEffect;
    using BaseDialogWithBanner::primaryButton;
    using BaseDialogWithBanner::progressAnimation;
    using BaseDialogWithBanner::progressBar;
    using BaseDialogWithBanner::requestedHeight;
    using BaseDialogWithBanner::requestedWidth;
    using BaseDialogWithBanner::resizeTimer;
    using BaseDialogWithBanner::respectRequestedSize;
    using BaseDialogWithBanner::secondaryButton;
    using BaseDialogWithBanner::setupAnimations;
    using BaseDialogWithBanner::statusLabel;
    using BaseDialogWithBanner::titleLabel;

    // Counters read by the tests. overrideButtons decides whether a close click also reaches the
    // base class, which buttonHooks shows rejecting and hiding the dialog.
    int moveRequests = 0;
    int backgroundRenders = 0;
    int translationLoads = 0;
    int primaryClicks = 0;
    int secondaryClicks = 0;
    int closeClicks = 0;
    bool overrideButtons = true;

protected:
    // Counts each render and then calls the base class, so the background pixmap is still
    // produced. backgroundRenders lets the tests see when and how often rendering happens.
    void updateBackground() override
    {
        ++backgroundRenders;
        BaseDialogWithBanner::updateBackground();
    }
    // Counts the request and then calls the base class. pressInBannerMovesWindow reads
    // moveRequests to tell whether a press began a window move.
    bool startWindowMove() override
    {
        ++moveRequests;
        return BaseDialogWithBanner::startWindowMove();
    }
    // Replaces the base version entirely: only the count changes, so the tests never load a
    // translation.
    void loadTranslation() override { ++translationLoads; }
    // Neither button hook calls the base class, so the clicks only raise the counters.
    void onPrimaryButtonClicked() override { ++primaryClicks; }
    void onSecondaryButtonClicked() override { ++secondaryClicks; }
    // While overrideButtons is true the dialog stays open after a close click; with false, the
    // base handler runs as well.
    void onCloseButtonClicked() override
    {
        ++closeClicks;
        if (!overrideButtons)
            BaseDialogWithBanner::onCloseButtonClicked();
    }
};

// Collects the debug lines written while it lives; warnings still reach the test log.
class LogCapture {
public:
    // One captured message: its text, the file, function and category from its QMessageLogContext,
    // and its type. logLineContext checks these fields.
    struct Line {
        QString text;
        QString file;
        QString function;
        QString category;
        QtMsgType type;
    };

    // The store of lines is static, because the handler is a plain function pointer, so only one
    // capture should live at a time. The constructor empties the store and saves the handler it
    // replaces.
    LogCapture()
    {
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts the saved handler back, so messages after the test go to the normal log again.
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // An empty prefix keeps every line, because any string starts with the empty string.
    QStringList texts(const QString& prefix = QString()) const
    {
        QStringList result;
        for (const Line& line : s_lines) {
            if (line.text.startsWith(prefix))
                result << line.text;
        }
        return result;
    }
    // Counts only lines equal to the whole text, not lines that merely contain it.
    int count(const QString& text) const { return texts().count(text); }
    const QList<Line>& lines() const { return s_lines; }
    void clear() { s_lines.clear(); }

private:
    // Stores every message, debug ones included. Only messages other than debug are passed on to
    // the saved handler, so the captured debug lines stay out of the test output while warnings
    // still appear there.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_lines.append({message, QString::fromUtf8(context.file), QString::fromUtf8(context.function),
                        QString::fromUtf8(context.category), type});
        if (type != QtDebugMsg && s_previous)
            s_previous(type, context, message);
    }

    // Inline statics, so that the static handle() can reach them without an instance.
    static inline QList<Line> s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// Records the sizes a widget takes after it was first painted: what a user sees it do on screen.
class SizeWatch : public QObject {
public:
    // Not given a parent: its lifetime is the stack frame of the test that creates it.
    explicit SizeWatch(QWidget* widget) { widget->installEventFilter(this); }

    bool painted = false;
    QList<QSize> resizedAfterPaint;

protected:
    // Resizes before the first paint, such as the ones made while the window is being shown, are
    // not recorded. Returning false lets every event go on to the widget unchanged.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        else if (event->type() == QEvent::Resize && painted)
            resizedAfterPaint << static_cast<QResizeEvent*>(event)->size();
        return false;
    }
};

// Calls back for each event of one type that a widget receives, before the widget handles it.
class EventSpy : public QObject {
public:
    // The callback is moved into the spy. The filter stays installed until the spy is destroyed.
    EventSpy(QWidget* widget, QEvent::Type type, std::function<void(QEvent*)> callback)
        : type(type), callback(std::move(callback))
    {
        widget->installEventFilter(this);
    }

protected:
    // The callback runs before the widget handles the event, so it sees the old state; returning
    // false never blocks the event.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type)
            callback(event);
        return false;
    }

private:
    QEvent::Type type;
    std::function<void(QEvent*)> callback;
};

// Turns the sizes into text such as "500 x 450, 500 x 480" for failure messages.
QString describe(const QList<QSize>& sizes)
{
    QStringList parts;
    for (const QSize& size : sizes)
        parts << QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
    return parts.join(QStringLiteral(", "));
}

// Turns the heights into a comma-separated list for the failure message of
// lateReportBeforeRecheck.
QString describeHeights(const QList<int>& heights)
{
    QStringList parts;
    for (int height : heights)
        parts << QString::number(height);
    return parts.join(QStringLiteral(", "));
}

// Every debug line of the dialog begins with this prefix, so texts(kDebugPrefix) keeps only those
// lines.
const QString kDebugPrefix = QStringLiteral("BaseDialogWithBanner::");
const QString kLogo = QStringLiteral(":/resources/brackmoor_logo_white.svg");
const QString kBackground = QStringLiteral(":/resources/welcome_bg.svg");
// Lies outside both /resources/ and /res/icons/, so setLogo tries no other folder for it (see
// logo_data). The background rows expect it to paint its box pure red.
const QString kRed = QStringLiteral(":/elsewhere/red_square.svg");

// Waits until the show's re-checks, any resize step with its follow-up and any re-check after a
// banner change have run: each waits as a timer of the dialog's own.
bool settle(const QWidget& dialog)
{
    // Polls until no QTimer under the dialog is active, at any depth, since findChildren searches
    // recursively. It returns false after 20 s. A repeating timer parented to the dialog would
    // keep it from ever settling.
    return QTest::qWaitFor(
        [&dialog] {
            const QList<QTimer*> timers = dialog.findChildren<QTimer*>();
            return std::none_of(timers.cbegin(), timers.cend(), [](const QTimer* timer) { return timer->isActive(); });
        },
        20000);
}

// settle runs only once the window is exposed; if the exposure wait fails, the result is false
// straight away.
bool showAndSettle(QWidget& widget)
{
    widget.show();
    return QTest::qWaitForWindowExposed(&widget) && settle(widget);
}

// Asks the widget to paint itself again and waits until it has.
bool repainted(QWidget& widget)
{
    // The spy lives only during this call. update() schedules a paint, and the wait runs the event
    // loop until the paint arrives or 20 s pass.
    bool painted = false;
    EventSpy paints(&widget, QEvent::Paint, [&painted](QEvent*) { painted = true; });
    widget.update();
    return QTest::qWaitFor([&painted] { return painted; }, 20000);
}

// Renders at 120 x 120 on a transparent image, the size of the logo pixmap, so the logo test can
// compare the two images pixel for pixel.
QImage renderSvg(const QString& path)
{
    QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, 120, 120));
    return image;
}

// Compares each colour channel separately and ignores alpha. For example, 0x2196F3 against
// 0x2498F0 differs by 3, 2 and 3 and passes the default tolerance of 6.
bool near(QColor actual, QColor expected, int tolerance = 6)
{
    return qAbs(actual.red() - expected.red()) <= tolerance && qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

QString describe(QColor color)
{
    return QStringLiteral("%1 (alpha %2)").arg(color.name()).arg(color.alpha());
}

// A press carries the pressed button in its button state. Any other event carries only `held`, so
// a release holds no buttons by default, and a move can act as a drag by passing held. sendEvent
// delivers at once, which is why accepted can be read afterwards.
void sendMouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button, bool* accepted = nullptr,
               Qt::MouseButtons held = Qt::NoButton)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : held;
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    if (accepted)
        *accepted = event.isAccepted();
}

// "dialog" names the dialog itself. Any other name is looked up as a child by object name and
// gives nullptr when no child matches.
QWidget* widgetByName(Dialog& dialog, const QString& name)
{
    return name == QLatin1String("dialog") ? &dialog : dialog.findChild<QWidget*>(name);
}

// Chooses which visibility setter callSetter calls, so that one data-driven test covers all five.
enum class Setter { Progress, Status, Primary, Secondary, ExtraInfo };

} // namespace

// Registers the enum with the meta-type system; without it QTest::addColumn<Setter> cannot store
// the rows.
Q_DECLARE_METATYPE(Setter)

class TestBaseDialogWithBanner : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs private slots in the order they are declared, and each _data slot supplies the
    // rows of the test with the same name without the suffix.
    void construction();
    void widgetTree();
    void initialVisibility_data();
    void initialVisibility();
    void metaObject();
    void styles_data();
    void styles();
    void renderedColours();
    void opaqueWindow();
    void buttonsCentred_data();
    void buttonsCentred();
    void lifecycleLogLines();

    void visibilitySetters_data();
    void visibilitySetters();
    void hiddenTextAndValue();
    void burstOfChanges_data();
    void burstOfChanges();

    void keepModeRestoresRequestedSize_data();
    void keepModeRestoresRequestedSize();
    void fitModeWhileHidden();
    void fitThreshold_data();
    void fitThreshold();
    void fitAddsBannerHeight();
    void contentBounds_data();
    void contentBounds();
    void fittingKeepsWidth();
    void showAtFinalSize_data();
    void showAtFinalSize();
    void lateReportDuringSettling_data();
    void lateReportDuringSettling();
    void lateReportBeforeRecheck_data();
    void lateReportBeforeRecheck();
    void fitStaysOnScreen_data();
    void fitStaysOnScreen();

    void bannerRatio_data();
    void bannerRatio();
    void resizeFollowsRatio();
    void bannerArea_data();
    void bannerArea();
    void background_data();
    void background();
    void backgroundRenderedWhenPainted();

    void logo_data();
    void logo();
    void defaultLogo();
    void logLineContext();

    void closeButtonHover_data();
    void closeButtonHover();
    void closeButtonNeverShowsWithoutBanner();
    void pressInBannerMovesWindow_data();
    void pressInBannerMovesWindow();
    void buttonHooks();
    void defaultHooks();
    void animations();
};

void TestBaseDialogWithBanner::construction()
{
    // A size other than the default, so that the requested size visibly comes from the constructor
    // arguments.
    Dialog dialog(480, 420);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Test Dialog"));
    QCOMPARE(dialog.requestedWidth, 480);
    QCOMPARE(dialog.requestedHeight, 420);
    QCOMPARE(dialog.width(), 480);
    QCOMPARE(dialog.minimumWidth(), 480);
    QCOMPARE(dialog.maximumWidth(), 480);
    QCOMPARE(dialog.height(), 420);
    QCOMPARE(dialog.minimumHeight(), 420);
    QCOMPARE(dialog.maximumHeight(), 420);
    // Frameless dialog: the close button and the pointer handling in the banner stand in for the
    // window decorations.
    QCOMPARE(dialog.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
    QVERIFY(!dialog.testAttribute(Qt::WA_OpaquePaintEvent));
    QVERIFY(dialog.testAttribute(Qt::WA_NoSystemBackground));
    QVERIFY(dialog.testAttribute(Qt::WA_StyledBackground));
    QVERIFY(!dialog.testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(dialog.hasMouseTracking());
    // Defaults: the banner takes 0.4 of the height, fitted content is held between 100 and 600
    // pixels, and the requested size is kept.
    QCOMPARE(dialog.bannerHeightRatio, 0.4);
    QCOMPARE(dialog.minContentHeight, 100);
    QCOMPARE(dialog.maxContentHeight, 600);
    QVERIFY(dialog.respectRequestedSize);
    // A single-shot 200 ms timer owned by the dialog; its interval is what burstOfChanges measures
    // against.
    QVERIFY(dialog.resizeTimer->isSingleShot());
    QCOMPARE(dialog.resizeTimer->interval(), 200);
    QCOMPARE(dialog.resizeTimer->parent(), &dialog);
    QVERIFY(!dialog.resizeTimer->isActive());
    QVERIFY(dialog.logoPath.isEmpty());
    QVERIFY(dialog.logoPixmap.isNull());
    // Nothing is rendered before the first paint, and no translation is loaded.
    QVERIFY(dialog.backgroundPixmap.isNull());
    QCOMPARE(dialog.translationLoads, 0);
    // Showing paints the dialog, which is when the background is first rendered.
    QVERIFY(showAndSettle(dialog));
    // Without a picture the background is plain white and nothing is kept.
    QCOMPARE(dialog.backgroundRenders, 1);
    QVERIFY(dialog.backgroundPixmap.isNull());
    // No animation objects exist until setupAnimations is called (see animations).
    QVERIFY(!dialog.opacityEffect);
    QVERIFY(!dialog.progressAnimation);
    QVERIFY(!dialog.progressBar->graphicsEffect());
}

void TestBaseDialogWithBanner::widgetTree()
{
    Dialog dialog;
    QCOMPARE(dialog.layout(), dialog.mainLayout);
    QCOMPARE(dialog.mainLayout->spacing(), 0);
    QCOMPARE(dialog.mainLayout->contentsMargins(), QMargins());
    QCOMPARE(dialog.mainLayout->count(), 2);
    QCOMPARE(dialog.mainLayout->itemAt(0)->widget(), dialog.bannerWidget);
    QCOMPARE(dialog.mainLayout->itemAt(1)->widget(), dialog.contentWidget);
    // The content takes all extra height, while the banner has stretch 0 and keeps the height its
    // ratio gives.
    QCOMPARE(dialog.mainLayout->stretch(0), 0);
    QCOMPARE(dialog.mainLayout->stretch(1), 1);

    QCOMPARE(dialog.bannerWidget->objectName(), QStringLiteral("bannerWidget"));
    QVERIFY(dialog.bannerWidget->hasMouseTracking());
    QCOMPARE(dialog.bannerLayout->count(), 1);
    QCOMPARE(dialog.bannerLayout->itemAt(0)->widget(), dialog.logoLabel);
    QCOMPARE(dialog.bannerLayout->itemAt(0)->alignment(), Qt::AlignCenter);
    QCOMPARE(dialog.logoLabel->parentWidget(), dialog.bannerWidget);
    // 120 x 120, the same size as the logo pixmap and as the images renderSvg produces.
    QCOMPARE(dialog.logoLabel->size(), QSize(120, 120));
    QCOMPARE(dialog.logoLabel->alignment(), Qt::AlignCenter);
    QCOMPARE(dialog.logoLabel->styleSheet(), QStringLiteral("background-color: transparent;"));

    QCOMPARE(dialog.contentWidget->objectName(), QStringLiteral("contentWidget"));
    QVERIFY(dialog.contentWidget->hasMouseTracking());
    QVERIFY(dialog.contentWidget->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(dialog.contentLayout->spacing(), 10);
    QCOMPARE(dialog.contentLayout->contentsMargins(), QMargins(20, 20, 20, 20));
    QCOMPARE(dialog.contentLayout->alignment(), Qt::AlignTop);

    // Title, description, extra area, status, progress, buttons, extra information, top to bottom.
    const QList<QObject*> expected = {dialog.titleLabel, dialog.descriptionLabel, dialog.extraWidget,
                                      dialog.statusLabel, dialog.progressBar, dialog.buttonLayout,
                                      dialog.extraInfoLabel};
    // Each item is checked in order. Layout items are matched by their layout, widget items by
    // their widget, and each widget must be a child of contentWidget.
    QCOMPARE(dialog.contentLayout->count(), int(expected.size()));
    for (int i = 0; i < expected.size(); ++i) {
        QLayoutItem* item = dialog.contentLayout->itemAt(i);
        QObject* actual = item->widget() ? static_cast<QObject*>(item->widget()) : item->layout();
        QVERIFY2(actual == expected.at(i), qPrintable(QStringLiteral("item %1").arg(i)));
        if (item->widget())
            QCOMPARE(item->widget()->parentWidget(), dialog.contentWidget);
    }
    QCOMPARE(dialog.extraWidget->layout()->contentsMargins(), QMargins(10, 10, 10, 10));
    QCOMPARE(dialog.extraWidget->layout()->spacing(), 8);
    for (QLabel* label : {dialog.descriptionLabel, dialog.statusLabel, dialog.extraInfoLabel})
        QVERIFY2(label->wordWrap(), qPrintable(label->objectName()));
    QVERIFY(!dialog.titleLabel->wordWrap());

    // Stretch, secondary, primary, stretch: the pair sits centred with the secondary on the left.
    QCOMPARE(dialog.buttonLayout->count(), 4);
    QVERIFY(dialog.buttonLayout->itemAt(0)->spacerItem());
    QCOMPARE(dialog.buttonLayout->itemAt(1)->widget(), dialog.secondaryButton);
    QCOMPARE(dialog.buttonLayout->itemAt(2)->widget(), dialog.primaryButton);
    QVERIFY(dialog.buttonLayout->itemAt(3)->spacerItem());
    QCOMPARE(dialog.buttonLayout->spacing(), 10);
    QCOMPARE(dialog.buttonLayout->contentsMargins(), QMargins(0, 15, 0, 0));
    // The default button texts before any setter runs.
    QCOMPARE(dialog.primaryButton->text(), QStringLiteral("确定"));
    QCOMPARE(dialog.secondaryButton->text(), QStringLiteral("取消"));
    for (QPushButton* button : {dialog.primaryButton, dialog.secondaryButton}) {
        QCOMPARE(button->minimumWidth(), 120);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    }

    QCOMPARE(dialog.closeButton->parentWidget(), static_cast<QWidget*>(&dialog));
    // The close button holds a single character as its text.
    QCOMPARE(dialog.closeButton->text(), QString(QChar(0x00D7)));
    QCOMPARE(dialog.closeButton->toolTip(), QStringLiteral("Close"));
    QCOMPARE(dialog.closeButton->size(), QSize(30, 30));
    QCOMPARE(dialog.closeButton->cursor().shape(), Qt::PointingHandCursor);
    // 10 pixels in from the right and top edges: 500 - 30 - 10 = 460, which is the x in
    // closeButtonHover's expected geometry.
    QCOMPARE(dialog.closeButton->pos(), QPoint(500 - 30 - 10, 10));

    QCOMPARE(dialog.progressBar->minimum(), 0);
    QCOMPARE(dialog.progressBar->maximum(), 100);
    QCOMPARE(dialog.progressBar->value(), 0);
    QVERIFY(!dialog.progressBar->isTextVisible());
    // Minimum and maximum are both 4, so the bar is a fixed 4-pixel line.
    QCOMPARE(dialog.progressBar->maximumHeight(), 4);
    QCOMPARE(dialog.progressBar->minimumHeight(), 4);
}

void TestBaseDialogWithBanner::initialVisibility_data()
{
    // hidden marks the widgets that begin hidden and only appear when a setter shows them.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("banner") << "bannerWidget" << false;
    QTest::newRow("content") << "contentWidget" << false;
    QTest::newRow("logo") << "logoLabel" << false;
    QTest::newRow("title") << "titleLabel" << false;
    QTest::newRow("description") << "descriptionLabel" << false;
    QTest::newRow("extra area") << "extraWidget" << true;
    QTest::newRow("status") << "statusLabel" << true;
    QTest::newRow("progress") << "progressBar" << true;
    QTest::newRow("primary") << "primaryButton" << true;
    QTest::newRow("secondary") << "secondaryButton" << true;
    QTest::newRow("extra info") << "extraInfoLabel" << true;
    QTest::newRow("close") << "closeButton" << true;
}

void TestBaseDialogWithBanner::initialVisibility()
{
    QFETCH(QString, name);
    QFETCH(bool, hidden);
    Dialog dialog;
    QWidget* widget = dialog.findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    // Before the show only the explicit hidden flag can be checked, because no widget is visible
    // yet.
    QCOMPARE(widget->isHidden(), hidden);
    QVERIFY(showAndSettle(dialog));
    // After the show, a widget not explicitly hidden is visible and a hidden one stays invisible.
    QCOMPARE(widget->isVisible(), !hidden);
}

void TestBaseDialogWithBanner::metaObject()
{
    Dialog dialog;
    const QMetaObject& meta = BaseDialogWithBanner::staticMetaObject;
    QCOMPARE(meta.className(), "BaseDialogWithBanner");
    QCOMPARE(meta.superClass(), &QDialog::staticMetaObject);
    // The class declares no properties of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QStringList methods;
    // Each method the class adds to its meta-object must be a protected slot without parameters;
    // the list is then compared as a whole.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Protected);
        QCOMPARE(method.parameterCount(), 0);
        methods << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(methods, QStringList({"onCloseButtonClicked()", "onPrimaryButtonClicked()", "onSecondaryButtonClicked()"}));
    QVERIFY(dialog.inherits("BaseDialogWithBanner"));
    QVERIFY(qobject_cast<BaseDialogWithBanner*>(static_cast<QDialog*>(&dialog)));
    // A plain QDialog does not cast. It is owned by the dialog and is deleted with it.
    QVERIFY(!qobject_cast<BaseDialogWithBanner*>(new QDialog(&dialog)));
}

void TestBaseDialogWithBanner::styles_data()
{
    // Expected pixel size, weight and colour for each styled widget, with colours as lower-case
    // names.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("colour");
    QTest::newRow("title") << "titleLabel" << 28 << true << "#333333";
    QTest::newRow("description") << "descriptionLabel" << 16 << false << "#666666";
    QTest::newRow("status") << "statusLabel" << 14 << false << "#666666";
    QTest::newRow("extra info") << "extraInfoLabel" << 12 << false << "#888888";
    QTest::newRow("close") << "closeButton" << 24 << true << "#ffffff";
    QTest::newRow("primary") << "primaryButton" << 14 << true << "#ffffff";
    QTest::newRow("secondary") << "secondaryButton" << 14 << false << "#333333";
}

void TestBaseDialogWithBanner::styles()
{
    QFETCH(QString, name);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(QString, colour);
    Dialog dialog;
    QWidget* widget = dialog.findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    // Polishing applies the style sheet, so the font and palette read below reflect it.
    widget->ensurePolished();
    QCOMPARE(widget->font().pixelSize(), pixelSize);
    QCOMPARE(widget->font().bold(), bold);
    // Buttons draw their text with the ButtonText role, labels with WindowText.
    const QPalette::ColorRole role = qobject_cast<QPushButton*>(widget) ? QPalette::ButtonText : QPalette::WindowText;
    QCOMPARE(widget->palette().color(role).name(), colour);
}

// What a user sees: gradient banner, white content, blue primary and grey secondary button.
void TestBaseDialogWithBanner::renderedColours()
{
    Dialog dialog;
    // Same setup as the banner demo, so the colours probed there are the ones asserted here.
    dialog.setBannerHeightRatio(0.3);
    dialog.setLogo(kLogo);
    dialog.setBackgroundImage(kBackground);
    dialog.setBannerTitle(QStringLiteral("Title"));
    dialog.setPrimaryButtonText(QStringLiteral("Install"));
    dialog.setSecondaryButtonText(QStringLiteral("Cancel"));
    dialog.setPrimaryButtonVisible(true);
    dialog.setSecondaryButtonVisible(true);
    QVERIFY(showAndSettle(dialog));
    const QImage image = dialog.grab().toImage();
    const int banner = dialog.bannerWidget->height();
    // int(450 * 0.3) = 135, so the requested height held through the show.
    QCOMPARE(banner, 135);

    struct Probe {
        const char* what;
        QPoint pos;
        QColor colour;
    };
    // The middle of the 120 x 120 logo label, in dialog coordinates.
    const QPoint logo = dialog.logoLabel->mapTo(&dialog, QPoint(60, 60));
    const QPoint primary = dialog.primaryButton->mapTo(&dialog, QPoint(3, dialog.primaryButton->height() / 2));
    const QPoint secondary = dialog.secondaryButton->mapTo(&dialog, QPoint(3, dialog.secondaryButton->height() / 2));
    const QList<Probe> probes = {
        {"banner left", QPoint(1, 3), QColor(0x21, 0x96, 0xF3)},
        {"banner right", QPoint(498, 3), QColor(0x19, 0x76, 0xD2)},
        {"logo ring above centre", logo + QPoint(0, -45), Qt::white},
        {"logo ring below centre", logo + QPoint(0, 45), Qt::white},
        {"logo frame left of centre", logo + QPoint(-10, 0), Qt::white},
        {"logo frame right of centre", logo + QPoint(10, 0), Qt::white},
        {"content below banner", QPoint(5, banner + 5), Qt::white},
        {"content bottom", QPoint(250, dialog.height() - 3), Qt::white},
        {"primary button", primary, QColor(0x21, 0x96, 0xF3)},
        {"secondary button", secondary, QColor(0xE0, 0xE0, 0xE0)},
    };
    for (const Probe& probe : probes) {
        // grab() paints the dialog together with its children, which is what a user sees.
        const QColor actual = image.pixelColor(probe.pos);
        QVERIFY2(near(actual, probe.colour),
                 qPrintable(QStringLiteral("%1 at (%2, %3): expected %4, got %5")
                                .arg(QLatin1String(probe.what))
                                .arg(probe.pos.x())
                                .arg(probe.pos.y())
                                .arg(describe(probe.colour), describe(actual))));
    }
    // The logo's centre is the hole of its square: the banner shows through.
    QVERIFY2(image.pixelColor(logo).blue() > 150 && image.pixelColor(logo).red() < 100,
             qPrintable(describe(image.pixelColor(logo))));
    // The logo is centred horizontally: 250 is half of the 500-pixel width.
    QCOMPARE(logo.x(), 250);
}

// Every pixel of the dialog is painted opaque, so its window asks for no alpha channel: on X a
// window with one is shown black from its map until the first frame arrives.
void TestBaseDialogWithBanner::opaqueWindow()
{
    Dialog dialog;
    QVERIFY(!dialog.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(showAndSettle(dialog));
    // The format the widget asked for, not what the platform granted.
    const QSurfaceFormat format = dialog.windowHandle()->requestedFormat();
    QVERIFY2(!format.hasAlpha(), qPrintable(QStringLiteral("alpha buffer size %1").arg(format.alphaBufferSize())));
    const QImage image = dialog.grab().toImage();
    // Each of the four corner pixels must be fully opaque.
    for (const QPoint corner : {QPoint(0, 0), QPoint(dialog.width() - 1, 0), QPoint(0, dialog.height() - 1),
                                QPoint(dialog.width() - 1, dialog.height() - 1)})
        QCOMPARE(image.pixelColor(corner).alpha(), 255);
}

void TestBaseDialogWithBanner::buttonsCentred_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<bool>("secondary");
    QTest::newRow("both") << true << true;
    QTest::newRow("primary only") << true << false;
    QTest::newRow("secondary only") << false << true;
}

void TestBaseDialogWithBanner::buttonsCentred()
{
    QFETCH(bool, primary);
    QFETCH(bool, secondary);
    Dialog dialog;
    dialog.setPrimaryButtonVisible(primary);
    dialog.setSecondaryButtonVisible(secondary);
    QVERIFY(showAndSettle(dialog));
    // The union of the visible buttons' rectangles, which are in contentWidget coordinates because
    // the buttons are its children.
    QRect row;
    for (QPushButton* button : {dialog.secondaryButton, dialog.primaryButton}) {
        if (button->isVisible())
            row |= button->geometry();
    }
    const int centre = dialog.contentWidget->width() / 2;
    // The tolerance of 1 absorbs rounding: QRect rounds its centre down, so a lone button spanning
    // 190 to 309 has centre 249 against 250.
    QVERIFY2(qAbs(row.center().x() - centre) <= 1,
             qPrintable(QStringLiteral("buttons span %1..%2, centre %3").arg(row.left()).arg(row.right()).arg(centre)));
    // With both buttons, the secondary must end before the primary begins.
    if (primary && secondary)
        QVERIFY(dialog.secondaryButton->geometry().right() < dialog.primaryButton->geometry().left());
}

void TestBaseDialogWithBanner::lifecycleLogLines()
{
    LogCapture log;
    // Created on the heap so that nothing is logged before the capture is installed.
    auto dialog = std::make_unique<Dialog>(500, 450);
    // The zero-delay step runs before the constructor returns.
    QStringList lines = log.texts(kDebugPrefix);
    // The full log is printed if fewer than two lines arrived during construction.
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join('\n')));
    QCOMPARE(log.texts(QStringLiteral("BaseDialogWithBanner::setupUI")),
             QStringList({"BaseDialogWithBanner::setupUI started",
                          "BaseDialogWithBanner::setupUI completed - content widget size: 100 x 30"}));
    QCOMPARE(log.count("BaseDialogWithBanner::constructor - pre-layout calculation completed"), 1);

    log.clear();
    dialog->show();
    // These lines come from the show itself; the timer lines below arrive later, so they are
    // awaited.
    QCOMPARE(log.count("BaseDialogWithBanner::showEvent - respecting requested size: 500 x 450"), 1);
    QCOMPARE(log.count("BaseDialogWithBanner::showEvent - initial window size: 500 x 450"), 1);
    QVERIFY(log.count("BaseDialogWithBanner::resizeEvent - new size: 500 x 450") >= 1);
    QTRY_COMPARE(log.count("BaseDialogWithBanner::showEvent - timer respecting requested size: 500 x 450"), 1);
    QTRY_COMPARE(log.count("BaseDialogWithBanner::showEvent - adjusted size: 500 x 450"), 1);
    // After settling, each timer line must still appear exactly once: no re-check repeats.
    QVERIFY(settle(*dialog));
    QCOMPARE(log.count("BaseDialogWithBanner::showEvent - timer respecting requested size: 500 x 450"), 1);
    QCOMPARE(log.count("BaseDialogWithBanner::showEvent - adjusted size: 500 x 450"), 1);

    log.clear();
    // Setting keep mode when it is already on still logs, and it restores the requested size.
    dialog->setRespectRequestedSize(true);
    QCOMPARE(log.texts(kDebugPrefix),
             QStringList({"BaseDialogWithBanner::setRespectRequestedSize - set to requested size: 500 x 450"}));
    log.clear();
    // In keep mode a direct fit only reapplies the requested size.
    dialog->adjustHeightToContent();
    QCOMPARE(log.texts(kDebugPrefix),
             QStringList({"BaseDialogWithBanner::adjustHeightToContent - respecting requested size: 500 x 450"}));
}

// --- visibility setters and the resize timer -------------------------------------------------------

void TestBaseDialogWithBanner::visibilitySetters_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<QString>("name");
    QTest::newRow("progress") << Setter::Progress << "progressBar";
    QTest::newRow("status") << Setter::Status << "statusLabel";
    QTest::newRow("primary") << Setter::Primary << "primaryButton";
    QTest::newRow("secondary") << Setter::Secondary << "secondaryButton";
    QTest::newRow("extra info") << Setter::ExtraInfo << "extraInfoLabel";
}

// Calls the setter chosen by the row. setStatusText always passes the same text, because only the
// visibility flag matters here.
static void callSetter(Dialog& dialog, Setter setter, bool visible)
{
    switch (setter) {
    case Setter::Progress:
        dialog.setProgressVisible(visible);
        break;
    case Setter::Status:
        dialog.setStatusText(QStringLiteral("status"), visible);
        break;
    case Setter::Primary:
        dialog.setPrimaryButtonVisible(visible);
        break;
    case Setter::Secondary:
        dialog.setSecondaryButtonVisible(visible);
        break;
    case Setter::ExtraInfo:
        dialog.setExtraInfoVisible(visible);
        break;
    }
}

void TestBaseDialogWithBanner::visibilitySetters()
{
    QFETCH(Setter, setter);
    QFETCH(QString, name);
    Dialog dialog;
    QWidget* widget = dialog.findChild<QWidget*>(name);
    QVERIFY(widget);

    // Hidden dialog: children report invisible, so every show request counts as a change.
    callSetter(dialog, setter, false);
    // The widget is already hidden, so hiding it again starts nothing.
    QVERIFY(!dialog.resizeTimer->isActive());
    callSetter(dialog, setter, true);
    QVERIFY(dialog.resizeTimer->isActive());
    QVERIFY(!widget->isHidden());
    dialog.resizeTimer->stop();
    // A second show request starts the timer again, because the child still reports invisible
    // while its dialog is hidden.
    callSetter(dialog, setter, true);
    QVERIFY(dialog.resizeTimer->isActive());
    dialog.resizeTimer->stop();
    callSetter(dialog, setter, false);
    QVERIFY(!dialog.resizeTimer->isActive());
    QVERIFY(widget->isHidden());

    QVERIFY(showAndSettle(dialog));
    callSetter(dialog, setter, false);
    // Once shown, the setters compare with the real visibility, so repeating a state starts no
    // timer.
    QVERIFY2(!dialog.resizeTimer->isActive(), "hidden again is no change");
    callSetter(dialog, setter, true);
    QVERIFY(dialog.resizeTimer->isActive());
    QVERIFY(widget->isVisible());
    dialog.resizeTimer->stop();
    callSetter(dialog, setter, true);
    QVERIFY2(!dialog.resizeTimer->isActive(), "visible again is no change");
    callSetter(dialog, setter, false);
    QVERIFY(dialog.resizeTimer->isActive());
    QVERIFY(!widget->isVisible());
}

// Texts and values can change while their widgets stay hidden.
void TestBaseDialogWithBanner::hiddenTextAndValue()
{
    Dialog dialog;
    QVERIFY(showAndSettle(dialog));
    dialog.setStatusText(QStringLiteral("Working"), false);
    QCOMPARE(dialog.statusLabel->text(), QStringLiteral("Working"));
    QVERIFY(!dialog.statusLabel->isVisible());
    dialog.setProgressValue(42);
    QCOMPARE(dialog.progressBar->value(), 42);
    QVERIFY(!dialog.progressBar->isVisible());
    dialog.setExtraInfoText(QStringLiteral("extra"));
    QCOMPARE(dialog.extraInfoLabel->text(), QStringLiteral("extra"));
    QVERIFY(!dialog.extraInfoLabel->isVisible());
    dialog.setBannerTitle(QStringLiteral("Title"));
    dialog.setBannerSubtitle(QStringLiteral("Line one\nline two"));
    QCOMPARE(dialog.titleLabel->text(), QStringLiteral("Title"));
    QCOMPARE(dialog.descriptionLabel->text(), QStringLiteral("Line one\nline two"));
    dialog.setPrimaryButtonText(QStringLiteral("Install"));
    dialog.setSecondaryButtonText(QStringLiteral("Back"));
    QCOMPARE(dialog.primaryButton->text(), QStringLiteral("Install"));
    QCOMPARE(dialog.secondaryButton->text(), QStringLiteral("Back"));
    // None of these setters changes visibility, so no resize step is scheduled.
    QVERIFY(!dialog.resizeTimer->isActive());
}

void TestBaseDialogWithBanner::burstOfChanges_data()
{
    // gap is the time between changes; steps is how many resize steps the timer should run.
    QTest::addColumn<int>("gap");
    QTest::addColumn<int>("steps");
    // 40 ms is under the 200 ms interval, so each change restarts the timer and all four merge
    // into one step.
    QTest::newRow("four changes 40 ms apart") << 40 << 1;
    // 450 ms is longer than the interval, so each change gets its own step: four in all.
    QTest::newRow("four changes 450 ms apart") << 450 << 4;
}

void TestBaseDialogWithBanner::burstOfChanges()
{
    QFETCH(int, gap);
    QFETCH(int, steps);
    Dialog dialog;
    QVERIFY(showAndSettle(dialog));
    LogCapture log;
    const QString stepLine = QStringLiteral("BaseDialogWithBanner::resizeTimer - respecting requested size: 500 x 450");
    const QList<std::function<void()>> changes = {
        [&] { dialog.setStatusText(QStringLiteral("one"), true); },
        [&] { dialog.setProgressVisible(true); },
        [&] { dialog.setStatusText(QStringLiteral("two"), false); },
        [&] { dialog.setExtraInfoVisible(true); },
    };
    // Restarted after each change, so it measures the time since the last one, the change whose
    // timer is still pending.
    QElapsedTimer clock;
    for (int i = 0; i < changes.size(); ++i) {
        // Short gaps pass without an event loop, so that a busy machine cannot stretch them.
        if (i > 0 && gap < 200)
            QThread::msleep(gap);
        else if (i > 0)
            QTest::qWait(gap);
        changes.at(i)();
        clock.start();
    }
    QTest::qWait(120);
    // Under 190 ms since the last change, its 200 ms timer cannot have fired yet, so only the
    // earlier steps can have run: none for 40 ms gaps, three for 450 ms gaps.
    if (clock.elapsed() < 190)
        QCOMPARE(log.count(stepLine), steps - 1);
    QTRY_COMPARE(log.count(stepLine), steps);
    // Waits past another interval to prove that no extra step follows.
    QTest::qWait(400);
    QCOMPARE(log.count(stepLine), steps);
}

// --- sizing ----------------------------------------------------------------------------------------

void TestBaseDialogWithBanner::keepModeRestoresRequestedSize_data()
{
    // Each row brings the dialog back to its requested size by a different route.
    QTest::addColumn<QString>("trigger");
    QTest::newRow("direct fitting") << "adjust";
    QTest::newRow("resize step") << "timer";
    QTest::newRow("banner ratio change") << "ratio";
    QTest::newRow("re-check after show") << "show";
}

void TestBaseDialogWithBanner::keepModeRestoresRequestedSize()
{
    QFETCH(QString, trigger);
    Dialog dialog;
    QVERIFY(showAndSettle(dialog));
    // Hiding and showing again schedules fresh re-checks. The forced size below comes before they
    // run, so it is the re-check that must undo it.
    if (trigger == QLatin1String("show")) {
        dialog.hide();
        dialog.show();
    }
    // setFixedSize takes effect at once, so the restore can be seen as a change.
    dialog.setFixedSize(620, 300);
    QCOMPARE(dialog.size(), QSize(620, 300));

    if (trigger == QLatin1String("adjust")) {
        dialog.adjustHeightToContent();
        QCOMPARE(dialog.size(), QSize(500, 450));
    } else if (trigger == QLatin1String("timer")) {
        dialog.setStatusText(QStringLiteral("changed"), true);
        // The resize step waits for its timer, so the forced size survives until the timer fires.
        QCOMPARE(dialog.size(), QSize(620, 300));
        QTRY_COMPARE(dialog.size(), QSize(500, 450));
    } else if (trigger == QLatin1String("ratio")) {
        dialog.setBannerHeightRatio(0.25);
        QCOMPARE(dialog.size(), QSize(500, 450));
    } else {
        QTRY_COMPARE(dialog.size(), QSize(500, 450));
    }
    // The requested size is fixed again as both bounds, not only as the current size.
    QCOMPARE(dialog.minimumSize(), QSize(500, 450));
    QCOMPARE(dialog.maximumSize(), QSize(500, 450));
}

void TestBaseDialogWithBanner::fitModeWhileHidden()
{
    Dialog dialog;
    // Forced while hidden; turning keep mode on restores 450 even before the dialog is shown.
    dialog.setFixedHeight(333);
    dialog.setRespectRequestedSize(true);
    QCOMPARE(dialog.height(), 450);

    LogCapture log;
    dialog.setRespectRequestedSize(false);
    // In fit mode a hidden dialog neither schedules a step nor fits when asked, and
    // adjustHeightToContent logs nothing.
    QVERIFY(!dialog.resizeTimer->isActive());
    QCOMPARE(dialog.height(), 450);
    dialog.adjustHeightToContent();
    QVERIFY2(log.texts(kDebugPrefix).isEmpty(), qPrintable(log.texts(kDebugPrefix).join('\n')));

    dialog.show();
    // Fitted while being shown, before the window reaches the screen.
    QVERIFY(log.count("BaseDialogWithBanner::adjustHeightToContent - starting adjustment") >= 1);
    // The fit runs during show(), so the height has already shrunk when show() returns.
    QVERIFY(dialog.height() < 450);
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(settle(dialog));

    // Back to keep mode while visible, then fit again: the switch goes through the timer.
    dialog.setRespectRequestedSize(true);
    QCOMPARE(dialog.height(), 450);
    dialog.setRespectRequestedSize(false);
    QVERIFY(dialog.resizeTimer->isActive());
    QCOMPARE(dialog.height(), 450);
    QTRY_VERIFY(dialog.height() < 450);
}

void TestBaseDialogWithBanner::fitThreshold_data()
{
    // A fit changes the height only when it moves by at least 10 pixels: 0 and ±9 are left alone,
    // ±10 and +80 are applied.
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("applied");
    QTest::newRow("+9") << 9 << false;
    QTest::newRow("-9") << -9 << false;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("+10") << 10 << true;
    QTest::newRow("-10") << -10 << true;
    QTest::newRow("+80") << 80 << true;
}

// Without a banner the fitted height is the content height alone, whatever the dialog's height.
void TestBaseDialogWithBanner::fitThreshold()
{
    QFETCH(int, offset);
    QFETCH(bool, applied);
    Dialog dialog;
    // With no banner the fitted height is the content height alone, which the test reads after
    // settling.
    dialog.setBannerHeightRatio(0.0);
    dialog.setRespectRequestedSize(false);
    dialog.setBannerTitle(QStringLiteral("Title"));
    QVERIFY(showAndSettle(dialog));
    const int content = dialog.height();
    QVERIFY2(content >= 100 && content < 300, qPrintable(QString::number(content)));

    dialog.setFixedHeight(content + offset);
    // Lets the forced height's resize be delivered before the fit reads the geometry.
    QCoreApplication::processEvents();
    QCOMPARE(dialog.height(), content + offset);
    LogCapture log;
    dialog.adjustHeightToContent();
    QCoreApplication::processEvents();
    QCOMPARE(dialog.height(), applied ? content : content + offset);
    const QString expectedLine =
        applied ? QStringLiteral("BaseDialogWithBanner::adjustHeightToContent - adjustment completed, new height: %1 "
                                 "(banner: 0, content: %1)")
                      .arg(content)
                : QStringLiteral("BaseDialogWithBanner::adjustHeightToContent - height change too small, not adjusting");
    QCOMPARE(log.count(expectedLine), 1);
    // The three candidate heights are recomputed from the same widgets, so the log must show
    // exactly these numbers.
    QVERIFY(log.texts(kDebugPrefix).contains(QStringLiteral("BaseDialogWithBanner::adjustHeightToContent - calculated "
                                                            "heights: method1=%1, method2=%2, method3=%3, final=%4")
                                                 .arg(dialog.contentWidget->sizeHint().height())
                                                 .arg(dialog.contentLayout->sizeHint().height() + 40)
                                                 .arg(dialog.descriptionLabel->geometry().bottom() + 20)
                                                 .arg(content)));
    // Below the threshold the fit only releases the bounds: minimum 0, maximum QWIDGETSIZE_MAX,
    // with the height unchanged.
    if (!applied) {
        // Released, not re-fixed: only the minimum went.
        QCOMPARE(dialog.minimumHeight(), 0);
        QCOMPARE(dialog.maximumHeight(), QWIDGETSIZE_MAX);
    } else {
        QCOMPARE(dialog.minimumHeight(), content);
        QCOMPARE(dialog.maximumHeight(), content);
    }
}

void TestBaseDialogWithBanner::fitAddsBannerHeight()
{
    // Twin dialogs with the same content; the one without banner tells the content height.
    Dialog plain;
    // The two dialogs differ only in their ratio, so the height of the one without a banner is the
    // content height of both.
    plain.setBannerHeightRatio(0.0);
    plain.setRespectRequestedSize(false);
    Dialog banner;
    banner.setBannerHeightRatio(0.3);
    banner.setRespectRequestedSize(false);
    for (Dialog* dialog : {&plain, &banner}) {
        dialog->setBannerTitle(QStringLiteral("Title"));
        dialog->setBannerSubtitle(QStringLiteral("Subtitle"));
        dialog->setPrimaryButtonVisible(true);
        QVERIFY(showAndSettle(*dialog));
    }
    const int content = plain.height();

    // Settled: within the tolerance of banner + content.
    QVERIFY2(qAbs(banner.height() - (banner.bannerWidget->height() + content)) <= 9,
             qPrintable(QStringLiteral("height %1, banner %2, content %3")
                            .arg(banner.height())
                            .arg(banner.bannerWidget->height())
                            .arg(content)));
    // The banner is the ratio times the height, truncated toward zero.
    QCOMPARE(banner.bannerWidget->height(), int(banner.height() * 0.3));

    banner.setFixedHeight(banner.height() + 100);
    QCoreApplication::processEvents();
    const int bannerHeight = banner.bannerWidget->height();
    QCOMPARE(bannerHeight, int(banner.height() * 0.3));
    banner.adjustHeightToContent();
    // A single direct fit adds the banner height taken at the forced, taller height to the
    // content, without working the banner out again for the new height.
    QCOMPARE(banner.height(), bannerHeight + content);
    QCOMPARE(banner.width(), 500);
}

void TestBaseDialogWithBanner::contentBounds_data()
{
    QTest::addColumn<int>("extraHeight");
    QTest::addColumn<bool>("emptyContent");
    QTest::addColumn<int>("content");
    // content is the expected fitted content height: held at 600 above the bound, raised to 100
    // below it.
    QTest::newRow("content above 600") << 900 << false << 600;
    QTest::newRow("content at 0") << 0 << true << 100;
    QTest::newRow("content of 30") << 30 << true << 100;
}

void TestBaseDialogWithBanner::contentBounds()
{
    QFETCH(int, extraHeight);
    QFETCH(bool, emptyContent);
    QFETCH(int, content);
    Dialog dialog;
    dialog.setBannerHeightRatio(0.3);
    dialog.setRespectRequestedSize(false);
    // Hides both labels and zeroes the margins, so only the filler, or nothing at all, gives the
    // content height.
    if (emptyContent) {
        dialog.titleLabel->hide();
        dialog.descriptionLabel->hide();
        dialog.contentLayout->setContentsMargins(0, 0, 0, 0);
        // An empty button row still counts with its top margin.
        dialog.buttonLayout->setContentsMargins(0, 0, 0, 0);
    }
    if (extraHeight > 0) {
        auto* filler = new QWidget(dialog.contentWidget);
        filler->setFixedHeight(extraHeight);
        dialog.contentLayout->addWidget(filler);
    }
    QVERIFY(showAndSettle(dialog));

    dialog.setFixedHeight(300);
    QCoreApplication::processEvents();
    const int bannerHeight = dialog.bannerWidget->height();
    // int(300 * 0.3) = 90.
    QCOMPARE(bannerHeight, 90);
    LogCapture log;
    dialog.adjustHeightToContent();
    // For example 90 + 600 = 690 for the tall filler, and 90 + 100 = 190 for empty content.
    QCOMPARE(dialog.height(), bannerHeight + content);
    const QStringList calculated =
        log.texts(QStringLiteral("BaseDialogWithBanner::adjustHeightToContent - calculated heights:"));
    QCOMPARE(calculated.size(), 1);
    QVERIFY2(calculated.first().endsWith(QStringLiteral(", final=%1").arg(content)), qPrintable(calculated.first()));
    // With nothing in the content, every candidate is 0 and only the lower bound of 100 remains.
    if (emptyContent && extraHeight == 0)
        QCOMPARE(calculated.first(), QStringLiteral("BaseDialogWithBanner::adjustHeightToContent - calculated heights: "
                                                    "method1=0, method2=0, method3=0, final=100"));
}

void TestBaseDialogWithBanner::fittingKeepsWidth()
{
    Dialog dialog(640, 450);
    dialog.setRespectRequestedSize(false);
    QVERIFY(showAndSettle(dialog));
    // Fitting changes only the height; the requested width stays fixed as both bounds.
    QCOMPARE(dialog.width(), 640);
    QCOMPARE(dialog.minimumWidth(), 640);
    QCOMPARE(dialog.maximumWidth(), 640);
}

void TestBaseDialogWithBanner::showAtFinalSize_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("filler");
    // Each row asks for a height from which a single fit does not settle: the 0.3 and 0.4 rows
    // grow, while the 900 request shrinks.
    QTest::newRow("ratio 0.3, grows") << 0.3 << 450 << 250;
    QTest::newRow("ratio 0.4, grows") << 0.4 << 450 << 250;
    QTest::newRow("ratio 0.3, short request") << 0.3 << 300 << 120;
    QTest::newRow("ratio 0.3, shrinks") << 0.3 << 900 << 40;
}

namespace {

// Content for the settling tests: title, two lines of description, a button and a block of filler.
void fillForSettling(Dialog& dialog, int filler)
{
    // A fixed-height filler widget makes the content height predictable for each row.
    dialog.setBannerTitle(QStringLiteral("Title"));
    dialog.setBannerSubtitle(QStringLiteral("Subtitle\nsecond line"));
    dialog.setPrimaryButtonVisible(true);
    auto* block = new QWidget(dialog.contentWidget);
    block->setFixedHeight(filler);
    dialog.contentLayout->addWidget(block);
}

// Where one fit after another ends for that content: each leaves alone a change of 9 pixels or
// less, and none goes beyond the screen. A twin without banner tells the content height. Zero when
// a single fit would do.
int settledHeightFor(double ratio, int requested, int filler)
{
    Dialog plain(500, requested);
    plain.setBannerHeightRatio(0.0);
    plain.setRespectRequestedSize(false);
    fillForSettling(plain, filler);
    if (!showAndSettle(plain))
        return 0;
    const int content = plain.height();
    const int screenHeight = plain.screen()->availableGeometry().height();
    // The same rule as the dialog's fit: the ratio share of the current height plus the content,
    // capped at the available screen height.
    const auto fit = [&](int height) { return qMin(int(height * ratio) + content, screenHeight); };
    int settled = requested;
    // Terminates even when the ratio is 1.0: the cap at the screen height makes fit(screen) equal
    // the screen height.
    while (qAbs(fit(settled) - settled) > 9)
        settled = fit(settled);
    return settled != fit(requested) ? settled : 0;
}

} // namespace

// The banner is a share of the height, so every fit that moves the height moves the banner too;
// the window must be shown at the height those fits settle on, not grow there on screen.
void TestBaseDialogWithBanner::showAtFinalSize()
{
    QFETCH(double, ratio);
    QFETCH(int, requested);
    QFETCH(int, filler);
    const int settled = settledHeightFor(ratio, requested, filler);
    QVERIFY2(settled > 0, "no twin shown, or a single fit already settles");

    Dialog dialog(500, requested);
    dialog.setBannerHeightRatio(ratio);
    dialog.setRespectRequestedSize(false);
    fillForSettling(dialog, filler);
    SizeWatch watch(&dialog);
    dialog.show();
    // Read before the event loop runs again, so it is the height the window has when it first
    // appears.
    const int shown = dialog.height();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(settle(dialog));
    QCOMPARE(shown, settled);
    QCOMPARE(dialog.height(), settled);
    QCOMPARE(dialog.bannerWidget->height(), int(settled * ratio));
    // Any size recorded after the first paint is growth that a user would see on screen.
    QVERIFY2(watch.resizedAfterPaint.isEmpty(), qPrintable(describe(watch.resizedAfterPaint)));
}

void TestBaseDialogWithBanner::lateReportDuringSettling_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("filler");
    QTest::newRow("ratio 0.3") << 0.3 << 250;
    QTest::newRow("ratio 0.4") << 0.4 << 250;
}

// On X the window system reports each size a round trip late, and an event loop run while the
// dialog settles can hand it the report of a height it has already left. Here a queued call puts
// the dialog back at its height before the first resize of the show, as that report would: the
// window must still be shown at the settled height and not grow on screen afterwards.
void TestBaseDialogWithBanner::lateReportDuringSettling()
{
    QFETCH(double, ratio);
    QFETCH(int, filler);
    const int settled = settledHeightFor(ratio, 450, filler);
    QVERIFY2(settled > 0, "no twin shown, or a single fit already settles");

    Dialog dialog(500, 450);
    dialog.setBannerHeightRatio(ratio);
    dialog.setRespectRequestedSize(false);
    fillForSettling(dialog, filler);
    SizeWatch watch(&dialog);
    bool reported = false;
    // Reacts only to the first resize while the dialog is visible and has a real previous height.
    // The setFixedHeight back to that height is queued, so it lands in a later pass of the event
    // loop, while the dialog is still settling.
    EventSpy lateReport(&dialog, QEvent::Resize, [&](QEvent* event) {
        const int before = static_cast<QResizeEvent*>(event)->oldSize().height();
        if (reported || !dialog.isVisible() || before <= 0)
            return;
        reported = true;
        QMetaObject::invokeMethod(&dialog, [&dialog, before] { dialog.setFixedHeight(before); }, Qt::QueuedConnection);
    });
    dialog.show();
    const int shown = dialog.height();
    // A resize did happen during show(), so the late report was actually injected.
    QVERIFY(reported);
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(settle(dialog));
    QCOMPARE(shown, settled);
    QCOMPARE(dialog.height(), settled);
    QCOMPARE(dialog.bannerWidget->height(), int(settled * ratio));
    QVERIFY2(watch.resizedAfterPaint.isEmpty(), qPrintable(describe(watch.resizedAfterPaint)));
}

void TestBaseDialogWithBanner::lateReportBeforeRecheck_data()
{
    QTest::addColumn<int>("reported");
    // Reported heights that differ from the settled one: the creation height, and a taller height.
    QTest::newRow("the height it was created with") << 450;
    QTest::newRow("a taller one") << 790;
}

// The window system reports each size a round trip late. Here the report of a size the window has
// already left reaches it after the show's fit and before the first re-check: the window keeps the
// bounds of the settled height but is told it has another. The re-check asks every child for its
// size again and fits; the window must end at the settled height and never grow beyond the screen.
// A fit that brings the window back into its bounds while the layout has yet to answer must leave
// no minimum height of the layout's behind, which the next fit's release would grow the window to.
void TestBaseDialogWithBanner::lateReportBeforeRecheck()
{
    QFETCH(int, reported);
    const int settled = settledHeightFor(0.3, 450, 250);
    QVERIFY2(settled > 0, "no twin shown, or a single fit already settles");

    Dialog dialog(500, 450);
    dialog.setBannerHeightRatio(0.3);
    dialog.setRespectRequestedSize(false);
    fillForSettling(dialog, 250);
    QList<int> heights;
    EventSpy resizes(&dialog, QEvent::Resize,
                     [&](QEvent* event) { heights << static_cast<QResizeEvent*>(event)->size().height(); });
    dialog.show();
    // The fit during the show has already run, so the window starts at the settled height.
    QCOMPARE(dialog.height(), settled);
    // Delivered before any re-check can run.
    dialog.windowHandle()->resize(dialog.width(), reported);
    QDeadlineTimer deadline(10000);
    while (dialog.height() != reported && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
    QCOMPARE(dialog.height(), reported);
    // The widget now has the reported height, while its maximum still holds the settled bounds.
    QCOMPARE(dialog.maximumHeight(), settled);

    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(settle(dialog));
    const int screenHeight = dialog.screen()->availableGeometry().height();
    // Every height the dialog took, from the show on, stays within the screen.
    QVERIFY2(*std::max_element(heights.cbegin(), heights.cend()) <= screenHeight,
             qPrintable(QStringLiteral("heights taken: %1").arg(describeHeights(heights))));
    QCOMPARE(dialog.height(), settled);
    QCOMPARE(dialog.bannerWidget->height(), int(settled * 0.3));
    // The native window agrees with the widget once everything has settled.
    QCOMPARE(dialog.windowHandle()->height(), settled);
}

void TestBaseDialogWithBanner::fitStaysOnScreen_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("start");
    // Every fit adds the content to a banner as high as the window.
    QTest::newRow("banner taking the whole window") << 1.0 << 0;
    // With start 0 no height is forced; with start 5000 the dialog is first made far taller than
    // any screen.
    QTest::newRow("taller than the screen") << 0.3 << 5000;
}

// However the fits run, the window never grows beyond the screen it is shown on.
void TestBaseDialogWithBanner::fitStaysOnScreen()
{
    QFETCH(double, ratio);
    QFETCH(int, start);
    Dialog dialog;
    dialog.setBannerHeightRatio(ratio);
    dialog.setRespectRequestedSize(false);
    fillForSettling(dialog, 120);
    QVERIFY(showAndSettle(dialog));
    const int screenHeight = dialog.screen()->availableGeometry().height();
    QVERIFY2(dialog.height() <= screenHeight, qPrintable(QString::number(dialog.height())));

    if (start > 0) {
        // Delivered before the fit, so the fit starts from 5000.
        dialog.setFixedHeight(start);
        QCoreApplication::processEvents();
    }
    // The content would need more than the screen has: the window takes all of it and no more.
    dialog.adjustHeightToContent();
    // The fit is capped at the available height of the screen the dialog is on.
    QCOMPARE(dialog.height(), screenHeight);
}

// --- banner ----------------------------------------------------------------------------------------

void TestBaseDialogWithBanner::bannerRatio_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<double>("stored");
    QTest::addColumn<int>("bannerHeight");
    // The ratio is clamped to [0, 1] and the banner height is int(400 * ratio). For example, 0.333
    // gives int(133.2) = 133, while -0.5 is stored as 0 and 2.0 as 1.
    QTest::newRow("-0.5") << -0.5 << 0.0 << 0;
    QTest::newRow("0") << 0.0 << 0.0 << 0;
    QTest::newRow("0.3") << 0.3 << 0.3 << 120;
    QTest::newRow("0.333") << 0.333 << 0.333 << 133;
    QTest::newRow("1") << 1.0 << 1.0 << 400;
    QTest::newRow("2.0") << 2.0 << 1.0 << 400;
}

void TestBaseDialogWithBanner::bannerRatio()
{
    QFETCH(double, ratio);
    QFETCH(double, stored);
    QFETCH(int, bannerHeight);
    Dialog dialog(500, 400);
    LogCapture log;
    dialog.setBannerHeightRatio(ratio);
    QCOMPARE(dialog.bannerHeightRatio, stored);
    QCOMPARE(dialog.bannerWidget->maximumHeight(), bannerHeight);
    QCOMPARE(dialog.bannerWidget->minimumHeight(), bannerHeight);
    // The ratio is logged with two decimals, so 0.333 appears as "0.33".
    QCOMPARE(log.texts(QStringLiteral("BaseDialogWithBanner::setBannerHeightRatio")),
             QStringList({QStringLiteral("BaseDialogWithBanner::setBannerHeightRatio - new ratio: %1, banner height: %2")
                              .arg(stored, 0, 'f', 2)
                              .arg(bannerHeight)}));
    // The top row counts as banner only when a banner exists; the bottom row only when the banner
    // fills the whole 400 pixels.
    QCOMPARE(dialog.isInBannerArea(QPoint(10, 0)), bannerHeight > 0);
    QCOMPARE(dialog.isInBannerArea(QPoint(10, 399)), bannerHeight == 400);

    // Visible: the ratio change fits at once and again 50 ms later, keeping the requested size.
    QVERIFY(showAndSettle(dialog));
    QCOMPARE(dialog.bannerWidget->height(), bannerHeight);
    log.clear();
    // Setting the same ratio again still fits, and in keep mode each fit logs the requested size.
    dialog.setBannerHeightRatio(ratio);
    QCOMPARE(log.count("BaseDialogWithBanner::adjustHeightToContent - respecting requested size: 500 x 400"), 1);
    QTRY_COMPARE(log.count("BaseDialogWithBanner::adjustHeightToContent - respecting requested size: 500 x 400"), 2);
}

void TestBaseDialogWithBanner::resizeFollowsRatio()
{
    Dialog dialog(500, 400);
    dialog.setBannerHeightRatio(0.3);
    dialog.setBackgroundImage(kRed);
    QVERIFY(showAndSettle(dialog));
    // The background pixmap covers the banner only: the dialog's width by int(400 * 0.3) = 120.
    QCOMPARE(dialog.backgroundPixmap.size(), QSize(500, 120));
    LogCapture log;
    dialog.setFixedSize(600, 500);
    QCoreApplication::processEvents();
    // int(500 * 0.3) = 150, and the close button follows the right edge to 600 - 30 - 10 = 560.
    QCOMPARE(dialog.bannerWidget->height(), 150);
    QCOMPARE(dialog.closeButton->pos(), QPoint(600 - 30 - 10, 10));
    // The pixmap for the new size is rendered later, not during the resize itself.
    QTRY_COMPARE(dialog.backgroundPixmap.size(), QSize(600, 150));
    QVERIFY(log.count("BaseDialogWithBanner::resizeEvent - new size: 600 x 500") >= 1);
}

void TestBaseDialogWithBanner::bannerArea_data()
{
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<bool>("inside");
    // Only the y coordinate decides. The banner covers y from 0 to 119 (int(400 * 0.3) = 120 is
    // outside), while points left of, right of or above the window still count as banner.
    QTest::newRow("top") << QPoint(250, 0) << true;
    QTest::newRow("last banner row") << QPoint(250, 119) << true;
    QTest::newRow("height times ratio") << QPoint(250, 120) << false;
    QTest::newRow("below") << QPoint(250, 121) << false;
    QTest::newRow("content") << QPoint(250, 300) << false;
    QTest::newRow("above the top edge") << QPoint(250, -5) << true;
    QTest::newRow("left of the window") << QPoint(-50, 10) << true;
    QTest::newRow("right of the window") << QPoint(10000, 10) << true;
}

void TestBaseDialogWithBanner::bannerArea()
{
    QFETCH(QPoint, pos);
    QFETCH(bool, inside);
    Dialog dialog(500, 400);
    dialog.setBannerHeightRatio(0.3);
    QCOMPARE(dialog.isInBannerArea(pos), inside);
}

void TestBaseDialogWithBanner::background_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("painted");
    // paintedTo is the first row below the red area; keptHeight is the height of the kept pixmap,
    // 0 when nothing is kept.
    QTest::addColumn<int>("paintedTo");
    QTest::addColumn<int>("keptHeight");
    QTest::newRow("picture") << kRed << true << 120 << 120;
    // Drawn down to 150 % of its box: the background is no longer white below the band.
    QTest::newRow("picture reaching below its box") << ":/elsewhere/red_spilling.svg" << true << 180 << 400;
    QTest::newRow("none") << QString() << false << 120 << 0;
    // A missing file and a broken one both end with no kept pixmap and a white banner.
    QTest::newRow("missing") << "/nonexistent/background.svg" << false << 120 << 0;
    QTest::newRow("broken") << ":/elsewhere/broken.svg" << false << 120 << 0;
}

void TestBaseDialogWithBanner::background()
{
    QFETCH(QString, path);
    QFETCH(bool, painted);
    QFETCH(int, paintedTo);
    QFETCH(int, keptHeight);
    Dialog dialog(500, 400);
    dialog.setBannerHeightRatio(0.3);
    dialog.setBackgroundImage(path);
    // Setting the image renders nothing; rendering waits for the first paint.
    QVERIFY(dialog.backgroundPixmap.isNull());

    // The dialog's own painting, without the children that cover it.
    QImage image(500, 400, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Only the dialog's own background is drawn, because the DrawChildren flag is left out.
    dialog.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    QCOMPARE(dialog.backgroundPixmap.height(), keptHeight);
    QCOMPARE(dialog.backgroundRenders, 1);
    const QColor banner = painted ? QColor(Qt::red) : QColor(Qt::white);
    // Checks the last painted row and the first row below it, where white must begin.
    const int last = paintedTo - 1;
    for (const QPoint pos : {QPoint(0, 0), QPoint(499, 0), QPoint(250, last), QPoint(0, last)})
        QVERIFY2(image.pixelColor(pos) == banner, qPrintable(describe(image.pixelColor(pos))));
    for (const QPoint pos : {QPoint(250, paintedTo), QPoint(0, 399), QPoint(499, 399)})
        QVERIFY2(image.pixelColor(pos) == QColor(Qt::white), qPrintable(describe(image.pixelColor(pos))));
}

void TestBaseDialogWithBanner::backgroundRenderedWhenPainted()
{
    Dialog dialog;
    dialog.setBannerHeightRatio(0.3);
    dialog.setRespectRequestedSize(false);
    dialog.setBackgroundImage(kRed);
    dialog.setBannerTitle(QStringLiteral("Title"));
    dialog.setPrimaryButtonVisible(true);
    dialog.show();
    // show() alone renders nothing until the first paint arrives.
    QCOMPARE(dialog.backgroundRenders, 0);
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(settle(dialog));
    QVERIFY(repainted(dialog));
    // Once for the size the window keeps, however often the checks ran and repainted.
    QCOMPARE(dialog.backgroundRenders, 1);

    // The render for the new height happens later, once the resize is handled, not during
    // setFixedHeight.
    dialog.setFixedHeight(dialog.height() + 50);
    QCOMPARE(dialog.backgroundRenders, 1);
    QTRY_COMPARE(dialog.backgroundRenders, 2);
    // A repaint at the same size reuses the pixmap.
    QVERIFY(repainted(dialog));
    QCOMPARE(dialog.backgroundRenders, 2);

    dialog.setBackgroundImage(kBackground);
    // A new image makes the next paint render again.
    QTRY_COMPARE(dialog.backgroundRenders, 3);
}

// --- logo ------------------------------------------------------------------------------------------

void TestBaseDialogWithBanner::logo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("lines");
    // When a path under one of the two folders fails, the same path is tried with every occurrence
    // of that folder swapped for the other. Other paths, and any failure of that second try, fall
    // back to the drawn default logo.
    const QString failed = QStringLiteral("BaseDialogWithBanner::setLogo - Failed to load SVG from path: %1");
    const QString trying = QStringLiteral("BaseDialogWithBanner::setLogo - Trying alternate path: %1");
    const QString success = QStringLiteral("BaseDialogWithBanner::setLogo - Successfully loaded from alternate path");
    const QString fallback = QStringLiteral("BaseDialogWithBanner::setLogo - Creating default logo");

    QTest::newRow("valid resource") << kLogo << kLogo << QStringList();
    QTest::newRow("valid elsewhere") << kRed << kRed << QStringList();
    QTest::newRow("broken under resources, valid under icons")
        << ":/resources/in_icons.svg" << ":/res/icons/in_icons.svg"
        << QStringList({failed.arg(":/resources/in_icons.svg"), trying.arg(":/res/icons/in_icons.svg"), success});
    QTest::newRow("broken under icons, valid under resources")
        << ":/res/icons/in_resources.svg" << ":/resources/in_resources.svg"
        << QStringList({failed.arg(":/res/icons/in_resources.svg"), trying.arg(":/resources/in_resources.svg"), success});
    QTest::newRow("missing under icons, valid under resources")
        << ":/res/icons/brackmoor_logo_white.svg" << kLogo
        << QStringList({failed.arg(":/res/icons/brackmoor_logo_white.svg"), trying.arg(kLogo), success});
    QTest::newRow("broken in both folders")
        << ":/resources/broken_everywhere.svg" << "default"
        << QStringList({failed.arg(":/resources/broken_everywhere.svg"), trying.arg(":/res/icons/broken_everywhere.svg"),
                        fallback});
    QTest::newRow("missing in both folders")
        << ":/resources/nothing.svg" << "default"
        << QStringList({failed.arg(":/resources/nothing.svg"), trying.arg(":/res/icons/nothing.svg"), fallback});
    QTest::newRow("every occurrence replaced")
        << ":/resources/:/resources/x.svg" << "default"
        << QStringList({failed.arg(":/resources/:/resources/x.svg"), trying.arg(":/res/icons/:/res/icons/x.svg"),
                        fallback});
    QTest::newRow("broken in another folder")
        << ":/elsewhere/broken.svg" << "default" << QStringList({failed.arg(":/elsewhere/broken.svg"), fallback});
    QTest::newRow("missing file") << "/nonexistent/logo.svg" << "default"
                                  << QStringList({failed.arg("/nonexistent/logo.svg"), fallback});
    // The folder match is case-sensitive, so "Resources" is not swapped.
    QTest::newRow("folder name is case-sensitive")
        << ":/Resources/brackmoor_logo_white.svg" << "default"
        << QStringList({failed.arg(":/Resources/brackmoor_logo_white.svg"), fallback});
    QTest::newRow("empty") << QString() << "default" << QStringList({failed.arg(QString()), fallback});
    // DISK is replaced in the test by a copy on disk, which shows that plain file paths load too.
    QTest::newRow("file on disk") << "DISK" << "DISK" << QStringList();
}

void TestBaseDialogWithBanner::logo()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    if (path == QLatin1String("DISK")) {
        path = shown = dir.filePath(QStringLiteral("logo.svg"));
        // Copies a resource known to be valid into the temporary directory.
        QVERIFY(QFile::copy(":/res/icons/in_icons.svg", path));
    }

    Dialog dialog;
    LogCapture log;
    dialog.setLogo(path);
    // The path is stored as given, even when the default logo is shown.
    QCOMPARE(dialog.logoPath, path);
    QCOMPARE(log.texts(QStringLiteral("BaseDialogWithBanner::setLogo")), lines);
    // Every outcome, the drawn default included, is 120 x 120, and the label shows the same image.
    QCOMPARE(dialog.logoPixmap.size(), QSize(120, 120));
    const QImage actual = dialog.logoLabel->pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(actual, dialog.logoPixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied));
    if (shown == QLatin1String("default")) {
        // The painted circle: its outline at the four extremes, transparent inside and outside.
        for (const QPoint pos : {QPoint(60, 10), QPoint(60, 110), QPoint(10, 60), QPoint(110, 60)})
            QVERIFY2(actual.pixelColor(pos) == QColor(Qt::white), qPrintable(describe(actual.pixelColor(pos))));
        for (const QPoint pos : {QPoint(0, 0), QPoint(119, 119), QPoint(60, 25), QPoint(60, 95)})
            QCOMPARE(actual.pixelColor(pos).alpha(), 0);
    } else {
        // A loaded logo must match a fresh render of the path that succeeded.
        QCOMPARE(actual, renderSvg(shown));
    }
}

void TestBaseDialogWithBanner::defaultLogo()
{
    Dialog dialog;
    dialog.setLogo(QStringLiteral("/nonexistent/logo.svg"));
    const QImage image = dialog.logoPixmap.toImage();
    // "BM" between the rings: some white pixels in the middle of the circle.
    int letterPixels = 0;
    // Counts any non-transparent pixel in rows 40 to 79 and columns 30 to 89; more than 20 means
    // something was drawn there.
    for (int y = 40; y < 80; ++y) {
        for (int x = 30; x < 90; ++x)
            letterPixels += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    }
    QVERIFY2(letterPixels > 20, qPrintable(QString::number(letterPixels)));
    // Drawn without antialiasing: every pixel is either transparent or opaque white.
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 120; ++x) {
            const QColor colour = image.pixelColor(x, y);
            // Rows 41 to 79, the band of the letters, are exempt from the check for two-valued
            // pixels.
            if (colour.alpha() != 0 && colour != QColor(Qt::white) && !(y > 40 && y < 80))
                QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3").arg(x).arg(y).arg(describe(colour))));
        }
    }
}

void TestBaseDialogWithBanner::logLineContext()
{
    Dialog dialog;
    LogCapture log;
    // Setting a missing path writes both the failure line and the fallback line.
    dialog.setLogo(QStringLiteral("/nonexistent/logo.svg"));
    QVERIFY(!log.lines().isEmpty());
    for (const LogCapture::Line& line : log.lines()) {
        if (!line.text.startsWith(kDebugPrefix))
            continue;
        QCOMPARE(line.type, QtDebugMsg);
        QCOMPARE(line.category, QStringLiteral("default"));
        // The file and function come from the message context, which Qt fills only in debug builds
        // or when QT_MESSAGELOGCONTEXT is defined.
        QVERIFY2(line.file.endsWith(QStringLiteral("basedialogwithbanner.cpp")), qPrintable(line.file));
        QVERIFY2(line.function.contains(QStringLiteral("BaseDialogWithBanner::setLogo(const QString&)")),
                 qPrintable(line.function));
    }
}

// --- pointer ---------------------------------------------------------------------------------------

void TestBaseDialogWithBanner::closeButtonHover_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("expected");
    // expected is 0 for a hidden button, 1 for a shown one, or 2 when the move must not change the
    // state.
    const int hidden = 0, shown = 1, unchanged = 2;
    const int none = Qt::NoButton;
    QTest::newRow("dialog, banner") << "dialog" << QPoint(250, 50) << none << shown;
    QTest::newRow("dialog, last banner row") << "dialog" << QPoint(250, 119) << none << shown;
    QTest::newRow("dialog, first content row") << "dialog" << QPoint(250, 120) << none << hidden;
    QTest::newRow("dialog, content") << "dialog" << QPoint(20, 300) << none << hidden;
    QTest::newRow("banner widget") << "bannerWidget" << QPoint(5, 5) << none << shown;
    QTest::newRow("content widget top") << "contentWidget" << QPoint(5, 0) << none << hidden;
    // A point one pixel above the content widget is banner in dialog terms, so the move is judged
    // by its position in the dialog.
    QTest::newRow("content widget, above its top") << "contentWidget" << QPoint(5, -1) << none << shown;
    // Widgets without mouse tracking drop plain moves before any filter sees them.
    QTest::newRow("logo, no button") << "logoLabel" << QPoint(60, 60) << none << unchanged;
    QTest::newRow("title, no button") << "titleLabel" << QPoint(5, 5) << none << unchanged;
    // A move with a button held reaches the filter even without mouse tracking. It is then judged
    // by position: the logo is in the banner, the title is not.
    QTest::newRow("logo, dragging") << "logoLabel" << QPoint(60, 60) << int(Qt::LeftButton) << shown;
    QTest::newRow("title, dragging") << "titleLabel" << QPoint(5, 5) << int(Qt::LeftButton) << hidden;
}

void TestBaseDialogWithBanner::closeButtonHover()
{
    QFETCH(QString, target);
    QFETCH(QPoint, pos);
    QFETCH(int, buttons);
    QFETCH(int, expected);
    Dialog dialog(500, 400);
    dialog.setBannerHeightRatio(0.3);
    dialog.setBannerTitle(QStringLiteral("Title"));
    QVERIFY(showAndSettle(dialog));
    QVERIFY(!dialog.closeButton->isVisible());

    // Start from the opposite state so that the move is what changes it.
    const bool before = expected != 1;
    // A move to y 10 is in the 120-pixel banner and shows the button; y 300 is in the content and
    // hides it.
    sendMouse(&dialog, QEvent::MouseMove, before ? QPoint(250, 10) : QPoint(250, 300), Qt::NoButton);
    QCOMPARE(dialog.closeButton->isVisible(), before);
    QWidget* widget = widgetByName(dialog, target);
    QVERIFY2(widget, qPrintable(target));
    sendMouse(widget, QEvent::MouseMove, pos, Qt::NoButton, nullptr, Qt::MouseButtons(buttons));
    QCOMPARE(dialog.closeButton->isVisible(), expected == 2 ? before : expected == 1);
    // When shown, the button sits at the top-right margin computed in widgetTree.
    if (dialog.closeButton->isVisible())
        QCOMPARE(dialog.closeButton->geometry(), QRect(460, 10, 30, 30));
}

void TestBaseDialogWithBanner::closeButtonNeverShowsWithoutBanner()
{
    Dialog dialog(500, 400);
    // The ratio is clamped to 0, so no point is in the banner.
    dialog.setBannerHeightRatio(-0.5);
    QVERIFY(showAndSettle(dialog));
    for (const QPoint pos : {QPoint(250, 0), QPoint(480, 15), QPoint(250, 200)}) {
        sendMouse(&dialog, QEvent::MouseMove, pos, Qt::NoButton);
        QVERIFY(!dialog.closeButton->isVisible());
        sendMouse(&dialog, QEvent::MouseButtonPress, pos, Qt::LeftButton);
        sendMouse(&dialog, QEvent::MouseButtonRelease, pos, Qt::LeftButton);
    }
    // Presses at the top row and at the close button's corner start no move either.
    QCOMPARE(dialog.moveRequests, 0);
}

void TestBaseDialogWithBanner::pressInBannerMovesWindow_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("left in banner") << "dialog" << QPoint(250, 50) << int(Qt::LeftButton) << true;
    // Row 119 is the last row of int(400 * 0.3) = 120, so a press there still moves the window.
    QTest::newRow("left on last banner row") << "dialog" << QPoint(3, 119) << int(Qt::LeftButton) << true;
    QTest::newRow("left below banner") << "dialog" << QPoint(250, 120) << int(Qt::LeftButton) << false;
    QTest::newRow("right in banner") << "dialog" << QPoint(250, 50) << int(Qt::RightButton) << false;
    QTest::newRow("middle in banner") << "dialog" << QPoint(250, 50) << int(Qt::MiddleButton) << false;
    QTest::newRow("left on logo") << "logoLabel" << QPoint(60, 60) << int(Qt::LeftButton) << true;
    QTest::newRow("right on logo") << "logoLabel" << QPoint(60, 60) << int(Qt::RightButton) << false;
    QTest::newRow("left on close button") << "closeButton" << QPoint(15, 15) << int(Qt::LeftButton) << false;
    QTest::newRow("left on title") << "titleLabel" << QPoint(5, 5) << int(Qt::LeftButton) << false;
}

void TestBaseDialogWithBanner::pressInBannerMovesWindow()
{
    QFETCH(QString, target);
    QFETCH(QPoint, pos);
    QFETCH(int, button);
    QFETCH(bool, moves);
    Dialog dialog(500, 400);
    dialog.setBannerHeightRatio(0.3);
    dialog.setBannerTitle(QStringLiteral("Title"));
    QVERIFY(showAndSettle(dialog));
    // The close button is made visible first, so the close-button row presses a shown widget.
    sendMouse(&dialog, QEvent::MouseMove, QPoint(250, 10), Qt::NoButton);
    QVERIFY(dialog.closeButton->isVisible());

    QWidget* widget = widgetByName(dialog, target);
    QVERIFY2(widget, qPrintable(target));
    bool accepted = false;
    sendMouse(widget, QEvent::MouseButtonPress, pos, Qt::MouseButton(button), &accepted);
    sendMouse(widget, QEvent::MouseButtonRelease, pos, Qt::MouseButton(button));
    QCOMPARE(dialog.moveRequests, moves ? 1 : 0);
    // On the dialog itself, the press is accepted exactly when it begins a move.
    if (widget == &dialog)
        QCOMPARE(accepted, moves);
    // Only the row on the close button clicks it; none of the other presses do.
    QCOMPARE(dialog.closeClicks, target == QLatin1String("closeButton") ? 1 : 0);
}

void TestBaseDialogWithBanner::buttonHooks()
{
    Dialog dialog;
    dialog.setPrimaryButtonVisible(true);
    dialog.setSecondaryButtonVisible(true);
    QVERIFY(showAndSettle(dialog));
    QTest::mouseClick(dialog.primaryButton, Qt::LeftButton);
    QCOMPARE(dialog.primaryClicks, 1);
    QTest::mouseClick(dialog.secondaryButton, Qt::LeftButton);
    QCOMPARE(dialog.secondaryClicks, 1);
    // click() emits the signal even though the close button is hidden while the pointer is off the
    // banner.
    dialog.closeButton->click();
    QCOMPARE(dialog.closeClicks, 1);
    QVERIFY(dialog.isVisible());

    // The meta-object's slots reach the overrides too.
    QVERIFY(QMetaObject::invokeMethod(&dialog, "onPrimaryButtonClicked"));
    QVERIFY(QMetaObject::invokeMethod(&dialog, "onSecondaryButtonClicked"));
    QCOMPARE(dialog.primaryClicks, 2);
    QCOMPARE(dialog.secondaryClicks, 2);

    dialog.overrideButtons = false;
    // Shows the close button before the simulated click on it.
    sendMouse(&dialog, QEvent::MouseMove, QPoint(250, 10), Qt::NoButton);
    QTest::mouseClick(dialog.closeButton, Qt::LeftButton);
    QCOMPARE(dialog.closeClicks, 2);
    // With the base handler running, closing rejects the dialog and hides it.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
}

void TestBaseDialogWithBanner::defaultHooks()
{
    BaseDialogWithBanner dialog(QStringLiteral("Plain"), 500, 450);
    QVERIFY(showAndSettle(dialog));
    QPushButton* primary = dialog.findChild<QPushButton*>(QStringLiteral("primaryButton"));
    QPushButton* secondary = dialog.findChild<QPushButton*>(QStringLiteral("secondaryButton"));
    QPushButton* close = dialog.findChild<QPushButton*>(QStringLiteral("closeButton"));
    bool finished = false;
    // finished is emitted whenever the dialog is done, whether it was accepted or rejected.
    connect(&dialog, &QDialog::finished, this, [&finished] { finished = true; });
    primary->click();
    secondary->click();
    QVERIFY(dialog.isVisible());
    // The base primary and secondary hooks neither close nor finish the dialog.
    QVERIFY(!finished);
    dialog.setResult(QDialog::Accepted);
    close->click();
    QVERIFY(finished);
    // Close rejects even after setResult(Accepted).
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
}

void TestBaseDialogWithBanner::animations()
{
    Dialog dialog;
    dialog.setupAnimations();
    QVERIFY(dialog.opacityEffect);
    // The effect belongs to the progress bar; the animation has no parent.
    QCOMPARE(dialog.opacityEffect->parent(), dialog.progressBar);
    QCOMPARE(dialog.progressBar->graphicsEffect(), dialog.opacityEffect);
    // The effect starts fully transparent, and the animation, which is not started, would fade it
    // to opaque over 300 ms.
    QCOMPARE(dialog.opacityEffect->opacity(), 0.0);
    QVERIFY(dialog.progressAnimation);
    QVERIFY(!dialog.progressAnimation->parent());
    QCOMPARE(dialog.progressAnimation->targetObject(), dialog.opacityEffect);
    QCOMPARE(dialog.progressAnimation->propertyName(), QByteArray("opacity"));
    QCOMPARE(dialog.progressAnimation->duration(), 300);
    QCOMPARE(dialog.progressAnimation->startValue().toDouble(), 0.0);
    QCOMPARE(dialog.progressAnimation->endValue().toDouble(), 1.0);
    QCOMPARE(dialog.progressAnimation->easingCurve().type(), QEasingCurve::OutCubic);
    QCOMPARE(dialog.progressAnimation->state(), QAbstractAnimation::Stopped);
}

// Generates main(). Because the test uses widgets, it creates a QApplication.
QTEST_MAIN(TestBaseDialogWithBanner)
#include "tst_basedialogwithbanner.moc"
