#include "gui/main_window.h"

#include "accounts/account_file.h"
#include "base/shell_quoted_path.h"
#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "gui/activity_log.h"
#include "gui/application_icon.h"
#include "gui/frame_placement.h"
#include "gui/status_line.h"
#include "gui/toolbar_pictures.h"
#include "gui/waiting_edits_window.h"
#include "platform/application_title.h"
#include "platform/eight_bit_text.h"
#include "platform/error_guard.h"
#include "platform/password_protection.h"
#include "protocol/shown_name.h"
#include "session/client_session.h"
#include "session/edit_log_text.h"
#include "session/outbox.h"
#include "session/temp_file_names.h"
#include "session/waiting_edits.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QSizeGrip>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qb {

namespace {

// Window geometry at 96 dots per inch; Qt scales it at other densities.
constexpr QPoint kWindowPlace(229, 145);
constexpr QSize kWindowOuterSize(507, 393);
constexpr int kToolBarBandHeight = 26;
constexpr QSize kToolBarSize(480, 22);
constexpr QSize kButtonSize(23, 22);
constexpr int kSeparatorWidth = 8;
constexpr int kAccountListHeight = 112;
constexpr int kSplitterWidth = 5;
// Neither pane can be dragged below this; a list dragged to it or less snaps shut.
constexpr int kSplitterRule = 30;
// The status bar shows a change at once, and then no other for this long; while a
// file comes in, its progress is shown again at this pace.
constexpr int kStatusPaceMs = 250;
// Files named in the status bar and in the question before quitting: enough to
// recognise them; a server that pushed hundreds gets a count.
constexpr qsizetype kNamesShown = 10;

// What a new account holds until it is edited.
const Account kNewAccount{"new.server.example", "1234", "someone", "setanewonehere", "c:\\windows\\notepad.exe"};

// The account as the lines about its password name it: by user and host, never by
// anything of the password.
QString accountName(const Account &account)
{
    return QStringLiteral("user \"%1\" on \"%2\"").arg(shownText(account.user), shownText(account.hostname));
}

QString unreadablePasswordLine(const Account &account)
{
    return QStringLiteral("The password of %1 could not be read with this user's key and is kept as stored.")
        .arg(accountName(account));
}

QString unreadablePasswordError(const Account &account)
{
    return QStringLiteral("The password of %1 could not be read with this user's key (it was saved by another "
                          "user, or before the key changed), so nothing was sent. Type it again with Edit.")
        .arg(accountName(account));
}

// The first kNamesShown names as the log shows them, and "and N more" for the rest.
QStringList shownNames(const QList<QByteArray> &names)
{
    QStringList shown;
    for (const QByteArray &name : names.first(std::min(names.size(), kNamesShown)))
        shown << shownFileName(name);
    if (names.size() > kNamesShown)
        shown << QStringLiteral("and %1 more").arg(names.size() - kNamesShown);
    return shown;
}

QString receivingStatus(const ReceivingProgress &file)
{
    return QStringLiteral("Receiving %1: %2 of %3 lines")
        .arg(shownFileName(file.remoteName), QString::number(file.linesArrived), QString::number(file.linesAnnounced));
}

// After a failed attempt the controls stay locked and nothing reconnects: without a
// word the window would look hung.
QString stalledStatus(const QKeySequence &disconnectKey)
{
    return QStringLiteral("Not connected: press Disconnect (%1) to try again.")
        .arg(disconnectKey.toString(QKeySequence::NativeText));
}

// `files` are those open in an editor and then those waiting for one, `waiting` many.
// The edits waiting in the outbox, account by account (the account of the oldest
// first): "2 edits waiting for alice@files.example: note3.txt, todo.md". Edits on
// their way out are not waiting, unless they went to a server that answers every
// return and it has not said yet that it stored them.
QString waitingEditsStatus(const WaitingEdits &outbox)
{
    std::vector<std::pair<ServerAccount, QList<QByteArray>>> byAccount;
    for (const WaitingEdits::Edit &edit : outbox.edits()) {
        if (edit.sentOn != 0 && !WaitingEdits::awaitingAnswer(edit))
            continue;
        auto found = std::find_if(byAccount.begin(), byAccount.end(),
                                  [&](const auto &entry) { return entry.first == edit.record.account; });
        if (found == byAccount.end())
            found = byAccount.insert(byAccount.end(), {edit.record.account, {}});
        found->second << edit.record.remoteName;
    }
    QStringList parts;
    for (const auto &[account, names] : byAccount) {
        const QString count =
            names.size() == 1 ? QStringLiteral("1 edit") : QStringLiteral("%1 edits").arg(names.size());
        parts << QStringLiteral("%1 waiting for %2: %3")
                     .arg(count, edit_log::accountName(account), shownNames(names).join(QStringLiteral(", ")));
    }
    return parts.join(QStringLiteral("; "));
}

QString openFilesStatus(const QList<QByteArray> &files, qsizetype waiting)
{
    if (files.isEmpty())
        return QStringLiteral("No file open in an editor");
    const qsizetype open = files.size() - waiting;
    QString text =
        open == 1 ? QStringLiteral("1 file open in an editor") : QStringLiteral("%1 files open in an editor").arg(open);
    if (waiting > 0)
        text += QStringLiteral(", %1 waiting for one").arg(waiting);
    return text + QStringLiteral(": ") + shownNames(files).join(QStringLiteral(", "));
}

// The platform's keys for a standard command; `own` where the platform has none (the
// Quit key of a desktop that ends programs with Alt+F4 only, for one).
QList<QKeySequence> standardKeys(QKeySequence::StandardKey command, QKeyCombination own)
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(command);
    if (keys.isEmpty())
        keys << QKeySequence(own);
    return keys;
}

