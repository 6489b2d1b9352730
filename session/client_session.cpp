#include "session/client_session.h"

#include "base/error_text.h"

#include "platform/client_socket.h"
#include "platform/eight_bit_text.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"
#include "protocol/wire_protocol.h"
#include "protocol/shown_name.h"
#include "session/connection_text.h"
#include "session/editor_run.h"
#include "session/edit_log_text.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace qb {

namespace {

constexpr int kDefaultPort = 4006;

// Watches the first bytes of a connection for `answer`, a line of quillbox-serve's
// that ends it, however the network cuts it: true once all of it came. The watch
// ends as soon as what came can no longer be it.
bool cameWhole(std::optional<QByteArray> &watch, QByteArrayView answer, const QByteArray &bytes)
{
    if (!watch)
        return false;
    watch->append(bytes.left(answer.size() - watch->size()));
    if (*watch == answer) {
        watch.reset();
        return true;
    }
    if (!answer.startsWith(*watch))
        watch.reset();
    return false;
}

// The size of the return body of a received file sent back as it came: the file
// holds no CR and ends its lines with LF, as the body does.
qint64 returnBodyBytes(qint64 storedBytes, char lastByte)
{
    if (storedBytes == 0)
        return 1; // an empty file goes back as one empty line
    return storedBytes + (lastByte == '\n' ? 0 : 1);
}

} // namespace

ClientSession::ClientSession(QByteArray tempDirectory, SelectedAccount selectedAccount, QObject *parent)
    : QObject(parent),
      m_selectedAccount(std::move(selectedAccount)),
      m_socket(new ClientSocket(this)),
      m_store(std::move(tempDirectory)),
      m_edits([this](const QByteArray &fileReturn) { m_socket->sendText(fileReturn); },
              [this] {
                  return EditQueue::Connection{m_socket->active(),
                                               m_socket->usable(),
                                               m_connectionAccount,
                                               m_connectionNumber,
                                               m_socket->allSentAcknowledged(),
                                               m_answersReturns};
              })
{
    connect(&m_edits, &EditQueue::logLine, this, &ClientSession::logLine);
    connect(&m_edits, &EditQueue::filesInEditorsChanged, this, &ClientSession::filesInEditorsChanged);
    m_socket->setPort(kDefaultPort);
    // Inside TLS, what quillbox-serve speaks beyond the four messages; a server that
    // selects nothing gets the four messages alone.
    m_socket->setTlsProtocols({QByteArray(wire::kQuillbox2Protocol)});
    connect(m_socket, &ClientSocket::connected, this, guarded([this] { onConnected(); }));
    connect(m_socket, &ClientSocket::disconnected, this, guarded([this] { onDisconnected(); }));
    connect(m_socket, &ClientSocket::connectionLost, this, guarded([this] { onConnectionLost(); }));
    connect(m_socket, &ClientSocket::dataArrived, this, guarded([this] { onDataArrived(); }));
    connect(m_socket, &ClientSocket::serverPresented, this,
            guarded([this](const TlsServerInfo &server) { onServerPresented(server); }));
    // The error code is left as it came, so the socket goes on to raise the error.
    connect(m_socket, &ClientSocket::errorOccurred, this,
            [this](SocketErrorEvent event, int &code) { onSocketError(event, code); });

    m_quietTimer.setSingleShot(true);
    m_quietTimer.setInterval(kHeaderQuietTimeMs);
    connect(&m_quietTimer, &QTimer::timeout, this, guarded([this] { carryOut(m_receiver.quietTimeElapsed()); }));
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

void ClientSession::logAfterTheBox(const QString &line)
{
    // From the event loop: the error box that follows runs it, so the line comes
    // after whatever the failure logs itself, and stays there after OK.
    QMetaObject::invokeMethod(
        this, [this, line] { emit logLine(line); }, Qt::QueuedConnection);
}

void ClientSession::setControlsLocked(bool locked)
{
    m_locked = locked;
    emit controlsLockedChanged(locked);
    checkStallLater();
}

bool ClientSession::stalledNow() const
{
    return m_locked && !m_socket->attemptPending() && !m_socket->usable();
}

void ClientSession::checkStallLater()
{
    // From the event loop, once the handler that changed something is over: between
    // locking the controls and opening the socket, say, nothing is stalled.
    if (m_stallCheckQueued)
        return;
    m_stallCheckQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_stallCheckQueued = false;
            if (stalledNow() != m_stalled) {
                m_stalled = !m_stalled;
                emit stalledChanged();
            }
        },
        Qt::QueuedConnection);
}

