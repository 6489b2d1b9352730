#include "gui/account_list_view.h"

#include "gui/focus_outline.h"
#include "platform/eight_bit_text.h"
#include "platform/word_collation.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace qb {
namespace {

constexpr int kPasswordRole = Qt::UserRole + 1;
// A password this user's key can't open, as the account file holds it.
constexpr int kUnreadablePasswordRole = Qt::UserRole + 2;
constexpr int kFilesNamedAfterServerRole = Qt::UserRole + 3;
constexpr int kSecureConnectionRole = Qt::UserRole + 4;
// Each column's field as bytes: the account's own while the text shown from them is
// left as it is (an in-place edit changes only the text).
constexpr int kFieldBytesRole = Qt::UserRole + 5;
constexpr int kReconnectRole = Qt::UserRole + 6;
constexpr int kHostnameColumn = 0;
// The widths of the fixed columns at 96 dots per inch. Each takes more where its
// font needs more for the text it is made for: five digits (a cut port, "454…", makes
// accounts on one host look alike), and the default user name.
constexpr int kPortWidth = 40;
constexpr int kUserWidth = 80;
constexpr int kPortDigits = 5;
const QString kUserSample = QStringLiteral("someone");

// A row sorts by its caption alone, in word order.
class AccountRow : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem &other) const override { return compareWords(text(0), other.text(0)) < 0; }
};

// Only the host name is edited in place; the other columns are read-only.
class CaptionOnlyDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (index.column() != 0)
            return nullptr;
        return QStyledItemDelegate::createEditor(parent, option, index);
    }
};

} // namespace

AccountListView::AccountListView(QWidget *parent)
    : QTreeWidget(parent)
{
    setColumnCount(4);
    setHeaderLabels(
        {QStringLiteral("Hostname"), QStringLiteral("Port"), QStringLiteral("User"), QStringLiteral("Editor")});
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setItemDelegate(new CaptionOnlyDelegate(this));
    // Context menu events are taken here: the mouse's are left to the press handler,
    // the keyboard's (the Menu key, as the windowing system sends it) become menuKeyPressed.
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    QHeaderView *columns = header();
    columns->setSectionsClickable(false);
    columns->setSectionsMovable(false);
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(QHeaderView::Fixed);
    updateColumnWidths();

    // The selected row stays marked while the list lacks the keyboard and while a
    // connection locks it, so that the user sees which account Connect will use: in a
    // paler shade, so that the colour also tells whether the list has the keyboard.
    QPalette colours = palette();
    const QColor highlight = colours.color(QPalette::Active, QPalette::Highlight);
    const QColor base = colours.color(QPalette::Active, QPalette::Base);
    const auto blend = [&](double share) {
        return QColor::fromRgbF(float(highlight.redF() * share + base.redF() * (1 - share)),
                                float(highlight.greenF() * share + base.greenF() * (1 - share)),
                                float(highlight.blueF() * share + base.blueF() * (1 - share)));
    };
    colours.setColor(QPalette::Inactive, QPalette::Highlight, blend(0.4));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText, colours.color(QPalette::Active, QPalette::Text));
    colours.setColor(QPalette::Disabled, QPalette::Highlight, blend(0.4));
    setPalette(colours);

    // An in-place edit of a host name that changed it puts the row in its new place.
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *, int column) {
        if (column == 0 && !m_settingText)
            sortRows();
    });
}

int AccountListView::selectedCount() const
{
    return static_cast<int>(selectedItems().size());
}

