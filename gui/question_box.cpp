/*
 * Wraps a blocking message box in a callable that can be kept and asked again.
 */
#include "gui/question_box.h"

#include "platform/application_title.h"

#include <QMessageBox>
#include <QPointer>

namespace qb {

QuestionBox questionBoxOver(QWidget *parent)
{
    // The QPointer turns null once the parent is destroyed, so a later question opens without one.
    return [parent = QPointer<QWidget>(parent)](const QString &question) {
        QMessageBox box(QMessageBox::Question, kApplicationTitle, question, QMessageBox::Yes | QMessageBox::No,
                        parent.data());
        box.setDefaultButton(QMessageBox::No);
        box.setWindowModality(Qt::ApplicationModal);
        return box.exec() == QMessageBox::Yes;
    };
}

} // namespace qb
