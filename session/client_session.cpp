#include "session/client_session.h"

#include "base/error_text.h"

#include "platform/client_socket.h"
#include "platform/eight_bit_text.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"
#include "protocol/wire_protocol.h"
#include "protocol/push_back_text.h"
#include "protocol/shown_name.h"
#include "session/connection_text.h"
#include "session/editor_run.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace qb {

namespace {

constexpr int kDefaultPort = 4006;

// Lines of the log that Quillbox adds of its own. Every file that stays on disk gets
// one that names it and ends in its path, so the path can be taken from the end of
// the line whatever characters it holds.
namespace edit_log {

QString notSent(const QString &name, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it is kept in %3").arg(name, reason, path);
}

QString sentUnchangedAndKept(const QString &name, const QString &why, const QString &path)
{
    return QStringLiteral("The file %1 was sent back unchanged (%2); it is kept in %3").arg(name, why, path);
}

// `advice`: how to make this editor wait, when that is known.
QString returnedAtOnce(const QString &advice)
{
    return QStringLiteral("the editor returned at once and may still have it open; ")
        + (advice.isEmpty() ? QStringLiteral("an editor that runs in the background needs its wait option") : advice);
}
const QString kNotStarted = QStringLiteral("its editor could not be started");

QString editorNotStarted(const QString &editor, const QString &name, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"%1\" for %2: %3").arg(editor, name, reason);
}

QString tooLongToGoBack(const QString &name)
{
    return QStringLiteral("The file %1 is too long to be sent back (more than %2 bytes); an edit of it is sent only if "
                          "it is at most %2 bytes, its final LF included")
        .arg(name)
        .arg(wire::kMaxReturnBodyBytes);
}

QString tooLongToSend(qint64 bodyBytes)
{
    return QStringLiteral("its return would be %1 bytes, its final LF included, more than the %2 a return can hold")
        .arg(bodyBytes)
        .arg(wire::kMaxReturnBodyBytes);
}

QString editorFailed(const EditorOutcome &outcome)
{
    QString line = outcome.signal != 0
        ? QStringLiteral("The editor \"%1\" was ended by signal %2").arg(outcome.editor).arg(outcome.signal)
        : QStringLiteral("The editor \"%1\" ended with status %2").arg(outcome.editor).arg(outcome.status);
    if (!outcome.reason.isEmpty())
        line += QStringLiteral(": ") + outcome.reason;
    return line;
}

QString noSentCopy(const QString &name, const QString &folder, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was sent, but no copy of it could be kept in %2 (%3); it is kept in %4")
        .arg(name, folder, reason, path);
}

} // namespace edit_log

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
      m_store(std::move(tempDirectory))
{
    m_socket->setPort(kDefaultPort);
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

void ClientSession::keepSentCopiesIn(const QByteArray &directory)
{
    m_sentCopies = std::make_unique<SentCopies>(directory);
    m_sentCopies->prune();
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
    m_socket->setTls(account->secureConnection);
    m_socket->open();
}

void ClientSession::disconnect()
{
    if (m_socket->active()) {
        emit logLine(QStringLiteral("Trying to disconnect..."));
        // Closing delivers the disconnect notification, which calls us again.
        m_socket->close();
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
    m_socket->trustServer();
}

void ClientSession::onConnected()
{
    const Account account = m_connectingAccount.value_or(Account{});
    m_connectionAccount = ServerAccount{shownText(account.hostname), m_connectingPort, account.user};
    endReceiving(); // nothing of an earlier connection goes on here
    emit logLine(QStringLiteral("Connected."));
    if (!m_encryptionLine.isEmpty())
        emit logLine(m_encryptionLine);
    emit logLine(QStringLiteral("Sending username/password..."));
    emit connectedChanged();
    if (!m_socket->tls())
        m_tlsOnlyWatch.emplace();
    else
        m_tlsOnlyWatch.reset();
    m_socket->sendText(wire::loginLine(account.user, account.password));
    m_socket->sendText(wire::pushRequest());
}

void ClientSession::onDisconnected()
{
    // A header the last read left unfinished gets no more bytes from this connection,
    // nor does a file still incomplete.
    endReceiving();
    m_connectionAccount.reset();
    m_tlsOnlyWatch.reset();
    emit logLine(QStringLiteral("Connection closed."));
    emit connectedChanged();
    disconnect();
}

void ClientSession::onConnectionLost()
{
    checkStallLater();
    // The socket stays active until the user disconnects, but nothing more arrives.
    endReceiving();
}

void ClientSession::onDataArrived()
{
    const QByteArray bytes = m_socket->receiveText();
    // quillbox-serve --tls turning away this plain connection with its first line:
    // said as it is, not left as a bare "Connection closed.", however the network cuts
    // the line. Its bytes are watched for only while all that came is its beginning.
    if (m_tlsOnlyWatch) {
        const QByteArrayView answer(wire::kTlsOnlyAnswer);
        m_tlsOnlyWatch->append(bytes.left(answer.size() - m_tlsOnlyWatch->size()));
        if (*m_tlsOnlyWatch == answer) {
            const ServerAccount server = m_connectionAccount.value_or(ServerAccount{});
            m_tlsOnlyWatch.reset();
            disconnect();
            logAfterTheBox(tls_text::tlsOnly(server.host, server.port) + QLatin1Char('.'));
            throw SocketError(tls_text::tlsOnly(server.host, server.port));
        }
        if (!answer.startsWith(*m_tlsOnlyWatch))
            m_tlsOnlyWatch.reset();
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
            if (returnBodyBytes(m_storedBytes, m_storedLastByte) > wire::kMaxReturnBodyBytes)
                emit logLine(edit_log::tooLongToGoBack(shownFileName(event.remoteName)));
            emit receivingChanged();
            queueEdit(m_store.path(), m_store.privateFolder(), event.remoteName);
            break;
        case ReceiverEvent::Kind::FileCutOff:
            // Only a file that was stored: one whose header came after a failed write
            // was never started here.
            if (m_fileInStore)
                nameIncompleteFile(event.linesArrived, event.linesAnnounced);
            emit receivingChanged();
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

QList<QByteArray> ClientSession::filesInEditors() const
{
    QList<QByteArray> names;
    for (const Edit &edit : m_runningEdits)
        names << edit.file.remoteName;
    for (const Edit &edit : m_waitingEdits)
        names << edit.file.remoteName;
    return names;
}

std::optional<ReceivingProgress> ClientSession::fileBeingReceived() const
{
    if (!m_receiver.receiving())
        return std::nullopt;
    return ReceivingProgress{m_receiver.fileName(), m_receiver.fileLinesArrived(), m_receiver.fileLinesAnnounced()};
}

void ClientSession::queueEdit(const QByteArray &tempPath, const QByteArray &privateFolder,
                              const QByteArray &remoteFileName)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    m_waitingEdits.push_back(
        Edit{++m_lastEditId,
             ReceivedFile{tempPath, remoteFileName, m_connectionAccount.value_or(ServerAccount{}), privateFolder},
             account ? account->editor : QByteArray()});
    startWaitingEdits();
    emit filesInEditorsChanged();
}

void ClientSession::startWaitingEdits()
{
    while (m_runningEdits.size() < size_t(kMaxRunningEditors) && !m_waitingEdits.empty()) {
        Edit edit = std::move(m_waitingEdits.front());
        m_waitingEdits.pop_front();
        const quint64 id = edit.id;
        m_runningEdits.push_back(edit);
        try {
            EditorRun::start(
                this, edit.editor, edit.file.tempPath,
                [this, id](const EditorOutcome &outcome) { return finishEdit(id, outcome); }, edit.file.privateFolder);
        } catch (const std::system_error &error) {
            // No thread for it (a process limit): as for an editor that can't be
            // started, the file goes back as it came and stays on disk.
            finishEdit(id,
                       EditorOutcome{EditorOutcome::Kind::CouldNotStart, shownText(edit.editor),
                                     errorString(error.code().value())});
        }
    }
}

bool ClientSession::finishEdit(quint64 id, const EditorOutcome &outcome)
{
    const auto found =
        std::find_if(m_runningEdits.begin(), m_runningEdits.end(), [id](const Edit &edit) { return edit.id == id; });
    if (found == m_runningEdits.end())
        return false;
    const Edit edit = std::move(*found);
    m_runningEdits.erase(found);
    // The next waiting file starts once this push-back is over, outside it.
    QMetaObject::invokeMethod(
        this, [this] { runGuarded([this] { startWaitingEdits(); }); }, Qt::QueuedConnection);
    const bool mayGo = pushFileBack(edit.file, outcome);
    emit filesInEditorsChanged();
    return mayGo;
}

bool ClientSession::pushFileBack(const ReceivedFile &file, const EditorOutcome &outcome)
{
    const QString shownPath = QFile::decodeName(file.tempPath);
    const QString name = shownFileName(file.remoteName);
    if (outcome.kind == EditorOutcome::Kind::CouldNotStart)
        emit logLine(edit_log::editorNotStarted(outcome.editor, name, outcome.reason));
    else if (outcome.kind == EditorOutcome::Kind::Failed)
        emit logLine(edit_log::editorFailed(outcome));

    PushBackText text;
    const PushBackRead read = readPushBackText(file.tempPath, text);
    switch (read.status) {
    case PushBackStatus::Missing:
        return true; // nothing there, so nothing to lose
    case PushBackStatus::NotAFile:
        emit logLine(edit_log::notSent(name, QStringLiteral("not a regular file"), shownPath));
        return false;
    case PushBackStatus::CannotRead:
        emit logLine(edit_log::notSent(name, QStringLiteral("can't be read: ") + errorString(read.error), shownPath));
        return false;
    case PushBackStatus::TooLong:
    case PushBackStatus::Ready:
        break;
    }
    // The file could be read: whatever becomes of it, the push-back has begun.
    emit logLine(QStringLiteral("Pushing file back."));
    if (read.status == PushBackStatus::TooLong) {
        emit logLine(edit_log::notSent(name, edit_log::tooLongToSend(read.bodyBytes), shownPath));
        return false;
    }
    if (!m_socket->active()) {
        emit logLine(edit_log::notSent(name, QStringLiteral("not connected"), shownPath));
        return false;
    }
    if (!m_socket->usable()) {
        emit logLine(edit_log::notSent(name, QStringLiteral("the connection was lost"), shownPath));
        return false;
    }
    if (m_connectionAccount != file.from) {
        emit logLine(edit_log::notSent(name, QStringLiteral("the open connection is not to the account it came from"),
                                       shownPath));
        return false;
    }
    try {
        // Header and body go out in one write: as two small writes, the body would
        // wait for the server's delayed acknowledgement of the header (Nagle), some
        // 40 ms per file. The bytes on the wire are the same.
        m_socket->sendText(wire::fileReturnHeader(file.remoteName, text.lineCount) + text.body);
    } catch (const SocketError &) {
        // The socket has closed the connection and logged it; the edit stays here.
        emit logLine(edit_log::notSent(name, QStringLiteral("the connection failed while sending it"), shownPath));
        return false;
    }
    switch (outcome.kind) {
    case EditorOutcome::Kind::ReturnedAtOnce:
        // The editor may have handed the file to a program that still has it open:
        // deleting it would leave that program an empty new file to save into.
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::returnedAtOnce(outcome.reason), shownPath));
        return false;
    case EditorOutcome::Kind::CouldNotStart:
        // Kept for the user to open by hand.
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::kNotStarted, shownPath));
        return false;
    case EditorOutcome::Kind::Ended:
    case EditorOutcome::Kind::Failed:
        break;
    }
    // The server doesn't say whether it stored the return: the temporary file goes
    // only once a copy of what was sent is kept.
    return keepSentCopy(file, text.body);
}

bool ClientSession::keepSentCopy(const ReceivedFile &file, const QByteArray &body)
{
    if (!m_sentCopies)
        return true;
    int error = 0;
    if (m_sentCopies->keep(file.from, file.remoteName, body, error))
        return true;
    emit logLine(edit_log::noSentCopy(shownFileName(file.remoteName), QFile::decodeName(m_sentCopies->directory()),
                                      errorString(error), QFile::decodeName(file.tempPath)));
    return false;
}

} // namespace qb