QTreeWidgetItem *AccountListView::selectedRow() const
{
    const QList<QTreeWidgetItem *> selected = selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

QString AccountListView::caption(const QTreeWidgetItem *row)
{
    return row->text(0);
}

QString AccountListView::subItem(const QTreeWidgetItem *row, int index)
{
    return row->text(index + 1);
}

QByteArray AccountListView::password(const QTreeWidgetItem *row)
{
    return row->data(0, kPasswordRole).toByteArray();
}

QByteArray AccountListView::fieldBytes(const QTreeWidgetItem *row, int column)
{
    return editedBytes(row->data(column, kFieldBytesRole).toByteArray(), row->text(column));
}

Account AccountListView::account(const QTreeWidgetItem *row)
{
    Account account{fieldBytes(row, kHostnameColumn), fieldBytes(row, 1), fieldBytes(row, 2), password(row),
                    fieldBytes(row, 3)};
    account.unreadablePassword = row->data(0, kUnreadablePasswordRole).toByteArray();
    account.filesNamedAfterServer = row->data(0, kFilesNamedAfterServerRole).toBool();
    account.secureConnection = row->data(0, kSecureConnectionRole).toBool();
    account.reconnect = row->data(0, kReconnectRole).toBool();
    return account;
}

std::optional<Account> AccountListView::selectedAccount() const
{
    if (selectedCount() != 1)
        return std::nullopt;
    return account(selectedRow());
}

void AccountListView::setAccount(QTreeWidgetItem *row, const Account &account)
{
    const QString caption = shownText(account.hostname);
    const bool moves = row->text(kHostnameColumn) != caption;
    m_settingText = true;
    setField(row, kHostnameColumn, account.hostname);
    row->setData(0, kPasswordRole, account.password);
    row->setData(0, kUnreadablePasswordRole, account.unreadablePassword);
    row->setData(0, kFilesNamedAfterServerRole, account.filesNamedAfterServer);
    row->setData(0, kSecureConnectionRole, account.secureConnection);
    setField(row, 1, account.port);
    setField(row, 2, account.user);
    setField(row, 3, account.editor);
    row->setData(0, kReconnectRole, account.reconnect);
    m_settingText = false;
    if (moves)
        sortRows();
}

void AccountListView::setField(QTreeWidgetItem *row, int column, const QByteArray &bytes)
{
    row->setText(column, shownText(bytes));
    row->setData(column, kFieldBytesRole, bytes);
}

void AccountListView::setCaption(QTreeWidgetItem *row, const QString &caption)
{
    if (row->text(kHostnameColumn) == caption)
        return;
    m_settingText = true;
    row->setText(kHostnameColumn, caption);
    m_settingText = false;
    sortRows();
}

void AccountListView::selectRow(QTreeWidgetItem *row)
{
    selectionModel()->select(indexFromItem(row), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QTreeWidgetItem *AccountListView::makeRow(const Account &account)
{
    auto *row = new AccountRow;
    setField(row, kHostnameColumn, account.hostname);
    setField(row, 1, account.port);
    setField(row, 2, account.user);
    setField(row, 3, account.editor);
    row->setData(0, kPasswordRole, account.password);
    if (account.passwordUnreadable())
        row->setData(0, kUnreadablePasswordRole, account.unreadablePassword);
    if (account.filesNamedAfterServer)
        row->setData(0, kFilesNamedAfterServerRole, true);
    if (account.secureConnection)
        row->setData(0, kSecureConnectionRole, true);
    if (account.reconnect)
        row->setData(0, kReconnectRole, true);
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    return row;
}

QTreeWidgetItem *AccountListView::appendAccount(const Account &account)
{
    QTreeWidgetItem *row = makeRow(account);
    addTopLevelItem(row);
    sortRows();
    return row;
}

std::vector<QTreeWidgetItem *> AccountListView::appendAccounts(const std::vector<Account> &accounts)
{
    std::vector<QTreeWidgetItem *> rows;
    rows.reserve(accounts.size());
    QList<QTreeWidgetItem *> batch;
    batch.reserve(static_cast<qsizetype>(accounts.size()));
    for (const Account &account : accounts) {
        rows.push_back(makeRow(account));
        batch.append(rows.back());
    }
    addTopLevelItems(batch);
    sortRows();
    return rows;
}

void AccountListView::deleteRow(QTreeWidgetItem *row)
{
    delete takeTopLevelItem(indexOfTopLevelItem(row));
}

std::vector<Account> AccountListView::allAccounts() const
{
    std::vector<Account> result;
    result.reserve(static_cast<size_t>(rowCount()));
    for (int i = 0; i < rowCount(); ++i)
        result.push_back(account(row(i)));
    return result;
}

void AccountListView::sortRows()
{
    sortItems(0, Qt::AscendingOrder);
}

int AccountListView::cellWidthFor(const QString &text) const
{
    // The cell as the style draws it: the text with its margins and whatever else
    // the style puts around it.
    QStyleOptionViewItem cell;
    initViewItemOption(&cell);
    cell.text = text;
    cell.features |= QStyleOptionViewItem::HasDisplay;
    return style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), this).width();
}

int AccountListView::portColumnWidth() const
{
    QChar widest = QLatin1Char('0');
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (fontMetrics().horizontalAdvance(QLatin1Char(digit)) > fontMetrics().horizontalAdvance(widest))
            widest = QLatin1Char(digit);
    }
    return std::max(kPortWidth, cellWidthFor(QString(kPortDigits, widest)));
}

void AccountListView::updateColumnWidths()
{
    // Port and User are fixed; Hostname and Editor share the rest, the odd pixel
    // going to Hostname.
    const int portWidth = portColumnWidth();
    const int userWidth = std::max(kUserWidth, cellWidthFor(kUserSample));
    const int shared = std::max(0, viewport()->width() - portWidth - userWidth);
    QHeaderView *columns = header();
    columns->resizeSection(0, shared - shared / 2);
    columns->resizeSection(1, portWidth);
    columns->resizeSection(2, userWidth);
    columns->resizeSection(3, shared / 2);
}

bool AccountListView::event(QEvent *event)
{
    const bool handled = QTreeWidget::event(event);
    if (event->type() == QEvent::Paint)
        drawFocusOutline(*this);
    return handled;
}

void AccountListView::keyPressEvent(QKeyEvent *event)
{
    // Keys an in-place editor left alone come on to the list (Return, once the editor
    // has taken the edit): only the list's own keys are its commands.
    if (!hasFocus()) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    const bool menuKey =
        event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey) {
        event->accept();
        emit menuKeyPressed();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        emit returnPressed();
        return;
    }
    // F2 renames the row shown selected, as every other key of the list acts on it: the
    // view's own F2 would edit the row under the focus mark, which selecting a row from
    // code leaves where it was.
    if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (selectedCount() == 1)
            editItem(selectedRow(), 0);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void AccountListView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    if (event->reason() == QContextMenuEvent::Keyboard)
        emit menuKeyPressed();
}

void AccountListView::mousePressEvent(QMouseEvent *event)
{
    // A press beside the rows clears the selection at once, so that the press
    // handler sees the list as the press left it.
    const QPoint at = event->position().toPoint();
    if (!indexAt(at).isValid())
        clearSelection();
    QTreeWidget::mousePressEvent(event);
    emit mousePressed(event->button(), at.x(), at.y());
}

void AccountListView::mouseReleaseEvent(QMouseEvent *event)
{
    // The view would otherwise apply a press beside the rows only now, on release,
    // and undo what the press handler selected.
    if (!indexAt(event->position().toPoint()).isValid()) {
        event->accept();
        return;
    }
    QTreeWidget::mouseReleaseEvent(event);
}

void AccountListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTreeWidget::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

void AccountListView::resizeEvent(QResizeEvent *event)
{
    QTreeWidget::resizeEvent(event);
    updateColumnWidths();
}

void AccountListView::changeEvent(QEvent *event)
{
    QTreeWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateColumnWidths();
}

} // namespace qb
