#include "session/client_session.h"

#include "base/error_text.h"
#include "base/shell_quoted_path.h"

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
#include <cerrno>
#include <cstring>

namespace qb {

namespace {

constexpr int kDefaultPort = 4006;

// The pause before try `attempt` (from 0) to connect again: 1 s, then 2, 4, 8, ...
int reconnectDelaySeconds(int attempt)
{
    return attempt >= 6 ? ClientSession::kLongestReconnectDelaySeconds
                        : std::min(1 << attempt, ClientSession::kLongestReconnectDelaySeconds);
}

// Watches the first bytes of a connection for `answer`, a line of quillbox-serve's
// that ends it, however the network cuts it: true once all of it came. The watch
// ends as soon as what came can no longer be it.
bool cameWhole(std::optional<QByteArray> &watch, QByteArrayView answer, QByteArrayView bytes)
{
    if (!watch)
        return false;
    watch->append(bytes.first(std::min(bytes.size(), answer.size() - watch->size())));
    if (*watch == answer) {
        watch.reset();
        return true;
    }
    if (!answer.startsWith(*watch))
        watch.reset();
    return false;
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
    connect(m_socket, &ClientSocket::errorOccurred, this, [this](SocketErrorEvent event, int &code) {
        // A failed try to connect again shows no box: its line says it, and the next
        // try is set.
        if (m_tryPending && !m_connectionAccount
            && (event == SocketErrorEvent::Connect || event == SocketErrorEvent::Lookup)) {
            const QString why = event == SocketErrorEvent::Lookup
                ? QStringLiteral("the host name could not be looked up")
                : errorString(code);
            code = 0;
            QMetaObject::invokeMethod(
                this, [this, why] { runGuarded([&] { reconnectFailed(why); }); }, Qt::QueuedConnection);
            return;
        }
        // Keep-alive or the user time-out ended it: said in words of ours, before
        // the socket's own error.
        if (code == ETIMEDOUT && (event == SocketErrorEvent::Receive || event == SocketErrorEvent::Send)
            && m_connectionAccount) {
            emit logLine(QStringLiteral("The connection to %1 port %2 gave no sign of life for about a minute, so "
                                        "it was ended (the network or the server is gone).")
                             .arg(m_connectionAccount->host, QString::number(m_connectionAccount->port)));
            checkStallLater();
            return;
        }
        onSocketError(event, code);
    });

    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, guarded([this] { tryReconnect(); }));
    // The status bar counts down to the next try.
    m_countdownTimer.setInterval(1000);
    connect(&m_countdownTimer, &QTimer::timeout, this, [this] { emit reconnectingChanged(); });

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
    // Waiting to connect again is no stall: the next try comes by itself.
    const bool reconnecting = m_reconnectAccount && (m_reconnectTimer.isActive() || m_tryPending);
    return m_locked && !reconnecting && !m_socket->attemptPending() && !m_socket->usable();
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
    // Connect pressed by the user while Quillbox was trying again: this one counts.
    stopReconnecting(false);

