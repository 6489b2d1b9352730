#include "gui/account_list_view.h"

#include "gui/focus_outline.h"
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
constexpr int kReconnectRole = Qt::UserRole + 5;
constexpr int kPortWidth = 40;
constexpr int kUserWidth = 80;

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

QString AccountListView::password(const QTreeWidgetItem *row)
{
    return row->data(0, kPasswordRole).toString();
}

Account AccountListView::account(const QTreeWidgetItem *row)
{
    Account account{caption(row), subItem(row, 0), subItem(row, 1), password(row), subItem(row, 2)};
    account.unreadablePassword = row->data(0, kUnreadablePasswordRole).toString();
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
    setCaption(row, account.hostname);
    setPassword(row, account.password);
    m_settingText = true;
    row->setData(0, kUnreadablePasswordRole, account.unreadablePassword);
    row->setData(0, kFilesNamedAfterServerRole, account.filesNamedAfterServer);
    row->setData(0, kSecureConnectionRole, account.secureConnection);
    row->setData(0, kReconnectRole, account.reconnect);
    m_settingText = false;
    setSubItem(row, 0, account.port);
    setSubItem(row, 1, account.user);
    setSubItem(row, 2, account.editor);
}

void AccountListView::setCaption(QTreeWidgetItem *row, const QString &caption)
{
    if (row->text(0) == caption)
        return;
    m_settingText = true;
    row->setText(0, caption);
    m_settingText = false;
    sortRows();
}

void AccountListView::setSubItem(QTreeWidgetItem *row, int index, const QString &text)
{
    m_settingText = true;
    row->setText(index + 1, text);
    m_settingText = false;
}

void AccountListView::setPassword(QTreeWidgetItem *row, const QString &password)
{
    m_settingText = true;
    row->setData(0, kPasswordRole, password);
    m_settingText = false;
}

void AccountListView::selectRow(QTreeWidgetItem *row)
{
    selectionModel()->setCurrentIndex(indexFromItem(row),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QTreeWidgetItem *AccountListView::makeRow(const Account &account) const
{
    auto *row = new AccountRow(QStringList{account.hostname, account.port, account.user, account.editor});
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

void AccountListView::updateColumnWidths()
{
    // Port and User are fixed; Hostname and Editor share the rest, the odd pixel
    // going to Hostname.
    const int shared = std::max(0, viewport()->width() - kPortWidth - kUserWidth);
    QHeaderView *columns = header();
    columns->resizeSection(0, shared - shared / 2);
    columns->resizeSection(1, kPortWidth);
    columns->resizeSection(2, kUserWidth);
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

} // namespace qb