void ClientSession::onSocketError(SocketErrorEvent event, int code)
{
    checkStallLater();
    // The server is the one the attempt was opened for, or that of the open connection.
    QString host = m_socket->host();
    quint16 port = m_connectingPort;
    if (m_connectionAccount
        && (event == SocketErrorEvent::Disconnect || event == SocketErrorEvent::Send
            || event == SocketErrorEvent::Receive)) {
        host = m_connectionAccount->host;
        port = m_connectionAccount->port;
    }
    const QString line = connection_text::errorLine(event, code, host, port, m_socket->tlsFailure());
    if (!line.isEmpty())
        logAfterTheBox(line);
}

void ClientSession::connectSelected()
{
    const std::optional<Account> account = m_selectedAccount();
    if (!account)
        return;
    setControlsLocked(true);
    if (m_socket->active())
        return;

    const QString host = shownText(account->hostname);
    emit logLine(QStringLiteral("Trying to connect to ") + host);
    m_socket->setHost(host);
    // A port that is not a number raises here and leaves the controls locked; so does
    // one outside 0 to 65535, whose low 16 bits would take the log-in to a port that
    // nobody named.
    const QString portText = shownText(account->port);
    const int port = strToIntOrThrow(portText);
    if (port < 0 || port > 65535)
        throw ConvertError(QStringLiteral("'%1' is not a valid port number (0 to 65535).").arg(portText));
    m_socket->setPort(port);
    // The log-in goes out for this account, whatever is selected when it comes up.
    m_connectingAccount = *account;
    m_connectingPort = quint16(port);
    m_encryptionLine.clear();
    m_connectingFingerprint.clear();
    m_socket->setTls(account->secureConnection);
    m_socket->open();
}

void ClientSession::disconnect()
{
    if (m_socket->active()) {
        emit logLine(QStringLiteral("Trying to disconnect..."));
        const std::optional<ServerAccount> account = m_connectionAccount;
        // Closing delivers the disconnect notification, which calls us again.
        m_socket->close();
        // With an outbox, what is still being edited is not lost with the connection.
        if (account && m_edits.waitingEdits()) {
            QStringList names;
            for (const QByteArray &name : m_edits.filesInEditorsFrom(*account))
                names << shownFileName(name);
            if (!names.isEmpty())
                emit logLine(edit_log::stillOpenAtDisconnect(names, edit_log::accountName(*account)));
        }
    } else if (m_socket->cancelAttempt()) {
        // Nothing may come up later and log in behind the user's back.
        m_connectingAccount.reset();
    }
    setControlsLocked(false);
}

// The TLS handshake is done; nothing has been sent. The log-in goes out (from
// onConnected()) only for a server that is trusted.
void ClientSession::onServerPresented(const TlsServerInfo &server)
{
    checkStallLater(); // a refusal leaves the controls locked with nothing pending
    if (!m_connectingAccount) {
        m_socket->cancelAttempt();
        return;
    }
    const QString host = shownText(m_connectingAccount->hostname);
    const quint16 port = m_connectingPort;
    const KnownServers known = m_knownServers.value_or(KnownServers(QString()));
    const ServerTrust trust = known.trustFor(host, port, server.fingerprint, server.trustedByCa);
    switch (trust) {
    case ServerTrust::TrustedByCa:
    case ServerTrust::Remembered:
        break;
    case ServerTrust::Changed: {
        m_socket->cancelAttempt();
        m_connectingAccount.reset();
        const QByteArray remembered = known.fingerprintOf(host, port).value_or(QByteArray());
        logAfterTheBox(
            tls_text::changed(host, port, remembered, server.fingerprint, known.path(), tls_text::Shown::InTheLog));
        throw SocketError(tls_text::changed(host, port, remembered, server.fingerprint, known.path()));
    }
    case ServerTrust::Unreadable:
        m_socket->cancelAttempt();
        m_connectingAccount.reset();
        logAfterTheBox(tls_text::unreadable(host, port, known.path()) + QLatin1Char('.'));
        throw SocketError(tls_text::unreadable(host, port, known.path()));
    case ServerTrust::Unknown: {
        const bool trusted = m_askUser && m_askUser(tls_text::question(host, port, server.fingerprint));
        // The box had an event loop of its own: the user may have disconnected meanwhile.
        if (!m_connectingAccount || !m_socket->attemptPending())
            return;
        if (!trusted) {
            m_socket->cancelAttempt();
            m_connectingAccount.reset();
            emit logLine(QStringLiteral("The server's certificate was not trusted; nothing was sent."));
            setControlsLocked(false);
            return;
        }
        if (const std::optional<QString> failure = known.remember(host, port, server.fingerprint))
            emit logLine(QStringLiteral("The fingerprint of %1 port %2 could not be remembered in %3: %4")
                             .arg(host)
                             .arg(port)
                             .arg(known.path(), *failure));
        break;
    }
    }
    m_encryptionLine = tls_text::encrypted(server, trust);
    m_connectingFingerprint = server.fingerprint;
    m_socket->trustServer();
}

