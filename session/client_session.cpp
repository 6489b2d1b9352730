#include "session/client_session.h"

#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/str_to_int.h"
#include "protocol/wire_protocol.h"
#include "protocol/push_back_text.h"
#include "session/editor_run.h"

#include <QFileInfo>

namespace qb {

namespace {
constexpr int kDefaultPort = 4006;
} // namespace

ClientSession::ClientSession(QString tempDirectory, SelectedAccount selectedAccount, QObject *parent)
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
    emit logLine(QStringLiteral("Connection closed."));
    disconnect();
}

void ClientSession::onDataArrived()
{
    const QByteArray block = m_socket->receiveText();
    for (const ReceiverEvent &event : m_receiver.feed(block)) {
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

void ClientSession::startEditorRun(const QString &tempFileName, const QByteArray &remoteFileName)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    EditorRun::start(this, account ? account->editor : QString(), tempFileName, remoteFileName);
}

bool ClientSession::pushFileBack(const QString &tempFileName, const QByteArray &remoteFileName)
{
    PushBackText text;
    switch (readPushBackText(tempFileName, text)) {
    case PushBackStatus::CannotOpen:
        // A file that is gone leaves nothing to lose; one that is there but can't be
        // read may hold the edit, so it stays.
        if (!QFileInfo::exists(tempFileName))
            return true;
        emit logLine(QStringLiteral("The edited file could not be read and was not sent; it is kept in ")
                     + tempFileName);
        return false;
    case PushBackStatus::TooLong:
        emit logLine(QStringLiteral("The edited file is longer than 65535 bytes and was not sent; it is kept in ")
                     + tempFileName);
        return false;
    case PushBackStatus::Ready:
        break;
    }
    emit logLine(QStringLiteral("Pushing file back."));
    if (!m_socket->active()) {
        // Nothing can carry the edit now: keep it where the user can find it.
        emit logLine(QStringLiteral("Not connected: the edited file was not sent; it is kept in ") + tempFileName);
        return false;
    }
    // Header and body go out in one write: as two small writes, the body would wait
    // for the server's delayed acknowledgement of the header (Nagle), some 40 ms per
    // file. The bytes on the wire are the same.
    m_socket->sendText(wire::fileReturnHeader(remoteFileName, text.lineCount) + text.body);
    return true;
}

} // namespace qb
