#include "support/text_fit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QTreeView>

namespace {

// A caption's text as drawn: the mnemonic's "&" is not shown ("&&" shows one).
QString shownText(QString text)
{
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// The siblings of `widget` drawn after it, that is over it.
QList<const QWidget *> widgetsAbove(const QWidget &widget)
{
    QList<const QWidget *> above;
    const QWidget *parent = widget.parentWidget();
    if (!parent)
        return above;
    bool after = false;
    for (const QObject *child : parent->children()) {
        if (child == &widget) {
            after = true;
            continue;
        }
        const auto *sibling = qobject_cast<const QWidget *>(child);
        if (after && sibling && sibling->isVisible() && !sibling->isWindow())
            above << sibling;
    }
    return above;
}

// `text` drawn from the left of `room` (widget coordinates), centred in its height:
// whole when it fits the room and nothing drawn over the widget covers it.
bool shownWhole(const QWidget &widget, const QString &text, const QRect &room)
{
    const QFontMetrics metrics = widget.fontMetrics();
    const int width = metrics.horizontalAdvance(text);
    if (width > room.width() || metrics.height() > room.height() + 2)
        return false;
    const QRect drawn(widget.mapToParent(room.topLeft()), QSize(width, room.height()));
    for (const QWidget *sibling : widgetsAbove(widget)) {
        if (sibling->geometry().intersects(drawn))
            return false;
    }
    return true;
}

} // namespace

QStringList textsNotShownWhole(const QWidget &root)
{
    QStringList cut;
    for (const QLabel *label : root.findChildren<QLabel *>()) {
        if (label->isVisible() && !shownWhole(*label, label->text(), label->contentsRect()))
            cut << label->text();
    }
    for (const QAbstractButton *button : root.findChildren<QAbstractButton *>()) {
        if (!button->isVisible())
            continue;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool checkBox = qobject_cast<const QCheckBox *>(button);
        if (!checkBox && !qobject_cast<const QPushButton *>(button))
            continue;
        const QRect room = button->style()->subElementRect(
            checkBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
        if (!shownWhole(*button, shownText(button->text()), room))
            cut << button->text();
    }
    for (const QGroupBox *group : root.findChildren<QGroupBox *>()) {
        // The title stands in the frame's top edge, inset on both sides.
        const int inset = group->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, group);
        if (group->isVisible()
            && group->fontMetrics().horizontalAdvance(shownText(group->title())) > group->width() - 2 * inset)
            cut << group->title();
    }
    return cut;
}

QStringList cellsNotShownWhole(const QTreeView &view, int column)
{
    QStringList cut;
    const QAbstractItemModel *model = view.model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, column);
        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.font = view.font();
        option.fontMetrics = view.fontMetrics();
        option.text = index.data().toString();
        option.features = QStyleOptionViewItem::HasDisplay;
        option.rect = view.visualRect(index);
        // The style draws the text inside this rectangle, less a margin on each side,
        // and elides what does not fit.
        const QRect room = view.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &view);
        const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
        if (option.fontMetrics.horizontalAdvance(option.text) > room.width() - 2 * margin)
            cut << option.text;
    }
    return cut;
}