QFont windowFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

MainWindow::Paths MainWindow::defaultPaths()
{
    // The account file of an installed program joins the password key in the user's
    // folder; a copy in a folder of the user's own keeps it beside itself.
    const QString keyFile = PasswordProtection::defaultKeyFilePath();
    const AccountFileLocation location =
        locateAccountFile(QCoreApplication::applicationFilePath(), QFileInfo(keyFile).absolutePath());
    return Paths{location.path,
                 keyFile,
                 temporaryDirectory(),
                 SentCopies::defaultDirectory(),
                 location.readFrom,
                 KnownServers::defaultPath(),
                 Outbox::defaultDirectory()};
}

MainWindow::MainWindow(const Paths &paths, QWidget *parent)
    : QMainWindow(parent),
      m_paths(paths),
      m_protection(std::make_unique<PasswordProtection>(paths.passwordKeyFile)),
      m_questionBox(questionBoxOver(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(kApplicationTitle);
    setFont(windowFont());

    buildPopupMenu();
    m_session = new ClientSession(
        paths.tempDirectory, [this] { return m_accountList->selectedAccount(); }, this);
    if (!paths.sentCopiesDirectory.isEmpty())
        m_session->keepSentCopiesIn(paths.sentCopiesDirectory);
    if (!paths.knownServersFile.isEmpty())
        m_session->rememberServersIn(paths.knownServersFile);
    // A TLS server met for the first time is asked about in the window's question box.
    m_session->setServerQuestion([this](const QString &question) { return m_questionBox(question); });
    buildLayout();
    m_accountDialog = new AccountDialog(this);
    wireEvents();
    setWindowIcon(applicationIcon());

    move(kWindowPlace);
    resize(kWindowOuterSize);

    loadAccounts();
    // After the accounts: what an earlier run left in the outbox is named in the log.
    if (!paths.outboxDirectory.isEmpty()) {
        m_session->useOutbox(paths.outboxDirectory);
        WaitingEdits *outbox = m_session->edits().waitingEdits();
        m_waitingEditsWindow = new WaitingEditsWindow(
            *outbox, [this](const ServerAccount &account) { return editorFor(account); }, this);
        m_waitingEditsWindow->setQuestionBox([this](const QString &question) { return m_questionBox(question); });
        connect(outbox, &WaitingEdits::changed, this, &MainWindow::statusChanged);
        connect(m_session, &ClientSession::connectedChanged, m_waitingEditsWindow,
                &WaitingEditsWindow::connectionChanged);
        showStatus();
    } else {
        m_waitingEditsAction->setEnabled(false);
    }
}

void MainWindow::setQuestionBox(QuestionBox box)
{
    m_questionBox = std::move(box);
}

void MainWindow::showWaitingEdits()
{
    if (!m_waitingEditsWindow)
        return;
    m_waitingEditsWindow->show();
    m_waitingEditsWindow->raise();
    m_waitingEditsWindow->activateWindow();
}

QByteArray MainWindow::editorFor(const ServerAccount &account) const
{
    for (const Account &row : m_accountList->allAccounts()) {
        if (shownText(row.hostname) == account.host && row.port.trimmed() == QByteArray::number(account.port)
            && row.user == account.user)
            return row.editor;
    }
    const std::optional<Account> selected = m_accountList->selectedAccount();
    return selected ? selected->editor : QByteArray();
}

MainWindow::~MainWindow()
{
    // The session goes before the list it asks: an open connection closes without a
    // notification.
    delete m_session;
    m_session = nullptr;
}

void MainWindow::buildPopupMenu()
{
    m_accountMenu = new QMenu(this);
    m_accountMenu->setObjectName(QStringLiteral("accountMenu"));
    m_accountMenu->setAccessibleName(QStringLiteral("Account"));
    auto addItem = [this](const char *name, const QString &text) {
        QAction *item = m_accountMenu->addAction(text);
        item->setObjectName(QLatin1String(name));
        return item;
    };
    m_addMenuItem = addItem("addMenuItem", QStringLiteral("&Add"));
    m_editMenuItem = addItem("editMenuItem", QStringLiteral("&Edit"));
    m_deleteMenuItem = addItem("deleteMenuItem", QStringLiteral("&Delete"));
}

void MainWindow::buildToolbar(QWidget *band)
{
    const QList<QPixmap> pictures = drawToolbarPictures();

    m_toolBar = new QToolBar(band);
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->setAccessibleName(QStringLiteral("Commands"));
    m_toolBar->setFixedSize(kToolBarSize);
    m_toolBar->setIconSize(QSize(16, 16));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setContentsMargins(0, 0, 0, 0);
    m_toolBar->layout()->setContentsMargins(0, 0, 0, 0);
    m_toolBar->layout()->setSpacing(0);
    m_toolBar->setStyleSheet(QStringLiteral("QToolBar { border: none; spacing: 0px; padding: 0px; }"));
    // The toolbar's own button for commands that don't fit: hidden while all fit, but
    // still found by a screen reader.
    if (auto *more = m_toolBar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button")))
        more->setAccessibleName(QStringLiteral("More commands"));

    // Each command has a key: a standard one where the desktop has it, its own
    // otherwise. The tooltip names it after the hint. The hint is no status tip: the
    // status bar would show it in place of its own news while the mouse rests there.
    auto addButton = [&](const char *name, const QString &caption, const QString &hint, int picture,
                         const QList<QKeySequence> &keys) {
        QIcon icon;
        icon.addPixmap(pictures.at(picture), QIcon::Normal);
        icon.addPixmap(greyedPicture(pictures.at(picture)), QIcon::Disabled);
        QAction *action = m_toolBar->addAction(icon, caption);
        action->setObjectName(QLatin1String(name));
        action->setShortcuts(keys);
        action->setToolTip(QStringLiteral("%1 (%2)").arg(hint, keys.first().toString(QKeySequence::NativeText)));
        QWidget *button = m_toolBar->widgetForAction(action);
        button->setFixedSize(kButtonSize);
        // The buttons stay out of the Tab order: their keys reach them from anywhere.
        button->setFocusPolicy(Qt::NoFocus);
        if (auto *toolButton = qobject_cast<QToolButton *>(button))
            toolButton->setAutoRaise(true);
        return action;
    };
    auto addSeparator = [this](const char *name) {
        auto *gap = new QWidget(m_toolBar);
        gap->setFixedSize(kSeparatorWidth, kButtonSize.height());
        QAction *action = m_toolBar->addWidget(gap);
        action->setObjectName(QLatin1String(name));
        return action;
    };

    m_connectAction = addButton("connectAction", QStringLiteral("Connect"), QStringLiteral("Connect to server"), 0,
                                {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    m_disconnectAction = addButton("disconnectAction", QStringLiteral("Disconnect"),
                                   QStringLiteral("Disconnect from server"), 1, {QKeySequence(Qt::CTRL | Qt::Key_D)});
    addSeparator("gapAfterDisconnect");
    m_addAction = addButton("addAction", QStringLiteral("Add"), QStringLiteral("Add entry"), 2,
                            standardKeys(QKeySequence::New, Qt::CTRL | Qt::Key_N));
    // The Delete key alone: the desktop's Delete command may hold more keys (the X11
    // one also Ctrl+D, Disconnect's key), and a key that removes an account must not
    // be one that means something else.
    m_removeAction = addButton("removeAction", QStringLiteral("Remove"), QStringLiteral("Remove entry"), 3,
                               {QKeySequence(Qt::Key_Delete)});
    m_editAction = addButton("editAction", QStringLiteral("Edit"), QStringLiteral("Edit entry"), 4,
                             {QKeySequence(Qt::CTRL | Qt::Key_E)});
    addSeparator("gapAfterEdit");
    // The caption is what a screen reader says for the button; About still does nothing.
    m_aboutAction =
        addButton("aboutAction", QStringLiteral("About"), QStringLiteral("About"), 6, {QKeySequence(Qt::Key_F1)});
    m_quitAction = addButton("quitAction", QStringLiteral("Quit"), QStringLiteral("Quit Quillbox"), 5,
                             standardKeys(QKeySequence::Quit, Qt::CTRL | Qt::Key_Q));
    // Quillbox's own button, after the ones of old, so that theirs keep their places.
    addSeparator("gapAfterQuit");
    m_waitingEditsAction = addButton("waitingEditsAction", QStringLiteral("Waiting edits"),
                                     QStringLiteral("Waiting edits"), 7, {QKeySequence(Qt::CTRL | Qt::Key_O)});
    // Delete removes an account only while the list has the keyboard: in the log it
    // would take away an account the user never looked at.
    m_removeAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);

    m_disconnectAction->setEnabled(false);
}

void MainWindow::buildLayout()
{
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("panel"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    setCentralWidget(panel);

    auto *band = new QFrame(panel);
    band->setObjectName(QStringLiteral("toolBarBand"));
    band->setFixedHeight(kToolBarBandHeight);
    band->setFrameStyle(QFrame::NoFrame);
    buildToolbar(band);
    auto *bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(2, 2, 2, 2);
    bandLayout->addWidget(m_toolBar, 0, Qt::AlignLeft | Qt::AlignVCenter);
    bandLayout->addStretch(1);

    m_accountList = new AccountListView(panel);
    m_accountList->setObjectName(QStringLiteral("accountList"));
    m_accountList->addAction(m_removeAction); // its Delete key works in the list
    m_accountList->setAccessibleName(QStringLiteral("Accounts"));
    m_accountList->setAccessibleDescription(
        QStringLiteral("The server accounts. Return connects to the selected one, F2 renames it, Delete removes it, "
                       "and the Menu key opens its menu."));

    m_log = new ActivityLog(panel);
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setAccessibleName(QStringLiteral("Activity log"));
    m_log->setAccessibleDescription(QStringLiteral("What Quillbox has done, one line a step, the newest last."));
    m_log->setMinimumHeight(kSplitterRule);

    m_splitter = new QSplitter(Qt::Vertical, panel);
    m_splitter->setObjectName(QStringLiteral("splitter"));
    m_splitter->setHandleWidth(kSplitterWidth);
    m_splitter->setOpaqueResize(false); // a rubber band while dragging
    m_splitter->addWidget(m_accountList);
    m_splitter->addWidget(m_log);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    // The list may be dragged as low as it likes (the snap below shuts it); only an
    // explicit snap collapses it to nothing. The log never goes below the rule.
    m_accountList->setMinimumHeight(1);
    m_splitter->setCollapsible(0, true);
    m_splitter->setCollapsible(1, false);
    m_splitter->setSizes({kAccountListHeight, 1000});
    m_splitter->setAccessibleName(QStringLiteral("Accounts and activity log"));
    for (int i = 0; i < m_splitter->count(); ++i) { // the first one is never shown
        QSplitterHandle *handle = m_splitter->handle(i);
        handle->setAccessibleName(QStringLiteral("Divider"));
        handle->setAccessibleDescription(QStringLiteral("Drag it to change the height of the account list."));
    }

    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    column->addWidget(band);
    column->addWidget(m_splitter, 1);

    // Its height comes off the log: the list keeps its own, the window its outer size.
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setAccessibleName(QStringLiteral("Status bar"));
    if (auto *grip = bar->findChild<QSizeGrip *>())
        grip->setAccessibleName(QStringLiteral("Window size"));
    m_statusLine = new StatusLine(bar);
    m_statusLine->setObjectName(QStringLiteral("statusLine"));
    bar->addWidget(m_statusLine, 1);
    m_statusTimer = new QTimer(this);
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(kStatusPaceMs);
}

void MainWindow::wireEvents()
{
    // Every handler runs inside the guard: a platform error goes to the error box.
    auto onTriggered = [this](QAction *action, auto handler) {
        connect(action, &QAction::triggered, this, guarded(handler));
    };
    onTriggered(m_connectAction, [this] { connectSelected(); });
    onTriggered(m_disconnectAction, [this] { m_session->disconnect(); });
    onTriggered(m_addAction, [this] { addAccount(); });
    onTriggered(m_removeAction, [this] { removeAccount(); });
    onTriggered(m_editAction, [this] { editAccount(); });
    onTriggered(m_aboutAction, [] {}); // About has no action
    onTriggered(m_quitAction, [this] { close(); });
    onTriggered(m_waitingEditsAction, [this] { showWaitingEdits(); });
    onTriggered(m_addMenuItem, [this] { addAccount(); });
    onTriggered(m_editMenuItem, [this] { editAccount(); });
    onTriggered(m_deleteMenuItem, [this] { removeAccount(); });

    connect(m_accountList, &AccountListView::doubleClicked, this, guarded([this] { onListDoubleClicked(); }));
    connect(m_accountList, &AccountListView::returnPressed, this, guarded([this] { onListDoubleClicked(); }));
    connect(m_accountList, &AccountListView::menuKeyPressed, this, guarded([this] { openMenuAtSelectedRow(); }));
    connect(m_accountList, &AccountListView::mousePressed, this,
            guarded([this](Qt::MouseButton button, int x, int y) { onListPressed(button, x, y); }));
    connect(m_accountDialog, &AccountDialog::okPressed, this,
            guarded([this](const Account &account) { storeInSelectedRow(account); }));

    connect(m_session, &ClientSession::logLine, m_log, &ActivityLog::appendLine);
    connect(m_session, &ClientSession::controlsLockedChanged, this, &MainWindow::setControlsLocked);
    // The status bar follows the session at its own pace: never once per read.
    for (auto changed :
         {&ClientSession::receivingChanged, &ClientSession::filesInEditorsChanged, &ClientSession::connectedChanged,
          &ClientSession::stalledChanged, &ClientSession::reconnectingChanged})
        connect(m_session, changed, this, &MainWindow::statusChanged);
    connect(m_statusTimer, &QTimer::timeout, this, [this] {
        if (m_statusPending || m_session->fileBeingReceived())
            showStatus();
    });

    // A list dragged to the rule or below snaps shut.
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] {
        const QList<int> sizes = m_splitter->sizes();
        if (sizes.size() == 2 && sizes[0] > 0 && sizes[0] <= kSplitterRule)
            m_splitter->setSizes({0, sizes[0] + sizes[1]});
    });
}

void MainWindow::statusChanged()
{
    if (m_statusTimer->isActive())
        m_statusPending = true;
    else
        showStatus();
}

void MainWindow::showStatus()
{
    m_statusPending = false;
    QStringList news;
    // What waits in the outbox comes first, connected or not.
    if (const WaitingEdits *outbox = m_session->edits().waitingEdits()) {
        if (const QString waiting = waitingEditsStatus(*outbox); !waiting.isEmpty())
            news << waiting;
    }
    if (const std::optional<int> seconds = m_session->secondsUntilReconnect())
        news << QStringLiteral("Connecting again to %1 in %2 s")
                    .arg(m_session->reconnectHost(), QString::number(*seconds));
    if (m_session->stalled())
        news << stalledStatus(m_disconnectAction->shortcut());
    else if (const std::optional<ReceivingProgress> file = m_session->fileBeingReceived())
        news << receivingStatus(*file);
    else if (m_session->connected())
        news << openFilesStatus(m_session->filesInEditors(), m_session->filesWaitingForEditor());
    m_statusLine->setFullText(news.join(QStringLiteral("; ")));
    m_statusTimer->start();
}

void MainWindow::setControlsLocked(bool locked)
{
    m_accountList->setEnabled(!locked);
    m_connectAction->setEnabled(!locked);
    m_disconnectAction->setEnabled(locked);
}

void MainWindow::loadAccounts()
{
    // All rows go in first and are sorted once; the row of the file's first section
    // is the one selected.
    const std::vector<Account> stored = loadAccountFile(
        m_paths.accountFileToRead.isEmpty() ? m_paths.accountFile : m_paths.accountFileToRead, *m_protection);
    const std::vector<QTreeWidgetItem *> rows = m_accountList->appendAccounts(stored);
    if (!rows.empty())
        m_accountList->selectRow(rows.front());
    logUnreadablePasswords(stored);
}

void MainWindow::logUnreadablePasswords(const std::vector<Account> &accounts)
{
    if (const std::optional<QString> problem = m_protection->keyFileProblem()) {
        const QString keyFile = QDir::toNativeSeparators(m_paths.passwordKeyFile);
        m_log->appendLine(QStringLiteral("The password key file %1 can't be used (%2): passwords saved with it are "
                                         "kept as stored, and it is kept as %3 when a new key takes its place.")
                              .arg(shellQuotedPath(keyFile), *problem, shellQuotedPath(keyFile + ".damaged-...")));
    }
    for (const Account &account : accounts) {
        if (account.passwordUnreadable())
            m_log->appendLine(unreadablePasswordLine(account));
    }
}

void MainWindow::saveAccounts()
{
    saveAccountFile(m_paths.accountFile, m_accountList->allAccounts(), *m_protection);
}

void MainWindow::addAccount()
{
    // The new row goes to its sorted place; the selection stays as it is.
    m_accountList->appendAccount(kNewAccount);
}

void MainWindow::removeAccount()
{
    // The last row is never removed.
    if (m_accountList->selectedCount() != 1 || m_accountList->rowCount() < 2)
        return;
    m_accountList->deleteRow(m_accountList->selectedRow());
    m_accountList->clearSelection();
}

void MainWindow::editAccount()
{
    if (const std::optional<Account> account = m_accountList->selectedAccount())
        m_accountDialog->edit(*account);
}

void MainWindow::storeInSelectedRow(const Account &account)
{
    if (m_accountList->selectedCount() == 1)
        m_accountList->setAccount(m_accountList->selectedRow(), account);
}

void MainWindow::onListDoubleClicked()
{
    if (m_accountList->selectedCount() == 1)
        connectSelected();
}

void MainWindow::connectSelected()
{
    // A password that can't be read is never sent, not even as an empty one: the
    // user is told how to mend it instead, and nothing is connected.
    const std::optional<Account> account = m_accountList->selectedAccount();
    if (account && account->passwordUnreadable()) {
        reportError(unreadablePasswordError(*account));
        return;
    }
    m_session->connectSelected();
}

void MainWindow::onListPressed(Qt::MouseButton button, int x, int y)
{
    if (m_accountList->selectedCount() == 1 && button == Qt::RightButton) {
        m_accountMenu->popup(m_accountList->viewport()->mapToGlobal(QPoint(x, y)));
        return;
    }
    if (m_accountList->selectedCount() == 0 && m_accountList->rowCount() > 0)
        m_accountList->selectRow(m_accountList->row(m_accountList->rowCount() - 1));
}

void MainWindow::openMenuAtSelectedRow()
{
    // As a right press does, only with a row selected; the windowing system may send
    // the Menu key both as a key and as a menu request, and the menu opens once.
    QTreeWidgetItem *row = m_accountList->selectedRow();
    if (m_accountList->selectedCount() != 1 || m_accountMenu->isVisible())
        return;
    m_accountList->scrollToItem(row);
    const QRect place = m_accountList->visualItemRect(row);
    m_accountMenu->popup(m_accountList->viewport()->mapToGlobal(place.bottomLeft()));
}

bool MainWindow::quitWithOpenEditorsConfirmed()
{
    const QList<QByteArray> open = m_session->filesInEditors();
    if (open.isEmpty())
        return true;
    // With an outbox, the files are on record: the editors stay open, and what is
    // saved in them is found at the next start.
    const QString outcome = m_session->edits().waitingEdits()
        ? QStringLiteral("If Quillbox quits now, their editors stay open; what is saved in them is found when "
                         "Quillbox starts again, and goes out on the next connection of its account.")
        : QStringLiteral("If Quillbox quits now, their edits will not be sent.");
    const QString question =
        QStringLiteral("These files are still open in an editor, or waiting for one:\n\n%1\n\n%2 Quit anyway?")
            .arg(shownNames(open).join(QLatin1Char('\n')), outcome);
    return m_questionBox(question);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!quitWithOpenEditorsConfirmed()) {
        event->ignore();
        return;
    }
    // A failed save abandons the close; a later close tries again.
    event->setAccepted(runGuarded([this] { saveAccounts(); }));
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_placed)
        return;
    m_placed = true;
    // The outer size counts the window manager's frame, known only once shown.
    placeByFrameOnceShown(*this, kWindowPlace, kWindowOuterSize);
}

} // namespace qb
