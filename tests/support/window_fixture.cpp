/*
 * Builds the main window inside a temporary directory and finds its controls for the tests. The
 * constructor redirects two environment variables and the error sink before a window exists;
 * create() then builds the window on the files that paths() names in that directory, and open()
 * also shows it. The control lookups go through the current window, so they need create() or
 * open() first, and the pointers they hand out die with destroy(). Errors and questions are
 * gathered in lists that outlive the window, so a test can still check them after a close.
 */
#include "support/window_fixture.h"

#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "gui/activity_log.h"
#include "support/file_helpers.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

WindowFixture::WindowFixture()
{
    // Nothing of the user's may be touched: the key folder lives in the sandbox too.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        m_previousEnvironment.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    // Set only now that the loop has saved the old value for the destructor.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    // Qt keeps its runtime files there; 0700 or it complains.
    QDir(dir.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath(QStringLiteral("runtime"))));
    QDir(dir.path()).mkpath(QStringLiteral("temp"));
    // The sink captures this fixture, so it must be taken out again before the fixture's members
    // go.
    m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
}

WindowFixture::~WindowFixture()
{
    // The window goes first, so that anything it reports while being torn down still finds the
    // sink and the sandbox's environment in place.
    destroy();
    qb::setErrorSink(m_previousSink);
    for (const SavedVariable &variable : m_previousEnvironment) {
        // qgetenv() gives an empty array both for an empty variable and for one that was not set;
        // wasSet keeps the two apart.
        if (variable.wasSet)
            qputenv(variable.name, variable.value);
        else
            qunsetenv(variable.name);
    }
}

qb::MainWindow::Paths WindowFixture::paths() const
{
    // Filled by position: the order must follow the members of Paths.
    return qb::MainWindow::Paths{dir.filePath(QStringLiteral("quillbox.ini")),
                                 dir.filePath(QStringLiteral("config/quillbox/key")),
                                 QFile::encodeName(dir.filePath(QStringLiteral("temp"))),
                                 QFile::encodeName(dir.filePath(QStringLiteral("state/quillbox/sent"))),
                                 QString(),
                                 dir.filePath(QStringLiteral("config/quillbox/known_servers")),
                                 QFile::encodeName(dir.filePath(QStringLiteral("state/quillbox/outbox")))};
}

void WindowFixture::writeAccountFile(const QByteArray &contents) const
{
    writeFile(paths().accountFile, contents);
}

QByteArray WindowFixture::accountFileContents() const
{
    // A file that is absent or can't be opened reads the same as an empty one.
    QFile file(paths().accountFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qb::MainWindow &WindowFixture::create()
{
    // Called a second time, this builds the new window before the old one is deleted; call
    // destroy() first when the old one must be gone.
    window = std::make_unique<qb::MainWindow>(paths());
    // answerYes is read when the question comes, so a test may still change it after create().
    window->setQuestionBox([this](const QString &question) {
        questions << question;
        return answerYes;
    });
    return *window;
}

qb::MainWindow &WindowFixture::open()
{
    create();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("the main window was not exposed");
    return *window;
}

void WindowFixture::destroy()
{
    window.reset();
}

QAction *WindowFixture::action(const char *name) const
{
    // A misspelt name ends the whole run here, so callers use the result unchecked; dialogField()
    // and dialogButton() give null instead.
    auto *found = window->findChild<QAction *>(QLatin1String(name));
    if (!found)
        qFatal("no action named %s", name);
    return found;
}

QWidget *WindowFixture::toolButton(const char *actionName) const
{
    return window->findChild<QToolBar *>(QStringLiteral("toolBar"))->widgetForAction(action(actionName));
}

void WindowFixture::click(const char *actionName) const
{
    QTest::mouseClick(toolButton(actionName), Qt::LeftButton);
}

qb::AccountListView &WindowFixture::list() const
{
    return *window->findChild<qb::AccountListView *>(QStringLiteral("accountList"));
}

qb::ActivityLog &WindowFixture::log() const
{
    return *window->findChild<qb::ActivityLog *>(QStringLiteral("log"));
}

qb::AccountDialog &WindowFixture::dialog() const
{
    return *window->findChild<qb::AccountDialog *>(QStringLiteral("accountDialog"));
}

QLineEdit *WindowFixture::dialogField(const char *name) const
{
    return dialog().findChild<QLineEdit *>(QLatin1String(name));
}

QPushButton *WindowFixture::dialogButton(const char *name) const
{
    return dialog().findChild<QPushButton *>(QLatin1String(name));
}

QStringList WindowFixture::logLines() const
{
    return log().lines();
}

QStringList WindowFixture::captions() const
{
    QStringList result;
    for (int i = 0; i < list().rowCount(); ++i)
        result << qb::AccountListView::caption(list().row(i));
    return result;
}

QString WindowFixture::controls() const
{
    const bool listEnabled = list().isEnabled();
    const bool connect = action("connectAction")->isEnabled();
    const bool disconnect = action("disconnectAction")->isEnabled();
    // Only the two consistent states get a word; with all three enabled the result is "list 1,
    // connect 1, disconnect 1".
    if (listEnabled && connect && !disconnect)
        return QStringLiteral("idle");
    if (!listEnabled && !connect && disconnect)
        return QStringLiteral("locked");
    return QStringLiteral("list %1, connect %2, disconnect %3").arg(listEnabled).arg(connect).arg(disconnect);
}
