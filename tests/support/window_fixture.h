#pragma once
// The main window in a sandbox: its account file, password key and temporary folder
// all live in one temporary directory, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point
// there too, and the error box is replaced by a recorder. The destructor puts back what it changed.
// Controls are found by their object names, as a user finds them by what they show.
#include "gui/main_window.h"
#include "platform/error_guard.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class QAction;
class QLineEdit;
class QPushButton;
class QWidget;

namespace qb {
class AccountDialog;
class AccountListView;
class ActivityLog;
} // namespace qb

class WindowFixture {
public:
    WindowFixture();
    ~WindowFixture();
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    qb::MainWindow::Paths paths() const;

    // Writes the account file before the window starts.
    void writeAccountFile(const QByteArray &contents) const;
    QByteArray accountFileContents() const;

    // Builds the window (loading the account file); open() also shows it.
    qb::MainWindow &create();
    qb::MainWindow &open();
    // Destroys the window without closing it (nothing is saved).
    void destroy();

    // Controls by object name.
    QAction *action(const char *name) const;
    QWidget *toolButton(const char *actionName) const;
    // Clicks a toolbar button as the user does.
    void click(const char *actionName) const;
    qb::AccountListView &list() const;
    qb::ActivityLog &log() const;
    qb::AccountDialog &dialog() const;
    QLineEdit *dialogField(const char *name) const;
    QPushButton *dialogButton(const char *name) const;

    // The log's entries, one per line, without the empty line at the end.
    QStringList logLines() const;
    // The host names of the rows, top to bottom.
    QStringList captions() const;
    // "idle" (list and Connect enabled, Disconnect disabled), "locked" (the reverse),
    // or each flag.
    QString controls() const;

    QTemporaryDir dir;
    QStringList errors;
    // The questions the window asked, and the answer it gets (No unless a test says).
    QStringList questions;
    bool answerYes = false;
    std::unique_ptr<qb::MainWindow> window;

private:
    qb::ErrorSink m_previousSink;
    struct SavedVariable {
        const char *name;
        bool wasSet;
        QByteArray value;
    };
    std::vector<SavedVariable> m_previousEnvironment;
};