    emit logLine(QStringLiteral("Trying to connect to ") + shownText(account->hostname));
    openConnection(*account);
}

void ClientSession::openConnection(const Account &account)
{
    const QString host = shownText(account.hostname);
    m_socket->setHost(host);
    // A port that is not a number raises here and leaves the controls locked; so does
    // one outside 0 to 65535, whose low 16 bits would take the log-in to a port that
    // nobody named.
    const QString portText = shownText(account.port);
    const int port = strToIntOrThrow(portText);
    if (port < 0 || port > 65535)
        throw ConvertError(QStringLiteral("'%1' is not a valid port number (0 to 65535).").arg(portText));
    m_socket->setPort(port);
    // The log-in goes out for this account, whatever is selected when it comes up.
    m_connectingAccount = account;
    m_connectingPort = quint16(port);
    m_encryptionLine.clear();
    m_connectingFingerprint.clear();
    m_socket->setTls(account.secureConnection);
    m_socket->open();
}

QString ClientSession::reconnectHost() const
{
    return m_reconnectAccount ? shownText(m_reconnectAccount->hostname) : QString();
}

std::optional<int> ClientSession::secondsUntilReconnect() const
{
    if (!m_reconnectTimer.isActive())
        return std::nullopt;
    return std::max(1, (m_reconnectTimer.remainingTime() + 999) / 1000);
}

void ClientSession::startReconnecting()
{
    if (m_connectedSince.isValid() && m_connectedSince.elapsed() >= kLongestReconnectDelaySeconds * 1000LL)
        m_reconnectAttempts = 0;
    emit logLine(QStringLiteral("The connection to %1 port %2 dropped; Quillbox connects again in %3 s, and goes on "
                                "trying, waiting longer each time (up to %4 s), until Disconnect.")
                     .arg(shownText(m_reconnectAccount->hostname), QString::number(m_reconnectPort),
                          QString::number(reconnectDelaySeconds(m_reconnectAttempts)),
                          QString::number(kLongestReconnectDelaySeconds)));
    scheduleReconnect();
}

void ClientSession::scheduleReconnect()
{
    m_reconnectTimer.start(reconnectDelaySeconds(m_reconnectAttempts) * 1000);
    m_countdownTimer.start();
    emit reconnectingChanged();
}

void ClientSession::tryReconnect()
{
    if (!m_reconnectAccount || m_socket->active())
        return;
    ++m_reconnectAttempts;
    m_tryPending = true;
    try {
        openConnection(*m_reconnectAccount);
    } catch (const PlatformError &error) {
        reconnectFailed(QString::fromUtf8(error.what()));
    }
    emit reconnectingChanged();
}

void ClientSession::reconnectFailed(const QString &why)
{
    m_tryPending = false;
    if (!m_reconnectAccount)
        return;
    emit logLine(QStringLiteral("Could not connect again to %1 port %2 (%3); next try in %4 s.")
                     .arg(shownText(m_reconnectAccount->hostname), QString::number(m_reconnectPort), why,
                          QString::number(reconnectDelaySeconds(m_reconnectAttempts))));
    scheduleReconnect();
}

void ClientSession::stopReconnecting(bool say)
{
    const bool wasReconnecting = m_reconnectAccount && (m_reconnectTimer.isActive() || m_tryPending);
    m_reconnectTimer.stop();
    m_countdownTimer.stop();
    m_tryPending = false;
    m_reconnectAttempts = 0;
    if (wasReconnecting && say)
        emit logLine(QStringLiteral("No more tries to connect again to %1 port %2.")
                         .arg(shownText(m_reconnectAccount->hostname), QString::number(m_reconnectPort)));
    m_reconnectAccount.reset();
    if (wasReconnecting)
        emit reconnectingChanged();
}

void ClientSession::disconnect()
{
    // The user's Disconnect ends the tries at once, and no drop starts them.
    stopReconnecting(true);
    if (m_socket->active()) {
        emit logLine(QStringLiteral("Trying to disconnect..."));
        const std::optional<ServerAccount> account = m_connectionAccount;
        // Closing delivers the disconnect notification, which calls us again.
        m_userClosing = true;
        m_socket->close();
        m_userClosing = false;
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
        // Not a server to go on trying: the user decides, after the box.
        stopReconnecting(true);
        const QByteArray remembered = known.fingerprintOf(host, port).value_or(QByteArray());
        logAfterTheBox(
            tls_text::changed(host, port, remembered, server.fingerprint, known.path(), tls_text::Shown::InTheLog));
        throw SocketError(tls_text::changed(host, port, remembered, server.fingerprint, known.path()));
    }
    case ServerTrust::Unreadable:
        m_socket->cancelAttempt();
        m_connectingAccount.reset();
        stopReconnecting(true);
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
            stopReconnecting(true);
            emit logLine(QStringLiteral("The server's certificate was not trusted; nothing was sent."));
            setControlsLocked(false);
            return;
        }
        if (const std::optional<QString> failure = known.remember(host, port, server.fingerprint))
            emit logLine(QStringLiteral("The fingerprint of %1 port %2 could not be remembered in %3: %4")
                             .arg(host, QString::number(port), shellQuotedPath(known.path()), *failure));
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
    const bool again = m_tryPending;
    m_tryPending = false;
    m_connectedSince.start();
    // The account to connect to again, should this connection drop.
    m_reconnectAccount.reset();
    if (account.reconnect) {
        m_reconnectAccount = account;
        m_reconnectPort = m_connectingPort;
    }
    if (again) {
        m_countdownTimer.stop();
        emit reconnectingChanged();
    }
    endReceiving(); // nothing of an earlier connection goes on here
    m_answersReturns = m_socket->negotiatedProtocol() == wire::kQuillbox2Protocol;
    if (m_answersReturns)
        m_receiver.setFraming(FileReceiver::Framing::Lines);
    emit logLine(QStringLiteral("Connected."));
    if (!m_encryptionLine.isEmpty())
        emit logLine(m_encryptionLine);
    emit logLine(QStringLiteral("Sending username/password..."));
    if (again)
        emit logLine(QStringLiteral("Connected again to %1 port %2.")
                         .arg(shownText(account.hostname), QString::number(m_connectingPort)));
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
    // A try to connect again that failed (a lookup): said by its own line.
    if (m_tryPending && !m_connectionAccount)
        return;
    const bool established = m_connectionAccount.has_value();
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
    // Not the user's Disconnect (which has ended the tries before it closed): with
    // the setting on, the controls stay locked while Quillbox connects again.
    if (established && m_reconnectAccount && !m_userClosing) {
        startReconnecting();
        return;
    }
    disconnect();
}

