#include "session/client_session.h"

#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"
#include "protocol/wire_protocol.h"
#include "protocol/push_back_text.h"
#include "session/editor_run.h"

#include <QFile>

#include <cstring>

namespace qb {

namespace {
constexpr int kDefaultPort = 4006;
} // namespace

ClientSession::ClientSession(QByteArray tempDirectory, SelectedAccount selectedAccount, QObject *parent)
    : QObject(parent), m_selectedAccount(std::move(selectedAccount)), m_socket(new ClientSocket(this)),
      m_receiver(std::move(tempDirectory))
{
    m_socket->setPort(kDefaultPort);
    connect(m_socket, &ClientSocket::connected, this, guarded([this] { onConnected(); }));
    connect(m_socket, &ClientSocket::disconnected, this, guarded([this] { onDisconnected(); }));
    connect(m_socket, &ClientSocket::dataArrived, this, guarded([this] { onDataArrived(); }));
    // The error code is left as it came, so the socket goes on to raise the error.
}

ClientSession::~ClientSession()
{
    // The socket goes first: an open connection closes without a notification.
    delete m_socket;
    m_socket = nullptr;
}

bool ClientSession::connected() const
{
    return m_socket->active();
}

void ClientSession::setControlsLocked(bool locked)
{
    m_locked = locked;
    emit controlsLockedChanged(locked);
}

void ClientSession::connectSelected()
{
    const std::optional<Account> account = m_selectedAccount();
    if (!account)
        return;
    setControlsLocked(true);
    if (m_socket->active())
        return;

    emit logLine(QStringLiteral("Trying to connect to ") + account->hostname);
    m_socket->setHost(account->hostname);
    // A port that is not a number raises here and leaves the controls locked.
    m_socket->setPort(strToIntOrThrow(account->port));
    m_socket->open();
}

void ClientSession::disconnect()
{
    if (m_socket->active()) {
        emit logLine(QStringLiteral("Trying to disconnect..."));
        // Closing delivers the disconnect notification, which calls us again.
        m_socket->close();
    }
    setControlsLocked(false);
}

void ClientSession::onConnected()
{
    // With the selected account removed meanwhile, the log-in goes out with empty fields.
    const std::optional<Account> account = m_selectedAccount();
    const QByteArray user = account ? account->user.toUtf8() : QByteArray();
    const QByteArray password = account ? account->password.toUtf8() : QByteArray();
    emit logLine(QStringLiteral("Connected."));
    emit logLine(QStringLiteral("Sending username/password..."));
    m_socket->sendText(wire::loginLine(user, password));
    m_socket->sendText(wire::pushRequest());
}

void ClientSession::onDisconnected()
{
    // A header the last read left unfinished gets no more bytes from this connection.
    carryOut(m_receiver.endOfStream());
    emit logLine(QStringLiteral("Connection closed."));
    disconnect();
}

void ClientSession::onDataArrived()
{
    carryOut(m_receiver.feed(m_socket->receiveText()));
}

void ClientSession::carryOut(const ReceiverStep &step)
{
    for (const ReceiverEvent &event : step) {
        switch (event.kind) {
        case ReceiverEvent::Kind::Log:
            emit logLine(event.text);
            break;
        case ReceiverEvent::Kind::Disconnect:
            disconnect();
            break;
        case ReceiverEvent::Kind::HandOver:
            startEditorRun(event.tempPath, event.remoteName);
            break;
        }
    }
}

namespace {

namespace push_back_log {

// Every file that stays on disk gets one line that ends in its path, so the path can
// be taken from the end of the line whatever characters it holds.
QString notSent(const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file was not sent (") + reason + QStringLiteral("); it is kept in ") + path;
}

QString sentUnchangedAndKept(const QString &path)
{
    return QStringLiteral("The file was sent back unchanged (the editor returned at once and may still have it "
                          "open; an editor that runs in the background needs its wait option); it is kept in ")
           + path;
}

QString editorNotStarted(const QString &editor, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"") + editor + QStringLiteral("\": ") + reason;
}

} // namespace push_back_log

QString systemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

void ClientSession::startEditorRun(const QByteArray &tempPath, const QByteArray &remoteFileName)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    EditorRun::start(this, account ? account->editor : QString(), tempPath, remoteFileName);
}

bool ClientSession::pushFileBack(const QByteArray &tempPath, const QByteArray &remoteFileName,
                                 const EditorOutcome &outcome)
{
    const QString shownPath = QFile::decodeName(tempPath);
    if (outcome.kind == EditorOutcome::Kind::CouldNotStart)
        emit logLine(push_back_log::editorNotStarted(outcome.editor, outcome.reason));

    PushBackText text;
    const PushBackRead read = readPushBackText(tempPath, text);
    switch (read.status) {
    case PushBackStatus::Missing:
        return true; // nothing there, so nothing to lose
    case PushBackStatus::NotAFile:
        emit logLine(push_back_log::notSent(QStringLiteral("not a regular file"), shownPath));
        return false;
    case PushBackStatus::CannotRead:
        emit logLine(push_back_log::notSent(QStringLiteral("can't be read: ") + systemErrorText(read.error), shownPath));
        return false;
    case PushBackStatus::TooLong:
        emit logLine(push_back_log::notSent(
            QStringLiteral("longer than %1 bytes").arg(wire::kMaxReturnBodyBytes), shownPath));
        return false;
    case PushBackStatus::Ready:
        break;
    }
    emit logLine(QStringLiteral("Pushing file back."));
    if (!m_socket->active()) {
        emit logLine(push_back_log::notSent(QStringLiteral("not connected"), shownPath));
        return false;
    }
    try {
        // Header and body go out in one write: as two small writes, the body would
        // wait for the server's delayed acknowledgement of the header (Nagle), some
        // 40 ms per file. The bytes on the wire are the same.
        m_socket->sendText(wire::fileReturnHeader(remoteFileName, text.lineCount) + text.body);
    } catch (const SocketError &) {
        // The socket has closed the connection and logged it; the edit stays here.
        emit logLine(push_back_log::notSent(QStringLiteral("the connection failed while sending it"), shownPath));
        return false;
    }
    if (outcome.kind == EditorOutcome::Kind::ReturnedAtOnce) {
        // The editor may have handed the file to a program that still has it open:
        // deleting it would leave that program an empty new file to save into.
        emit logLine(push_back_log::sentUnchangedAndKept(shownPath));
        return false;
    }
    return true;
}

} // namespace qb
