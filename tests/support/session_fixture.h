#pragma once
// A client session driven directly (no window), for the tests of connecting,
// logging in and disconnecting against servers on the loopback interface.
#include "accounts/account.h"
#include "platform/error_guard.h"
#include "session/client_session.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// One session with what the window would give it: a temporary folder (`tempFolder`
// in the fixture's own), the selected account (set by the test, read by the session
// whenever it asks), and an error box, here a recorder. Its log lines and every change
// of its controls are collected from its signals.
class SessionFixture {
public:
    explicit SessionFixture(const QString &tempFolder = QStringLiteral("temp"))
        : m_tempFolder(tempFolder)
    {
        QDir(dir.path()).mkpath(m_tempFolder);
        m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
        session = std::make_unique<qb::ClientSession>(QFile::encodeName(tempDirectory()), [this] { return selected; });
        // Connected without a context of the session's, so that a line logged while the
        // session is being destroyed is still seen.
        QObject::connect(session.get(), &qb::ClientSession::logLine, [this](const QString &line) { log << line; });
        QObject::connect(session.get(), &qb::ClientSession::controlsLockedChanged,
                         [this](bool locked) { controlChanges << locked; });
    }
    ~SessionFixture()
    {
        session.reset();
        qb::setErrorSink(m_previousSink);
    }
    SessionFixture(const SessionFixture &) = delete;
    SessionFixture &operator=(const SessionFixture &) = delete;

    QString tempDirectory() const { return dir.filePath(m_tempFolder); }

    // As the window's handlers call them: inside the guard, errors to the recorder.
    void connectSelected()
    {
        qb::runGuarded([this] { session->connectSelected(); });
    }
    void disconnect()
    {
        qb::runGuarded([this] { session->disconnect(); });
    }

    // "idle" or "locked" as the last signal announced it (idle before any): what the
    // window's controls show.
    QString controls() const
    {
        const bool locked = !controlChanges.isEmpty() && controlChanges.last();
        return locked ? QStringLiteral("locked") : QStringLiteral("idle");
    }

    QTemporaryDir dir;
    QStringList errors;
    QStringList log;
    QList<bool> controlChanges;
    std::optional<qb::Account> selected;
    std::unique_ptr<qb::ClientSession> session;

private:
    QString m_tempFolder;
    qb::ErrorSink m_previousSink;
};
