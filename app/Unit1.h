#pragma once
// The main window: toolbar, account list, activity log and the server connection.
// Its routines of other subsystems are defined in their folders (accounts/,
// connection/, editor/); this header is the one place that declares them all.
#include <QList>
#include <QMainWindow>
#include <QPixmap>

#include <memory>

class QAction;
class QFrame;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolBar;

namespace qb {
class AccountList;
class ClientSocket;
class FileReceiver;
class PasswordProtection;
enum class SocketErrorEvent;
} // namespace qb

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Where the account file and the password key live; tests point both into a
    // temporary folder.
    struct Paths {
        QString accountFile;
        QString passwordKeyFile;
        QString tempDirectory;
    };
    // Builds the window and loads the accounts (LoadAccounts).
    explicit TForm1(const Paths &paths, QWidget *parent = nullptr);
    ~TForm1() override;

    // The paths a normal start uses: the account file beside the executable, the key
    // in the user's configuration folder, the temporary folder of the environment.
    static Paths defaultPaths();

    // Components, in their declared order.
    QMenu *accounts_popup = nullptr;
    QAction *Add1 = nullptr;
    QAction *Edit1 = nullptr;
    QAction *Delete1 = nullptr;
    qb::ClientSocket *MySocket = nullptr;
    QFrame *Panel1 = nullptr;
    qb::AccountList *accounts = nullptr;
    QSplitter *Splitter1 = nullptr;
    QPlainTextEdit *input_output = nullptr;
    QFrame *CoolBar = nullptr;
    QToolBar *ToolBar = nullptr;
    QAction *tb_connect = nullptr;
    QAction *tb_disconnect = nullptr;
    QAction *ToolButton3 = nullptr;
    QAction *tb_add = nullptr;
    QAction *tb_remove = nullptr;
    QAction *tb_edit = nullptr;
    QList<QPixmap> ImageList1;
    QAction *ToolButton1 = nullptr;
    QAction *tb_quit = nullptr;
    QList<QPixmap> ImageList2;
    QAction *ToolButton2 = nullptr;

    // Plain routines.
    void LogLine(const QString &text);
    void ConnectSelected();
    void Disconnect();
    void LoadAccounts();
    void SaveAccounts();
    void AddAccount();
    void RemoveAccount();
    void EditAccount();

    // Event handlers.
    void FormClose();
    void accountsDblClick();
    void accountsMouseDown(Qt::MouseButton button, int x, int y);
    void tb_connectClick() { ConnectSelected(); }
    void tb_disconnectClick() { Disconnect(); }
    void tb_addClick() { AddAccount(); }
    void tb_removeClick() { RemoveAccount(); }
    void tb_editClick() { EditAccount(); }
    void ToolButton2Click() {}
    void tb_quitClick();
    void Add1Click() { AddAccount(); }
    void Edit1Click() { EditAccount(); }
    void Delete1Click() { RemoveAccount(); }
    void MySocketConnect();
    void MySocketDisconnect();
    void MySocketRead();
    void MySocketError(qb::SocketErrorEvent event, int &errorCode);

    // The file receiver's state lives as long as the window, across connections.
    qb::FileReceiver &receiver() { return *m_receiver; }
    const qb::PasswordProtection &passwordProtection() const { return *m_protection; }
    const Paths &paths() const { return m_paths; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildToolbar();
    void buildPopupMenu();
    void buildLayout();
    void wireEvents();

    Paths m_paths;
    std::unique_ptr<qb::PasswordProtection> m_protection;
    std::unique_ptr<qb::FileReceiver> m_receiver;
    bool m_placed = false;
};

// The one main window of the program; set by main() while the window lives.
extern TForm1 *Form1;
