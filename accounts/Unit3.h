#pragma once
// The account edit dialog: the five fields of the selected account.
#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TEditForm : public QDialog {
    Q_OBJECT
public:
    explicit TEditForm(QWidget *parent = nullptr);

    QGroupBox *GroupBox2 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *hostname = nullptr;
    QLineEdit *port = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *user = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *password = nullptr;
    QLabel *Label4 = nullptr;
    QLineEdit *editor = nullptr;
    QPushButton *ok_btn = nullptr;
    QPushButton *cancel_btn = nullptr;

    void ok_btnClick();
    void cancel_btnClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool m_placed = false;
};

// The one edit dialog of the program; set by main() while the dialog lives.
extern TEditForm *EditForm;
