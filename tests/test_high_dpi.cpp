// The window and the edit dialog on a screen scaled by two (QT_SCALE_FACTOR=2), 1000
// pixels high: both lie wholly on the screen, and no caption of the dialog nor a port
// in the list is cut.
#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "support/account_file_builder.h"
#include "support/modal_dialog.h"
#include "support/text_fit.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The screen's free area, in the window's own (scaled) pixels.
QRect freeArea(const QWidget &widget)
{
    return widget.screen()->availableGeometry();
}

// What the placement may still do once the window is shown.
void settle()
{
    QTest::qWait(100);
}

} // namespace

class TestHighDpi : public QObject {
    Q_OBJECT
private slots:
    void screenIsScaled()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        QCOMPARE(screen->devicePixelRatio(), 2.0);
        QCOMPARE(screen->geometry().size(), QSize(800, 500));
    }

    // The layout's place, 229, 145 with an outer size of 507 x 393, would end 38 pixels
    // below the screen: the window moves up, keeping its size and its left edge.
    void windowStaysOnScreen()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
        const QRect frame = window.frameGeometry();
        QVERIFY2(freeArea(window).contains(frame),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())));
        QCOMPARE(frame.size(), QSize(507, 393));
        QCOMPARE(frame.x(), 229);
        QCOMPARE(frame.bottom(), freeArea(window).bottom());
        QCOMPARE(textsNotShownWhole(window), QStringList());
    }

    // A port of five digits is shown whole at this scale too.
    void fiveDigitPortShownWhole()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(accountFileText({AccountEntry{QStringLiteral("h.example"), QStringLiteral("45499")}}));
        qb::MainWindow &window = fixture.open();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(cellsNotShownWhole(fixture.list(), 1), QStringList());
    }

    void dialogStaysOnScreenWithCaptionsWhole()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        settle();
        qb::AccountDialog &dialog = fixture.dialog();
        QRect frame;
        QStringList cut;
        QVERIFY(whileDialogOpen(
            &dialog, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                settle();
                frame = dialog.frameGeometry();
                cut = textsNotShownWhole(dialog);
            }));
        QVERIFY(freeArea(window).contains(frame));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(" | "))));
    }
};

int main(int argc, char **argv)
{
    // One screen 1600 x 1000 pixels, every size in it doubled.
    QTemporaryDir dir;
    const QString screens = dir.filePath(QStringLiteral("screens.json"));
    QFile file(screens);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(R"({"screens": [{"name": "tall", "x": 0, "y": 0, "width": 1600, "height": 1000,
                          "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
            < 0)
        return 1;
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens));
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    TestHighDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_high_dpi.moc"