void ClientSession::onConnectionLost()
{
    checkStallLater();
    // The socket stays active until the user disconnects, but nothing more arrives,
    // and nothing sent on it will be acknowledged any more.
    endReceiving();
    m_edits.connectionEnded(false);
    // With the setting on, the dead connection is closed (its error still shows, once)
    // and Quillbox connects again.
    if (m_reconnectAccount)
        QMetaObject::invokeMethod(
            this,
            [this] {
                runGuarded([this] {
                    if (m_reconnectAccount && m_socket->active() && !m_socket->usable())
                        m_socket->close();
                });
            },
            Qt::QueuedConnection);
}

void ClientSession::onDataArrived()
{
    // Valid until the next read: the receiver's events point into it.
    const QByteArrayView bytes = m_socket->receiveText();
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
            if (m_edits.full()) {
                // A server that pushes without end would have the window thread record
                // file after file, and fill the temporary folder and the outbox.
                emit logLine(edit_log::tooManyFilesHeld(shownFileName(event.remoteName), m_edits.mostFilesHeld()));
                m_receiver.fileNotStored();
                disconnect();
                return;
            }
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
            m_storedLastByte = event.bytes.back();
            break;
        case ReceiverEvent::Kind::FileDone:
            m_fileInStore.reset();
            m_store.finish();
            // A received file holds no CR: sent back as it came, its body is its bytes.
            if (wire::returnBodyBytes(m_storedBytes, m_storedLastByte == '\n') > wire::kMaxReturnBodyBytes)
                emit logLine(edit_log::tooLongToGoBack(shownFileName(event.remoteName)));
            emit receivingChanged();
            queueEdit(m_store.path(), m_store.privateFolder(), event.remoteName, m_store.fingerprint());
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
                              const QByteArray &remoteFileName, const std::optional<FileFingerprint> &asWritten)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    m_edits.add(
        ReceivedFile{tempPath, remoteFileName, m_connectionAccount.value_or(ServerAccount{}), privateFolder, asWritten},
        account ? account->editor : QByteArray());
}

} // namespace qb
