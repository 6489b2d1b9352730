#include "gui/activity_log.h"

#include <QScrollBar>
#include <QTextCursor>

namespace qb {

ActivityLog::ActivityLog(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setMaximumBlockCount(0); // no limit
    setFocusPolicy(Qt::ClickFocus); // the Tab key passes it by
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    setPalette(colours);
}

void ActivityLog::appendLine(const QString &text)
{
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(text + QLatin1Char('\n'));
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

QStringList ActivityLog::lines() const
{
    QStringList result = toPlainText().split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace qb
