#include "gui/status_line.h"

#include <QResizeEvent>

namespace qb {

StatusLine::StatusLine(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText); // a server's file name is shown as it is
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAccessibleDescription(QStringLiteral("The file being received, or the files open in an editor."));
}

void StatusLine::setFullText(const QString &text)
{
    if (text == m_fullText)
        return;
    m_fullText = text;
    // A screen reader reads the whole text, never the cut one.
    setAccessibleName(text);
    showCut();
}

QSize StatusLine::minimumSizeHint() const
{
    // One line high whether or not there is text, so the bar never changes height.
    const QMargins margins = contentsMargins();
    return QSize(0, fontMetrics().height() + margins.top() + margins.bottom());
}

QSize StatusLine::sizeHint() const
{
    return minimumSizeHint();
}

void StatusLine::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    showCut();
}

void StatusLine::showCut()
{
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, contentsRect().width());
    setText(shown);
    setToolTip(m_fullText);
}

} // namespace qb