void ClientSession::onConnected()
{
    const Account account = m_connectingAccount.value_or(Account{});
    const bool tls = m_socket->tls();
    m_connectionAccount = ServerAccount{shownText(account.hostname), m_connectingPort, account.user, tls,
                                        tls ? m_connectingFingerprint : QByteArray()};
    ++m_connectionNumber;
    endReceiving(); // nothing of an earlier connection goes on here
    m_answersReturns = m_socket->negotiatedProtocol() == wire::kQuillbox2Protocol;
    if (m_answersReturns)
        m_receiver.setFraming(FileReceiver::Framing::Lines);
    emit logLine(QStringLiteral("Connected."));
    if (!m_encryptionLine.isEmpty())
        emit logLine(m_encryptionLine);
    emit logLine(QStringLiteral("Sending username/password..."));
    emit connectedChanged();
    if (!m_socket->tls())
        m_tlsOnlyWatch.emplace();
    else
        m_tlsOnlyWatch.reset();
    m_refusalWatch.emplace();
    m_socket->sendText(wire::loginLine(account.user, account.password));
    m_socket->sendText(wire::pushRequest());
    // The files of this account still open in an editor are not to be pushed again.
    if (m_answersReturns) {
        QByteArray holding;
        for (const QByteArray &name : m_edits.filesHeldFor(*m_connectionAccount))
            holding += wire::holdingLine(name);
        m_socket->sendText(holding);
    }
    // Then what waits in the outbox for this account.
    if (m_socket->usable())
        m_edits.connectionUp();
}

void ClientSession::onDisconnected()
{
    // A header the last read left unfinished gets no more bytes from this connection,
    // nor does a file still incomplete.
    endReceiving();
    m_connectionAccount.reset();
    m_tlsOnlyWatch.reset();
    m_refusalWatch.reset();
    emit logLine(QStringLiteral("Connection closed."));
    m_edits.connectionEnded(m_socket->endedWithAllAcknowledged());
    m_answersReturns = false;
    emit connectedChanged();
    disconnect();
}

void ClientSession::onConnectionLost()
{
    checkStallLater();
    // The socket stays active until the user disconnects, but nothing more arrives,
    // and nothing sent on it will be acknowledged any more.
    endReceiving();
    m_edits.connectionEnded(false);
}

void ClientSession::onDataArrived()
{
    const QByteArray bytes = m_socket->receiveText();
    // quillbox-serve --tls turning away this plain connection with its first line:
    // said as it is, not left as a bare "Connection closed.", however the network cuts
    // the line. Its bytes are watched for only while all that came is its beginning.
    if (cameWhole(m_tlsOnlyWatch, wire::kTlsOnlyAnswer, bytes)) {
        const ServerAccount server = m_connectionAccount.value_or(ServerAccount{});
        m_refusalWatch.reset();
        disconnect();
        logAfterTheBox(tls_text::tlsOnly(server.host, server.port) + QLatin1Char('.'));
        throw SocketError(tls_text::tlsOnly(server.host, server.port));
    }
    // Its refusal of the log-in, plain or inside TLS: the server closes the
    // connection itself, as it would without the line.
    if (cameWhole(m_refusalWatch, wire::kLoginRefusedAnswer, bytes)) {
        const ServerAccount server = m_connectionAccount.value_or(ServerAccount{});
        const QString refused = connection_text::loginRefused(shownText(server.user), server.host);
        emit logLine(refused);
        throw SocketError(refused);
    }
    carryOut(m_receiver.feed(bytes));
    if (m_receiver.waitingForQuietTime())
        m_quietTimer.start();
    else
        m_quietTimer.stop();
}

