#pragma once
// The main window: the toolbar, the account list, the activity log, the status bar
// and the account dialog. It loads the account file when it is built and saves it when it closes;
// everything about the connection is the client session's, which the window only
// wires to its controls.
#include "gui/question_box.h"

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSplitter;
class QTimer;
class QToolBar;

namespace qb {

struct Account;
class AccountDialog;
class AccountListView;
class ActivityLog;
class ClientSession;
class PasswordProtection;
class StatusLine;
class WaitingEditsWindow;
struct ServerAccount;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Where the account file, the password key, the temporary files and the copies of
    // sent edits live; tests point all of them into a temporary folder.
    struct Paths {
        QString accountFile;
        QString passwordKeyFile;
        QByteArray tempDirectory;       // file-system bytes, as the environment gives them
        QByteArray sentCopiesDirectory; // the same; empty: no copies are kept
        // Where the accounts are loaded from when not from accountFile (an account
        // file an earlier version left elsewhere); empty: accountFile.
        QString accountFileToRead = {};
        // The fingerprints of trusted TLS servers; empty: none are remembered.
        QString knownServersFile = {};
        // The outbox of edits not yet delivered (file-system bytes); empty: none, an
        // edit that can't go back stays in the temporary folder.
        QByteArray outboxDirectory = {};
    };
    // The paths a normal start uses: the account file of locateAccountFile() (beside
    // a program in a folder of the user's own, in the user's configuration folder
    // for an installed one), the key in the user's configuration folder, the
    // temporary folder of the environment, the copies of sent edits in the user's
    // state folder.
    static Paths defaultPaths();

    // Builds the window and loads the accounts into the list, the row of the file's
    // first section selected.
    explicit MainWindow(const Paths &paths, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Writes the account list to the account file, exactly as a close does, without
    // closing or asking anything: for the end of the desktop session and for the
    // signals that end the program. Throws what the save throws (FileWriteError,
    // PlatformError).
    void saveAccounts();

    // How the window asks before it closes while files are still open in an editor,
    // or before an edit is discarded (tests answer in place of the box).
    void setQuestionBox(QuestionBox box);
    // The window of the waiting edits; none without an outbox.
    WaitingEditsWindow *waitingEditsWindow() const { return m_waitingEditsWindow; }

protected:
    // Asks first when files are still open in an editor (their edits would not be
    // sent): No keeps the window open. Then saves the accounts; a save that fails
    // shows the error box and keeps the window open, and a later close tries again.
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildPopupMenu();
    void buildToolbar(QWidget *band);
    void buildLayout();
    void wireEvents();

    void loadAccounts();
    void logUnreadablePasswords(const std::vector<Account> &accounts);
    void connectSelected();
    void addAccount();
    void removeAccount();
    void editAccount();
    void storeInSelectedRow(const Account &account);
    void onListPressed(Qt::MouseButton button, int x, int y);
    void onListDoubleClicked();
    void openMenuAtSelectedRow();
    void setControlsLocked(bool locked);
    // The status bar: what to do while the controls are stalled; otherwise the file
    // being received and how far it has come; otherwise, while connected, the files
    // open in an editor. statusChanged() shows a change at
    // once, or at the end of the pause that follows the last one shown.
    void statusChanged();
    void showStatus();
    bool quitWithOpenEditorsConfirmed();
    void showWaitingEdits();
    // The editor an edit of `account` opens in: that account's, else the selected
    // one's.
    QByteArray editorFor(const ServerAccount &account) const;

    Paths m_paths;
    std::unique_ptr<PasswordProtection> m_protection;

    QMenu *m_accountMenu = nullptr;
    QToolBar *m_toolBar = nullptr;
    QAction *m_connectAction = nullptr;
    QAction *m_disconnectAction = nullptr;
    QAction *m_addAction = nullptr;
    QAction *m_removeAction = nullptr;
    QAction *m_editAction = nullptr;
    QAction *m_aboutAction = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_waitingEditsAction = nullptr;
    QAction *m_addMenuItem = nullptr;
    QAction *m_editMenuItem = nullptr;
    QAction *m_deleteMenuItem = nullptr;
    AccountListView *m_accountList = nullptr;
    QSplitter *m_splitter = nullptr;
    ActivityLog *m_log = nullptr;
    StatusLine *m_statusLine = nullptr;
    QTimer *m_statusTimer = nullptr;
    bool m_statusPending = false; // a change came during the pause
    AccountDialog *m_accountDialog = nullptr;
    ClientSession *m_session = nullptr;
    WaitingEditsWindow *m_waitingEditsWindow = nullptr;
    QuestionBox m_questionBox;
    bool m_placed = false;
};

} // namespace qb
