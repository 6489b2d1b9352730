#pragma once
// The account list: one row per account, kept in word order by host name. The row's
// caption is the host name, sub-items 0 to 2 are port, user and editor, each shown by
// shownText() and held as the account's bytes beside it; the password and the
// account's options are held by the row apart from what is shown. A field whose text
// is changed in the list (the host name, in place) is UTF-8 from then on; one left as
// shown keeps its bytes.
#include "accounts/account.h"

#include <QTreeWidget>

#include <optional>
#include <vector>

namespace qb {

class AccountListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit AccountListView(QWidget *parent = nullptr);

    int rowCount() const { return topLevelItemCount(); }
    QTreeWidgetItem *row(int position) const { return topLevelItem(position); }
    int selectedCount() const;
    // The selected row, or nullptr when none is.
    QTreeWidgetItem *selectedRow() const;

    // The texts shown.
    static QString caption(const QTreeWidgetItem *row);
    static QString subItem(const QTreeWidgetItem *row, int index);
    static QByteArray password(const QTreeWidgetItem *row);
    static Account account(const QTreeWidgetItem *row);
    // The selected account: a value only when exactly one row is selected.
    std::optional<Account> selectedAccount() const;

    // Sets the host name as typed; the list sorts again only when the text changes.
    void setCaption(QTreeWidgetItem *row, const QString &caption);
    // Sets all the fields and options; the list sorts again only when the host name
    // shown changes.
    void setAccount(QTreeWidgetItem *row, const Account &account);

    // Selects `row` alone, its selected state only: the keyboard's place (the focus
    // mark) stays where it is, and the arrow keys go on from there.
    void selectRow(QTreeWidgetItem *row);

    // Adds one account at its sorted place and returns its row.
    QTreeWidgetItem *appendAccount(const Account &account);
    // Adds many accounts with one sort at the end; returns their rows in the order given.
    std::vector<QTreeWidgetItem *> appendAccounts(const std::vector<Account> &accounts);
    void deleteRow(QTreeWidgetItem *row);
    std::vector<Account> allAccounts() const;

signals:
    // After the list has dealt with a press itself; x and y in viewport coordinates.
    void mousePressed(Qt::MouseButton button, int x, int y);
    void doubleClicked();
    // Return or Enter: what a double click does, from the keyboard.
    void returnPressed();
    // The Menu key or Shift+F10: the list's menu is asked for at the selected row.
    void menuKeyPressed();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void sortRows();
    int cellWidthFor(const QString &text) const;
    int portColumnWidth() const;
    void updateColumnWidths();
    static QTreeWidgetItem *makeRow(const Account &account);
    static void setField(QTreeWidgetItem *row, int column, const QByteArray &bytes);
    static QByteArray fieldBytes(const QTreeWidgetItem *row, int column);

    bool m_settingText = false;
};

} // namespace qb
