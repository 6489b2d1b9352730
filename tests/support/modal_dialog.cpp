#include "support/modal_dialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest>

bool whileDialogOpen(QDialog *dialog, const std::function<void()> &open, const std::function<void()> &inside)
{
    bool shown = false;
    // Owned here: when `open` returns without showing the dialog, the timer goes with it.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const auto check = [&] {
            shown = QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 5000);
            if (!shown)
                return;
            // Focus and the default button follow the keyboard only in the active window.
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            inside();
        };
        check();
        if (dialog->isVisible())
            dialog->reject();
    });
    timer.start(0);
    open();
    timer.stop();
    // What the dialog's closing left queued runs now, as the window's own loop would run it
    // before the user could open the dialog again.
    QCoreApplication::processEvents();
    return shown;
}