void ClientSession::endReceiving()
{
    m_quietTimer.stop();
    ++m_streamsEnded;
    carryOut(m_receiver.endOfStream());
}

void ClientSession::carryOut(const ReceiverStep &step)
{
    const quint64 stream = m_streamsEnded;
    for (auto next = step.begin(); next != step.end(); ++next) {
        const ReceiverEvent &event = *next;
        // The connection ended while an event was carried out (a failed send, say):
        // the rest of its bytes are no longer to be stored.
        if (m_streamsEnded != stream)
            return;
        switch (event.kind) {
        case ReceiverEvent::Kind::Log:
            emit logLine(event.text);
            break;
        case ReceiverEvent::Kind::StartFile:
            m_storedBytes = 0;
            m_storedLastByte = 0;
            if (!m_store.start(m_connectingAccount && m_connectingAccount->filesNamedAfterServer ? event.remoteName
                                                                                                 : QByteArray())) {
                // No file to receive into: going on would only fail read after read.
                emit logLine(QString::fromLatin1(receiver_log::kCannotOpenTempFile));
                m_receiver.fileNotStored();
                disconnect();
                return;
            }
            m_fileInStore = event.remoteName;
            m_storedHash.reset();
            emit receivingChanged();
            break;
        case ReceiverEvent::Kind::StoreBytes:
            if (!m_store.append(event.bytes)) {
                // The file keeps what it had; it ends with the connection.
                emit logLine(QString::fromLatin1(receiver_log::kCannotOpenTempFile));
                m_receiver.bytesNotStored(event);
                // A file still coming in ends with the connection, which names it. One
                // whose last line came in this same read is done for the receiver, so
                // the line that names it is written here.
                const auto end = std::find_if(next + 1, step.end(), [](const ReceiverEvent &later) {
                    return later.kind == ReceiverEvent::Kind::FileDone || later.kind == ReceiverEvent::Kind::FileCutOff;
                });
                if (end != step.end()) {
                    nameIncompleteFile(event.linesArrived,
                                       end->kind == ReceiverEvent::Kind::FileDone ? qint32(end->linesArrived)
                                                                                  : end->linesAnnounced);
                    emit receivingChanged();
                }
                disconnect();
                return;
            }
            m_storedBytes += event.bytes.size();
            m_storedHash.addData(event.bytes);
            m_storedLastByte = event.bytes.back();
            break;
        case ReceiverEvent::Kind::FileDone:
            m_fileInStore.reset();
            m_store.finish();
            if (returnBodyBytes(m_storedBytes, m_storedLastByte) > wire::kMaxReturnBodyBytes)
                emit logLine(edit_log::tooLongToGoBack(shownFileName(event.remoteName)));
            emit receivingChanged();
            queueEdit(m_store.path(), m_store.privateFolder(), event.remoteName, m_storedHash.result());
            break;
        case ReceiverEvent::Kind::FileCutOff:
            // Only a file that was stored: one whose header came after a failed write
            // was never started here.
            if (m_fileInStore)
                nameIncompleteFile(event.linesArrived, event.linesAnnounced);
            emit receivingChanged();
            break;
        case ReceiverEvent::Kind::Line:
            m_edits.answerArrived(event.line, event.lineCut);
            break;
        }
    }
}

void ClientSession::nameIncompleteFile(qint64 linesArrived, qint32 linesAnnounced)
{
    m_store.finish();
    emit logLine(receiver_log::incompleteFile(*m_fileInStore, linesArrived, linesAnnounced, m_store.path()));
    m_fileInStore.reset();
}

std::optional<ReceivingProgress> ClientSession::fileBeingReceived() const
{
    if (!m_receiver.receiving())
        return std::nullopt;
    return ReceivingProgress{m_receiver.fileName(), m_receiver.fileLinesArrived(), m_receiver.fileLinesAnnounced()};
}

void ClientSession::queueEdit(const QByteArray &tempPath, const QByteArray &privateFolder,
                              const QByteArray &remoteFileName, const QByteArray &arrivedHash)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    m_edits.add(ReceivedFile{tempPath, remoteFileName, m_connectionAccount.value_or(ServerAccount{}), privateFolder,
                             arrivedHash},
                account ? account->editor : QByteArray());
}

} // namespace qb
