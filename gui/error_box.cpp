/*
 * Gives the error guard a sink that blocks in a modal box until it is closed.
 */
#include "gui/error_box.h"

#include "platform/application_title.h"
#include "platform/error_guard.h"

#include <QApplication>
#include <QMessageBox>

namespace qb {

void installErrorBox()
{
    setErrorSink([](const QString &text) {
        // The parent is looked up per error: null when no window is active.
        QMessageBox box(QMessageBox::Critical, kApplicationTitle, text, QMessageBox::Ok, QApplication::activeWindow());
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    });
}

} // namespace qb
