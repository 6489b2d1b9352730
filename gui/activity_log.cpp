/*
 * A read-only text pane that grows by whole lines at its end, scrolls to each new one and can give
 * its text back as a list.
 */
#include "gui/activity_log.h"

#include "gui/focus_outline.h"

#include <QScrollBar>
#include <QTextCursor>

namespace qb {

ActivityLog::ActivityLog(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setMaximumBlockCount(0); // no limit
    // Tab reaches it from the list and leaves it again: the text is read and
    // selected with the keyboard, never typed into.
    setFocusPolicy(Qt::StrongFocus);
    setTabChangesFocus(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    setPalette(colours);
}

void ActivityLog::appendLine(const QString &text)
{
    // A separate cursor can insert although the widget is read-only, and it doesn't replace the
    // user's selection.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(text + QLatin1Char('\n'));
    // Read the maximum only after the insert, which may have raised it.
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

bool ActivityLog::event(QEvent *event)
{
    // The base class handles the paint first, so the outline goes on top.
    const bool handled = QPlainTextEdit::event(event);
    if (event->type() == QEvent::Paint)
        drawFocusOutline(*this);
    return handled;
}

QStringList ActivityLog::lines() const
{
    // The newline after the last line yields an empty last piece: "a\nb\n" splits into "a", "b"
    // and "", and an empty log into one "", so it returns no lines.
    QStringList result = toPlainText().split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace qb
