#include "session/client_session.h"

#include "base/error_text.h"

#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"
#include "protocol/wire_protocol.h"
#include "protocol/push_back_text.h"
#include "protocol/shown_name.h"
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

const QString kReturnedAtOnce = QStringLiteral(
    "the editor returned at once and may still have it open; an editor that runs in the background needs its "
    "wait option");
const QString kNotStarted = QStringLiteral("its editor could not be started");

QString editorNotStarted(const QString &editor, const QString &name, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"%1\" for %2: %3").arg(editor, name, reason);
}

QString tooLongToGoBack(const QString &name)
{
    return QStringLiteral("The file %1 is too long to be sent back (more than %2 bytes); an edit of it will be kept, "
                          "not sent")
        .arg(name)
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

// What Quillbox says of its own about a TLS server.
namespace tls_text {

QString question(const QString &host, quint16 port, const QByteArray &fingerprint)
{
    return QStringLiteral("The server %1 port %2 is not known yet, and no certificate authority of this computer "
                          "vouches for it.\n\nThe SHA-256 fingerprint of its certificate is\n%3\n\nCompare it with "
                          "the one quillbox-serve printed when it started (quillbox-serve fingerprint prints it "
                          "again). Trust this server and remember its fingerprint?")
        .arg(host)
        .arg(port)
        .arg(QString::fromLatin1(fingerprint));
}

QString changed(const QString &host, quint16 port, const QByteArray &remembered, const QByteArray &presented,
                const QString &file)
{
    return QStringLiteral("The server %1 port %2 presented another certificate than the one remembered for it, so "
                          "nothing was sent.\nRemembered SHA-256 fingerprint: %3\nPresented: %4\nSomeone between "
                          "this computer and the server may be listening in, or the server has a new key. When its "
                          "owner confirms the new fingerprint, remove the line of %1 from %5 and connect again")
        .arg(host)
        .arg(port)
        .arg(QString::fromLatin1(remembered), QString::fromLatin1(presented), file);
}

QString unreadable(const QString &host, quint16 port, const QString &file)
{
    return QStringLiteral("The file of trusted servers %3 can't be read (it belongs to another user, is not a file, or "
                          "is larger than %4 bytes), so whether the server %1 port %2 is the one trusted before can't "
                          "be told, and nothing was sent. Make it a file this user can read, or move it aside to be "
                          "asked about each server again")
        .arg(host)
        .arg(port)
        .arg(file)
        .arg(KnownServers::kMaxFileBytes);
}

QString tlsOnly(const QString &host, quint16 port)
{
    return QStringLiteral("The server %1 port %2 accepts only secure connections (TLS), so it did not take the "
                          "log-in. Turn on \"Secure connection (TLS)\" in the account and connect again. The "
                          "password went over the network unencrypted: if anyone could read that network, change "
                          "it")
        .arg(host)
        .arg(port);
}

QString encrypted(const TlsServerInfo &server, ServerTrust trust)
{
    const QString how = trust == ServerTrust::TrustedByCa ? QStringLiteral("vouched for by a certificate authority")
        : trust == ServerTrust::Remembered                ? QStringLiteral("as remembered")
                                                          : QStringLiteral("accepted now");
    return QStringLiteral("The connection is encrypted (%1); server certificate SHA-256 %2..., %3")
        .arg(server.protocol, QString::fromLatin1(server.fingerprint.left(23)), how);
}

} // namespace tls_text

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
    // Pruning lists the whole folder: never on this thread, and never per return.
    m_sentCopies->pruneInBackground();
    if (!m_sentCopiesPruneTimer.isActive()) {
        m_sentCopiesPruneTimer.setInterval(std::chrono::hours(1));
        connect(&m_sentCopiesPruneTimer, &QTimer::timeout, this, [this] {
            if (m_sentCopies)
                m_sentCopies->pruneInBackground();
        });
        m_sentCopiesPruneTimer.start();
    }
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
    const int port = strToIntOrThrow(account->port);
    m_socket->setPort(port);
    // The log-in goes out for this account, whatever is selected when it comes up.
    m_connectingAccount = *account;
    m_connectingPort = quint16(port & 0xFFFF);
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
    if (!m_connectingAccount) {
        m_socket->cancelAttempt();
        return;
    }
    const QString host = m_connectingAccount->hostname;
    const quint16 port = m_connectingPort;
    const KnownServers known = m_knownServers.value_or(KnownServers(QString()));
    const ServerTrust trust = known.trustFor(host, port, server.fingerprint, server.trustedByCa);
    switch (trust) {
    case ServerTrust::TrustedByCa:
    case ServerTrust::Remembered:
        break;
    case ServerTrust::Changed:
        m_socket->cancelAttempt();
        m_connectingAccount.reset();
        throw SocketError(tls_text::changed(host, port, known.fingerprintOf(host, port).value_or(QByteArray()),
                                            server.fingerprint, known.path()));
    case ServerTrust::Unreadable:
        m_socket->cancelAttempt();
        m_connectingAccount.reset();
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
    m_connectionAccount = ServerAccount{account.hostname, m_connectingPort, account.user};
    endReceiving(); // nothing of an earlier connection goes on here
    emit logLine(QStringLiteral("Connected."));
    if (!m_encryptionLine.isEmpty())
        emit logLine(m_encryptionLine);
    emit logLine(QStringLiteral("Sending username/password..."));
    emit connectedChanged();
    m_socket->sendText(wire::loginLine(account.user.toUtf8(), account.password.toUtf8()));
    m_socket->sendText(wire::pushRequest());
}

void ClientSession::onDisconnected()
{
    // A header the last read left unfinished gets no more bytes from this connection,
    // nor does a file still incomplete.
    endReceiving();
    m_connectionAccount.reset();
    emit logLine(QStringLiteral("Connection closed."));
    emit connectedChanged();
    disconnect();
}

void ClientSession::onConnectionLost()
{
    // The socket stays active until the user disconnects, but nothing more arrives.
    endReceiving();
}

void ClientSession::onDataArrived()
{
    // Valid until the next read: the receiver's events point into it.
    const QByteArrayView bytes = m_socket->receiveText();
    // quillbox-serve --tls turning away this plain connection: said as it is, not
    // left as a bare "Connection closed.".
    if (!m_socket->tls() && !m_receiver.receiving() && !m_receiver.waitingForQuietTime()
        && bytes.startsWith(wire::kTlsOnlyAnswer) && m_connectionAccount) {
        const ServerAccount server = *m_connectionAccount;
        disconnect();
        throw SocketError(tls_text::tlsOnly(server.host, server.port));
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
    for (const ReceiverEvent &event : step) {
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
            emit receivingChanged();
            break;
        case ReceiverEvent::Kind::StoreBytes:
            if (!m_store.append(event.bytes)) {
                // The file keeps what it had; it ends with the connection.
                emit logLine(QString::fromLatin1(receiver_log::kCannotOpenTempFile));
                m_receiver.bytesNotStored(event);
                disconnect();
                return;
            }
            m_storedBytes += event.bytes.size();
            m_storedLastByte = event.bytes.back();
            break;
        case ReceiverEvent::Kind::FileDone:
            m_store.finish();
            if (returnBodyBytes(m_storedBytes, m_storedLastByte) > wire::kMaxReturnBodyBytes)
                emit logLine(edit_log::tooLongToGoBack(shownFileName(event.remoteName)));
            emit receivingChanged();
            queueEdit(m_store.path(), m_store.privateFolder(), event.remoteName, m_store.fingerprint());
            break;
        case ReceiverEvent::Kind::FileCutOff:
            m_store.finish();
            emit logLine(receiver_log::incompleteFile(event.remoteName, event.linesArrived, event.linesAnnounced,
                                                      m_store.path()));
            emit receivingChanged();
            break;
        }
    }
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
                              const QByteArray &remoteFileName, const std::optional<FileFingerprint> &asWritten)
{
    // No account selected: an empty editor, which behaves as one that can't be started.
    const std::optional<Account> account = m_selectedAccount();
    m_waitingEdits.push_back(Edit{
        ++m_lastEditId,
        ReceivedFile{tempPath, remoteFileName, m_connectionAccount.value_or(ServerAccount{}), privateFolder, asWritten},
        account ? account->editor : QString()});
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
                [this, id](const EditorOutcome &outcome) { return finishEdit(id, outcome); }, edit.file.privateFolder,
                edit.file.asWritten);
        } catch (const std::system_error &error) {
            // No thread for it (a process limit): as for an editor that can't be
            // started, the file goes back as it came and stays on disk.
            finishEdit(
                id, EditorOutcome{EditorOutcome::Kind::CouldNotStart, edit.editor, errorString(error.code().value())});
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
        emit logLine(
            edit_log::notSent(name, QStringLiteral("longer than %1 bytes").arg(wire::kMaxReturnBodyBytes), shownPath));
        return false;
    case PushBackStatus::Ready:
        break;
    }
    emit logLine(QStringLiteral("Pushing file back."));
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
        emit logLine(edit_log::sentUnchangedAndKept(name, edit_log::kReturnedAtOnce, shownPath));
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
