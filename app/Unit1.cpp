/*
 * Builds the client's main window in code, joins its toolbar, popup menu, account list and socket
 * to their handlers, and saves the accounts when it closes. The constructor works in a fixed
 * order: widgets and socket first, then the connections between them, then the stored accounts
 * into the finished list. User actions and socket signals enter through wireEvents() and go on to
 * handler methods, while LogLine() adds text to the pane below the list. Closing ends in
 * closeEvent(), which lets the window go only once the accounts are saved.
 */
#include "app/Unit1.h"

#include "accounts/account_file.h"
#include "accounts/account_list.h"
#include "app/toolbar_pictures.h"
#include "connection/file_receiver.h"
#include "connection/temp_file_names.h"
#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/password_protection.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

TForm1 *Form1 = nullptr;

namespace {

const QString kTitle = QStringLiteral("Quillbox client");

// Window geometry at 96 dots per inch; Qt scales it at other densities.
constexpr QPoint kWindowPlace(229, 145);
constexpr QSize kWindowOuterSize(507, 393);
// The toolbar's 22 plus the margins of 2 above and below it in buildLayout(); change them
// together.
constexpr int kCoolBarHeight = 26;
// Wide enough for seven buttons of 23 and two gaps of 8 (177 in all), so no button moves into an
// overflow menu.
constexpr QSize kToolBarSize(480, 22);
constexpr QSize kButtonSize(23, 22);
constexpr int kSeparatorWidth = 8;
constexpr int kAccountListHeight = 112;
constexpr int kSplitterWidth = 5;
// Neither pane can be dragged below this; a list dragged to it or less snaps shut.
constexpr int kSplitterRule = 30;

QFont windowFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    // A size in points follows the screen's density, and the style hint picks a sans serif face
    // where the named font is not installed.
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

TForm1::TForm1(const Paths &paths, QWidget *parent)
    : QMainWindow(parent), m_paths(paths),
      m_protection(std::make_unique<qb::PasswordProtection>(paths.passwordKeyFile)),
      m_receiver(std::make_unique<qb::FileReceiver>(paths.tempDirectory))
{
    Form1 = this;
    setWindowTitle(kTitle);
    setFont(windowFont());

    buildPopupMenu();
    MySocket = new qb::ClientSocket(this);
    MySocket->setPort(4006);
    // Has to run before wireEvents(), which connects the actions and widgets created here, and
    // before the icon is set: ImageList1 is empty until buildToolbar() fills it, so at(0) would be
    // out of range.
    buildLayout();
    wireEvents();
    setWindowIcon(QIcon(ImageList1.at(0)));

    move(kWindowPlace);
    resize(kWindowOuterSize);

    // Comes last because the rows go into the list that buildLayout() creates. Without an account
    // file there is still one row, made of defaults by loadAccountFile().
    LoadAccounts();
}

// As a child of the window the socket would otherwise live until the base class destructor, after
// the members of TForm1 are gone. A deleted child leaves its parent's list, so Qt does not delete
// it again. Form1 is cleared only while it still points to this window.
TForm1::~TForm1()
{
    // The socket goes with the window: an open connection closes without a notification.
    delete MySocket;
    MySocket = nullptr;
    if (Form1 == this)
        Form1 = nullptr;
}

TForm1::Paths TForm1::defaultPaths()
{
    // The values follow the declaration order of Paths. The account file sits beside the program:
    // /home/me/quillbox gives /home/me/quillbox.ini. The application object must exist already, as
    // it supplies the program's path.
    return Paths{qb::accountFilePath(QCoreApplication::applicationFilePath()),
                 qb::PasswordProtection::defaultKeyFilePath(), qb::temporaryDirectory()};
}

void TForm1::buildPopupMenu()
{
    accounts_popup = new QMenu(this);
    Add1 = accounts_popup->addAction(QStringLiteral("&Add"));
    Edit1 = accounts_popup->addAction(QStringLiteral("&Edit"));
    Delete1 = accounts_popup->addAction(QStringLiteral("&Delete"));
}

void TForm1::buildToolbar()
{
    // The two lists run in parallel: a picture and its greyed twin share one index, which
    // addButton() relies on.
    ImageList1 = qb::drawToolbarPictures();
    for (const QPixmap &picture : ImageList1)
        ImageList2.append(qb::greyedPicture(picture));

    ToolBar = new QToolBar(CoolBar);
    ToolBar->setFixedSize(kToolBarSize);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setContentsMargins(0, 0, 0, 0);
    ToolBar->layout()->setContentsMargins(0, 0, 0, 0);
    ToolBar->layout()->setSpacing(0);
    ToolBar->setStyleSheet(QStringLiteral("QToolBar { border: none; spacing: 0px; padding: 0px; }"));

    // The greyed picture is given explicitly for the disabled state, so Qt does not derive one of
    // its own. Without focus, a clicked button leaves the keyboard where it was.
    auto addButton = [this](const QString &caption, const QString &hint, int picture) {
        QIcon icon;
        icon.addPixmap(ImageList1.at(picture), QIcon::Normal);
        icon.addPixmap(ImageList2.at(picture), QIcon::Disabled);
        QAction *action = ToolBar->addAction(icon, caption);
        action->setToolTip(hint);
        action->setStatusTip(hint);
        QWidget *button = ToolBar->widgetForAction(action);
        button->setFixedSize(kButtonSize);
        button->setFocusPolicy(Qt::NoFocus);
        if (auto *toolButton = qobject_cast<QToolButton *>(button))
            toolButton->setAutoRaise(true);
        return action;
    };
    auto addSeparator = [this] {
        auto *gap = new QWidget(ToolBar);
        gap->setFixedSize(kSeparatorWidth, kButtonSize.height());
        return ToolBar->addWidget(gap);
    };

    tb_connect = addButton(QStringLiteral("Connect"), QStringLiteral("Connect to server"), 0);
    tb_disconnect = addButton(QStringLiteral("Disconnect"), QStringLiteral("Disconnect from server"), 1);
    ToolButton3 = addSeparator();
    tb_add = addButton(QStringLiteral("Add"), QStringLiteral("Add entry"), 2);
    tb_remove = addButton(QStringLiteral("Remove"), QStringLiteral("Remove entry"), 3);
    tb_edit = addButton(QStringLiteral("Edit"), QStringLiteral("Edit entry"), 4);
    ToolButton1 = addSeparator();
    // Pictures are chosen by index, not by place on the bar: About takes 6 and Quit, after it,
    // takes 5.
    ToolButton2 = addButton(QStringLiteral("tb_about"), QStringLiteral("About"), 6);
    tb_quit = addButton(QStringLiteral("Quit"), QStringLiteral("Quit Quillbox"), 5);

    // There is no connection yet when the window is built.
    tb_disconnect->setEnabled(false);
}

void TForm1::buildLayout()
{
    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    setCentralWidget(Panel1);

    CoolBar = new QFrame(Panel1);
    CoolBar->setFixedHeight(kCoolBarHeight);
    CoolBar->setFrameStyle(QFrame::NoFrame);
    buildToolbar();
    auto *band = new QHBoxLayout(CoolBar);
    band->setContentsMargins(2, 2, 2, 2);
    band->addWidget(ToolBar, 0, Qt::AlignLeft | Qt::AlignVCenter);
    band->addStretch(1);

    accounts = new qb::AccountList(Panel1);

    input_output = new QPlainTextEdit(Panel1);
    input_output->setReadOnly(true);
    input_output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    input_output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    input_output->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    input_output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    input_output->setMaximumBlockCount(0); // no limit
    input_output->setFocusPolicy(Qt::ClickFocus); // the Tab key passes it by
    // Must follow setReadOnly(), which sets these flags itself and would take keyboard selection
    // away again.
    input_output->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    input_output->setMinimumHeight(kSplitterRule);
    QPalette logColours = input_output->palette();
    logColours.setColor(QPalette::Base, Qt::white);
    input_output->setPalette(logColours);

    Splitter1 = new QSplitter(Qt::Vertical, Panel1);
    Splitter1->setHandleWidth(kSplitterWidth);
    Splitter1->setOpaqueResize(false); // a rubber band while dragging
    Splitter1->addWidget(accounts);
    Splitter1->addWidget(input_output);
    // When the window changes height the list keeps its own and the log takes up the difference.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    // The list may be dragged as low as it likes (the snap below shuts it); only an
    // explicit snap collapses it to nothing. The log never goes below the rule.
    accounts->setMinimumHeight(1);
    Splitter1->setCollapsible(0, true);
    Splitter1->setCollapsible(1, false);
    Splitter1->setSizes({kAccountListHeight, 1000});

    auto *column = new QVBoxLayout(Panel1);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    column->addWidget(CoolBar);
    column->addWidget(Splitter1, 1);
}

void TForm1::wireEvents()
{
    connect(tb_connect, &QAction::triggered, this, qb::guarded([this] { tb_connectClick(); }));
    connect(tb_disconnect, &QAction::triggered, this, qb::guarded([this] { tb_disconnectClick(); }));
    connect(tb_add, &QAction::triggered, this, qb::guarded([this] { tb_addClick(); }));
    connect(tb_remove, &QAction::triggered, this, qb::guarded([this] { tb_removeClick(); }));
    connect(tb_edit, &QAction::triggered, this, qb::guarded([this] { tb_editClick(); }));
    connect(ToolButton2, &QAction::triggered, this, qb::guarded([this] { ToolButton2Click(); }));
    connect(tb_quit, &QAction::triggered, this, qb::guarded([this] { tb_quitClick(); }));
    connect(Add1, &QAction::triggered, this, qb::guarded([this] { Add1Click(); }));
    connect(Edit1, &QAction::triggered, this, qb::guarded([this] { Edit1Click(); }));
    connect(Delete1, &QAction::triggered, this, qb::guarded([this] { Delete1Click(); }));

    connect(accounts, &qb::AccountList::doubleClicked, this, qb::guarded([this] { accountsDblClick(); }));
    connect(accounts, &qb::AccountList::mousePressed, this,
            qb::guarded([this](Qt::MouseButton button, int x, int y) { accountsMouseDown(button, x, y); }));

    connect(MySocket, &qb::ClientSocket::connected, this, qb::guarded([this] { MySocketConnect(); }));
    connect(MySocket, &qb::ClientSocket::disconnected, this, qb::guarded([this] { MySocketDisconnect(); }));
    connect(MySocket, &qb::ClientSocket::dataArrived, this, qb::guarded([this] { MySocketRead(); }));
    // Not guarded: the handler must see and may change the caller's error code.
    connect(MySocket, &qb::ClientSocket::errorOccurred, this,
            [this](qb::SocketErrorEvent event, int &code) { MySocketError(event, code); });

    // A list dragged to the rule or below snaps shut.
    connect(Splitter1, &QSplitter::splitterMoved, this, [this] {
        // With sizes of 25 and 275 the list goes to 0 and the log gets all 300; at 31 the list
        // stays open. A list already at 0 is left alone.
        const QList<int> sizes = Splitter1->sizes();
        if (sizes.size() == 2 && sizes[0] > 0 && sizes[0] <= kSplitterRule)
            Splitter1->setSizes({0, sizes[0] + sizes[1]});
    });
}

void TForm1::LogLine(const QString &text)
{
    // Insert at the end without touching the earlier text or the user's selection;
    // the log always ends with an empty line below the newest entry.
    QTextCursor end(input_output->document());
    end.movePosition(QTextCursor::End);
    // Inserted as plain text, so markup in it is shown literally. Read-only mode stops the user's
    // typing, not this cursor.
    end.insertText(text + QLatin1Char('\n'));
    QScrollBar *bar = input_output->verticalScrollBar();
    // The view jumps to the newest entry even if the user had scrolled up.
    bar->setValue(bar->maximum());
}

void TForm1::FormClose()
{
    SaveAccounts();
}

void TForm1::tb_quitClick()
{
    // Goes through closeEvent(), so quitting saves the accounts too, and a failed save keeps the
    // window open.
    close();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A failed save abandons the close; a later close tries again.
    try {
        // Throws when the file can't be written or the protection key can't be had, which skips
        // accept(). The exception is caught here because it must not pass through Qt's event code.
        FormClose();
        event->accept();
    } catch (const std::exception &error) {
        event->ignore();
        qb::reportError(QString::fromUtf8(error.what()));
    }
}

void TForm1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Only the first showing places the window; after being hidden it comes back where the user
    // left it.
    if (m_placed)
        return;
    m_placed = true;
    // The outer size counts the window manager's frame, known only once shown.
    QTimer::singleShot(0, this, [this] {
        // The constructor's resize() set the inner size, so the frame is taken off now: a frame
        // adding 10 by 30 leaves 497 by 363 inside. The size stays as it is when the frame adds
        // nothing in one direction, or is not smaller than the window itself.
        const QSize frame = frameGeometry().size() - geometry().size();
        if (!frame.isEmpty() && frame.width() < kWindowOuterSize.width() && frame.height() < kWindowOuterSize.height())
            resize(kWindowOuterSize - frame);
        move(kWindowPlace);
    });
}

void TForm1::accountsMouseDown(Qt::MouseButton button, int x, int y)
{
    // The position arrives in the viewport's coordinates, while a popup needs screen coordinates.
    // The menu opens only with exactly one row selected, the same condition that EditAccount() and
    // RemoveAccount() check.
    if (accounts->selectedCount() == 1 && button == Qt::RightButton) {
        accounts_popup->popup(accounts->viewport()->mapToGlobal(QPoint(x, y)));
        return;
    }
    // With nothing selected, as after RemoveAccount(), a press of any button selects the last row:
    // of three rows, row(2). The row count is checked because an account file with a count below 1
    // gives an empty list, where the index would be -1.
    if (accounts->selectedCount() == 0 && accounts->rowCount() > 0)
        accounts->row(accounts->rowCount() - 1)->setSelected(true);
}
