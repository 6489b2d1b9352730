#include "server/server.h"

#include "base/secure_wipe.h"

#include "server/log_text.h"
#include "server/server_connection.h"

#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <sys/stat.h>

#include <utility>

namespace qb::serve {

namespace {

// Changes of what is out are written this long after the first of them, together:
// under load that is a few writes a second instead of two syncs for each file. A
// crash within it forgets at most those changes, which costs no edit: a return the
// state forgot is kept beside its file, a push it forgot may come again.
constexpr std::chrono::milliseconds kStateWriteDelay{200};

// An IPv4 client on a dual-stack socket shows as its IPv4 address.
QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

QByteArray addressText(const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = plainAddress(address);
    const QByteArray host = plain.toString().toUtf8();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    const QByteArray shown = plain.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + ']' : host;
    return shown + ':' + QByteArray::number(port);
}

} // namespace

Server::Server(ServedFiles files, PasswordFile passwords, ServerOptions options, std::unique_ptr<StateFile> state,
               QObject *parent)
    : QObject(parent),
      m_catalog(std::move(files)),
      m_out(options.out),
      m_state(std::move(state)),
      m_writer(m_state ? m_state->temporaryFiles() : nullptr),
      m_passwords(std::make_shared<const PasswordFile>(std::move(passwords))),
      m_options(options),
      m_admission(m_options.admission)
{
    if (m_options.maxConcurrentLoginChecks <= 0) // each takes a core and 64 MiB
        m_options.maxConcurrentLoginChecks = std::clamp(QThread::idealThreadCount(), 1, 4);
    m_loginChecks.setMaxThreadCount(m_options.maxConcurrentLoginChecks);
    m_heldChecksTimer.setSingleShot(true);
    connect(&m_heldChecksTimer, &QTimer::timeout, this, &Server::startChecks);
    m_listener.makesTlsSockets = m_options.tls.has_value();
    m_listener.onAccepted = [this](QTcpSocket *socket) { accept(socket); };
    m_listener.onOutOfDescriptors = [this] { return makeRoom(); };
    m_listener.onLog = [this](const QByteArray &line) { logBeforeLogin({}, {}, line, {}); };
    connect(&m_logTimer, &QTimer::timeout, this, [this] {
        for (LogThrottle *throttle : {&m_logThrottle, &m_knownLogThrottle})
            for (const QByteArray &line : throttle->due(LogThrottle::Clock::now()))
                writeLogLine(line);
        if (m_logThrottle.isEmpty() && m_knownLogThrottle.isEmpty())
            m_logTimer.stop();
    });

    // The folder is a live queue: what appears in it is pushed without a reconnect.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &Server::refreshFolder);
    const QByteArray &folder = m_catalog.folder();
    if (!folder.isEmpty()) {
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            if (!m_refreshTimer.isActive())
                m_refreshTimer.start(m_options.folderQuietTime);
        });
        if (!m_watcher.addPath(QFile::decodeName(folder))) {
            writeLogLine("Can't watch " + printable(m_catalog.files().shownFolder(), 4096)
                         + " for new files; looking at it every "
                         + QByteArray::number(m_options.folderPollInterval.count()) + " ms instead");
            connect(&m_pollTimer, &QTimer::timeout, this, &Server::refreshFolder);
            m_pollTimer.start(m_options.folderPollInterval);
        }
    }
    for (const QByteArray &line : m_catalog.refresh().logLines)
        writeLogLine(line);
    restoreState();
    // A change of what is out is written down, and may let a connection push a file
    // that another user had out: both once the event that changed it is dealt with.
    m_wakeTimer.setSingleShot(true);
    connect(&m_wakeTimer, &QTimer::timeout, this, [this] {
        const QList<quint64> open = m_connections.keys();
        for (quint64 id : open)
            wake(id);
    });
    m_out.onChange = [this] {
        if (m_state && !m_stateTimer.isActive())
            m_stateTimer.start(kStateWriteDelay);
        if (!m_wakeTimer.isActive())
            m_wakeTimer.start(0);
    };

    connect(&m_retryTimer, &QTimer::timeout, this, &Server::retryHeld);

    if (!m_options.passwordFile.isEmpty()) {
        refreshPasswords(); // takes the file's stamp
        connect(&m_passwordTimer, &QTimer::timeout, this, &Server::refreshPasswords);
        m_passwordTimer.start(m_options.passwordCheckInterval);
    }
}

namespace {

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

void Server::refreshPasswords()
{
    if (m_options.passwordFile.isEmpty())
        return;
    const QByteArray path = printable(m_options.passwordFile, 4096);
    struct stat info {};
    std::optional<FileStamp> stamp;
    if (::stat(m_options.passwordFile.constData(), &info) == 0)
        stamp = FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim)};
    if (!m_passwordStamp) { // the start: what was read then
        m_passwordStamp = stamp;
        return;
    }
    if (stamp == m_passwordStamp)
        return;
    m_passwordStamp = stamp;

    const Result<PasswordFile> read = PasswordFile::load(m_options.passwordFile);
    std::shared_ptr<const PasswordFile> now;
    if (read) {
        now = std::make_shared<const PasswordFile>(*read);
        m_passwordProblem.clear();
        const qsizetype users = now->users().size();
        writeLogLine("Read the changed password file " + path + ": " + QByteArray::number(users)
                     + (users == 1 ? " user" : " users"));
    } else {
        // Whoever changed it meant to change who gets in: nobody does until it can be read.
        now = std::make_shared<const PasswordFile>();
        if (read.reason() != m_passwordProblem)
            writeLogLine("The password file " + path + " changed and can't be used: " + read.reason()
                         + "; no log-in is accepted until it can");
        m_passwordProblem = read.reason();
    }
    m_passwords = std::move(now);
    // Only a file that can be read says who is removed: one that can't (written in
    // place just now, a wrong mode) closes nobody, as a return under way would be
    // lost. Every connection is looked at, as a file read before may have failed.
    if (!read)
        return;
    const QList<Connection *> open = m_connections.values();
    for (Connection *connection : open)
        if (connection->loggedIn() && !m_passwords->hasUser(connection->session().user()))
            connection->closeForRemovedUser();
}

Server::~Server()
{
    m_listener.close();
    m_loginChecks.waitForDone();
    for (WaitingCheck &check : m_waitingChecks)
        wipe(check.password);
    const QList<Connection *> open = m_connections.values();
    m_connections.clear();
    qDeleteAll(open);
    // Every return read whole is stored before the server goes.
    m_writer.finish();
    storeHeldAtStop();
    if (m_state) {
        m_stateTimer.stop();
        if (const Result<> saved = m_state->saveNow(stateNow()); !saved)
            writeLogLine("Can't keep the server's state in " + printable(m_state->path(), 4096) + ": " + saved.reason()
                         + "; the next start does not know what is out");
    }
    for (LogThrottle *throttle : {&m_logThrottle, &m_knownLogThrottle})
        for (const QByteArray &line : throttle->flush())
            writeLogLine(line);
}

void Server::restoreState()
{
    if (!m_state)
        return;
    for (const QByteArray &line : m_state->loadLines())
        writeLogLine(line);
    m_serving = m_catalog.files().identity();
    const ServerState &kept = m_state->loaded();
    for (const KnownAddress &known : kept.known) // whatever is served: they are addresses
        m_known.insert(known.address, known.lastLogin);
    forgetOldKnown();
    const QByteArray where = printable(m_state->path(), 4096);
    const qsizetype count = kept.out.size();
    const QByteArray files = QByteArray::number(count) + (count == 1 ? " file" : " files");
    if (count > 0 && kept.serving != m_serving) {
        writeLogLine("The state in " + where + " was kept for other files than these; its " + files
                     + " out are not waited for (their returns are kept beside the files)");
    } else if (count > 0) {
        for (const QByteArray &line :
             m_out.restore(kept.out, [this](const QByteArray &name) { return m_catalog.files().pathOf(name); }))
            writeLogLine(line);
        writeLogLine(files + (count == 1 ? " is" : " are") + " out with users since before the start, as kept in "
                     + where);
    }
    m_stateTimer.setSingleShot(true);
    connect(&m_stateTimer, &QTimer::timeout, this, [this] { m_state->save(stateNow()); });
    m_state->save(stateNow()); // what is served now, and what was dropped
}

QByteArray Server::stateNow() const
{
    QList<KnownAddress> known;
    for (auto address = m_known.cbegin(); address != m_known.cend(); ++address)
        known.append({address.key(), address.value()});
    return stateText({m_serving, m_out.records(), known});
}

Result<> Server::listen()
{
    // A backlog as large as the room: a small one drops the SYNs of a crowd logging
    // in at once, and each dropped one waits a second for its retry.
    const Result<> listening =
        m_listener.listen(m_options.address, m_options.port, qMax(50, m_options.admission.maxConnections));
    if (!listening)
        return listening;
    writeLogLine("Listening on " + addressText(m_listener.address(), m_listener.port()));
    return {};
}

quint16 Server::port() const
{
    return m_listener.port();
}

void Server::accept(QTcpSocket *socket)
{
    const QByteArray address = plainAddress(socket->peerAddress()).toString().toUtf8();
    const quint64 id = m_nextId++;
    const AddressAdmission::Decision decision =
        m_admission.admit(id, address, AddressAdmission::Clock::now(), isKnown(address));
    QByteArray peer = addressText(socket->peerAddress(), socket->peerPort());
    if (!decision.admitted) {
        logBeforeLogin(address, peer, decision.reason, {});
        socket->setParent(this); // gone with the server at the latest
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (decision.closeToMakeRoom)
        if (Connection *crowded = m_connections.value(*decision.closeToMakeRoom))
            crowded->closeToMakeRoom("a connection from another address");
    const ConnectionSettings settings{m_options.loginTimeout, m_options.tls, m_options.session,
                                      m_options.admission.perUser()};
    m_connections.insert(id, new Connection(*this, settings, id, socket, address, std::move(peer), this));
}

void Server::logBeforeLogin(const QByteArray &address, const QByteArray &peer, const QByteArray &line,
                            const QByteArray &kind)
{
    // A known address's lines are counted apart, never lost among a flood's.
    LogThrottle &throttle = !address.isEmpty() && isKnown(address) ? m_knownLogThrottle : m_logThrottle;
    if (!throttle.admit(address, kind.isEmpty() ? line : kind, LogThrottle::Clock::now()))
        return;
    writeLogLine(peer.isEmpty() ? line : peer + ": " + line);
    if (!m_logTimer.isActive())
        m_logTimer.start(1000);
}

bool Server::makeRoom()
{
    const std::optional<quint64> crowded = m_admission.makeRoom();
    Connection *connection = crowded ? m_connections.value(*crowded) : nullptr;
    // False tells the listener that no connection could be given up, so no descriptor will come
    // free.
    if (!connection)
        return false;
    connection->closeToMakeRoom("others: the server is out of descriptors");
    return true;
}

void Server::checkLogin(quint64 connectionId, QByteArray user, QByteArray password)
{
    const Connection *connection = m_connections.value(connectionId);
    if (!connection) {
        wipe(password);
        return;
    }
    m_waitingChecks.insert(connectionId, {std::move(user), std::move(password)});
    m_admission.checking(connectionId); // never closed to make room now
    (isKnown(connection->address()) ? m_knownChecks : m_checkQueue).push(connection->address(), connectionId);
    startChecks();
}

void Server::startChecks()
{
    refreshPasswords(); // a changed password counts from this check on
    const auto now = AddressAdmission::Clock::now();
    const auto mayCheck = [&](const QByteArray &address) { return m_admission.checksAllowedFrom(address) <= now; };
    while (m_checksRunning < m_options.maxConcurrentLoginChecks) {
        // Known addresses first: a crowd of strangers' log-ins keeps no owner waiting.
        std::optional<quint64> next = m_knownChecks.takeNext(mayCheck);
        if (!next)
            next = m_checkQueue.takeNext(mayCheck);
        if (!next)
            break;
        const quint64 id = *next;
        WaitingCheck check = m_waitingChecks.take(id);
        const QByteArray address = m_connections.value(id)->address();
        ++m_checksRunning;
        m_loginChecks.start([this, id, address, passwords = m_passwords, check = std::move(check)]() mutable {
            const bool accepted = passwords->verify(check.user, check.password);
            wipe(check.password);
            // The server outlives every check (its destructor waits for them).
            QMetaObject::invokeMethod(
                this,
                [this, id, address, accepted, passwords, user = std::move(check.user)] {
                    checkDone(id, address, accepted, *passwords, user);
                },
                Qt::QueuedConnection);
        });
    }

    // Checks of held addresses only: wake when the first of them may go on.
    if (m_checksRunning < m_options.maxConcurrentLoginChecks && (!m_checkQueue.isEmpty() || !m_knownChecks.isEmpty())) {
        auto first = AddressAdmission::Clock::time_point::max();
        for (const FairCheckQueue *queue : {&m_knownChecks, &m_checkQueue})
            for (const QByteArray &address : queue->addresses())
                first = std::min(first, m_admission.checksAllowedFrom(address));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now);
        m_heldChecksTimer.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void Server::checkDone(quint64 connectionId, const QByteArray &address, bool accepted, const PasswordFile &checkedWith,
                       const QByteArray &user)
{
    --m_checksRunning;
    // The file may have been read again while the check ran: what counts is the
    // user's line now (removed, or another password), not the one checked against.
    // Refreshed first, so that a change the timer has not seen yet counts too.
    refreshPasswords();
    if (accepted && &checkedWith != m_passwords.get() && !m_passwords->hasSameEntry(checkedWith, user))
        accepted = false;
    if (Connection *connection = m_connections.value(connectionId))
        connection->loginChecked(accepted);
    else if (!accepted) // the client left without waiting: its address still pays
        m_admission.refused(address, AddressAdmission::Clock::now());
    startChecks();
}

std::chrono::milliseconds Server::loginRefused(quint64 connectionId)
{
    const Connection *connection = m_connections.value(connectionId);
    // Charges the refusal to the address and returns the delay that results. For a connection no
    // longer in the table nothing is charged, and the first delay stands in.
    return connection ? m_admission.refused(connection->address(), AddressAdmission::Clock::now())
                      : m_options.admission.firstRefusalDelay;
}

void Server::loggedIn(quint64 connectionId)
{
    m_admission.loggedIn(connectionId);
    if (const Connection *connection = m_connections.value(connectionId)) {
        m_known.insert(connection->address(), std::chrono::system_clock::now());
        forgetOldKnown();
        if (m_state && !m_stateTimer.isActive())
            m_stateTimer.start(kStateWriteDelay);
    }
}

bool Server::userHasRoom(const QByteArray &user) const
{
    int count = 0;
    for (const Connection *connection : m_connections)
        count += connection->loggedIn() && connection->session().user() == user;
    return count < m_options.admission.perUser();
}

bool Server::isKnown(const QByteArray &address) const
{
    const auto known = m_known.constFind(address);
    return known != m_known.cend() && std::chrono::system_clock::now() - *known <= kKnownFor;
}

void Server::forgetOldKnown()
{
    const auto now = std::chrono::system_clock::now();
    m_known.removeIf([&](QHash<QByteArray, std::chrono::system_clock::time_point>::iterator known) {
        return now - *known > kKnownFor;
    });
    while (m_known.size() > kMaxKnown) {
        auto oldest = m_known.begin();
        for (auto known = m_known.begin(); known != m_known.end(); ++known)
            if (*known < *oldest)
                oldest = known;
        m_known.erase(oldest);
    }
}

void Server::wake(quint64 connectionId)
{
    if (Connection *connection = m_connections.value(connectionId))
        connection->wake();
}

void Server::refreshFolder()
{
    const ServedCatalog::Update update = m_catalog.refresh();
    for (const QByteArray &line : update.logLines)
        writeLogLine(line);
    // The timer is only ever brought forward: with 900 ms left and 300 asked for it restarts at
    // 300, with 200 left it stays. A file still too fresh at that earlier refresh asks for
    // another.
    if (update.refreshIn
        && (!m_refreshTimer.isActive() || m_refreshTimer.remainingTimeAsDuration() > *update.refreshIn))
        m_refreshTimer.start(*update.refreshIn);
    // Removals alone wake nobody, as they give a waiting connection nothing to push.
    if (!update.added)
        return;
    // Each connection that waits for a file pushes the next one (a wake may close
    // a connection, which then leaves the table).
    const QList<quint64> open = m_connections.keys();
    for (quint64 id : open)
        wake(id);
}

void Server::store(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId)
{
    m_writer.submit(job, [this, job, peer, connectionId](const StoreOutcome &outcome) {
        ReturnAnswer answer = answerOf(*job, outcome);
        if (outcome.kind == StoreOutcome::Kind::Failed) {
            if (!hold(job, peer, connectionId, outcome.line))
                answer = {ReturnAnswer::Kind::Refused,
                          job->name,
                          {},
                          {},
                          "it can't be stored (" + outcome.failure + ") and the server has no room to hold it"};
        } else {
            writeLogLine(peer + ": " + outcome.line);
        }
        if (Connection *connection = m_connections.value(connectionId))
            connection->storeDone(answer);
    });
}

bool Server::hold(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId,
                  const QByteArray &failure)
{
    const qsizetype bytes = job->body.size();
    if (m_heldBytes + bytes > m_options.maxHeldReturnBytes) {
        writeLogLine(peer + ": " + failure + "; the return (" + QByteArray::number(bytes)
                     + " bytes) is lost, as the returns held until they can be stored fill the "
                     + QByteArray::number(m_options.maxHeldReturnBytes) + " bytes kept for them");
        return false;
    }
    writeLogLine(peer + ": " + failure + "; the return (" + QByteArray::number(bytes)
                 + " bytes) is held in memory and stored as soon as it can be (tried every "
                 + QByteArray::number(m_options.heldRetryInterval.count()) + " ms)");
    m_heldBytes += bytes;
    m_held.push_back({std::move(job), peer, connectionId, failure, false});
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_options.heldRetryInterval);
    return true;
}

void Server::answerLater(quint64 connectionId, const QByteArray &user, const ReturnAnswer &answer)
{
    // The connection that sent it, or, once it is gone, those of the same user that
    // can be told: the client waits for the answer on its next connection.
    if (Connection *connection = m_connections.value(connectionId)) {
        connection->answerLater(answer);
        return;
    }
    const QList<Connection *> open = m_connections.values();
    for (Connection *connection : open)
        if (connection->session().user() == user && connection->session().state() != ServeSession::State::Closed
            && connection->session().state() != ServeSession::State::AwaitingLogin
            && connection->session().state() != ServeSession::State::CheckingLogin)
            connection->answerLater(answer);
}

void Server::retryHeld()
{
    for (auto held = m_held.begin(); held != m_held.end(); ++held) {
        if (held->retrying)
            continue;
        held->retrying = true;
        m_writer.submit(held->job, [this, held](const StoreOutcome &outcome) {
            held->retrying = false;
            if (outcome.kind == StoreOutcome::Kind::Failed) {
                if (outcome.line != held->lastFailure)
                    writeLogLine(held->peer + ": Still held: " + outcome.line);
                held->lastFailure = outcome.line;
                return;
            }
            writeLogLine(held->peer + ": Stored a held return: " + outcome.line);
            answerLater(held->connection, held->job->user, answerOf(*held->job, outcome));
            m_heldBytes -= held->job->body.size();
            m_held.erase(held);
            if (m_held.empty())
                m_retryTimer.stop();
        });
    }
}

void Server::storeHeldAtStop()
{
    for (HeldReturn &held : m_held) {
        const StoreOutcome outcome = storeReturn(*held.job, m_state ? m_state->temporaryFiles() : nullptr);
        if (outcome.kind != StoreOutcome::Kind::Failed) {
            writeLogLine(held.peer + ": Stored a held return: " + outcome.line);
            continue;
        }
        writeLogLine(held.peer + ": Not stored, lost as the server stops: the return of " + printable(held.job->name)
                     + " (" + QByteArray::number(held.job->lines) + (held.job->lines == 1 ? " line, " : " lines, ")
                     + QByteArray::number(held.job->body.size()) + " bytes): " + outcome.line);
    }
    m_held.clear();
    m_heldBytes = 0;
}

void Server::forget(quint64 connectionId)
{
    m_connections.remove(connectionId);
    m_admission.closed(connectionId);
    m_checkQueue.remove(connectionId);
    m_knownChecks.remove(connectionId);
    if (auto check = m_waitingChecks.find(connectionId); check != m_waitingChecks.end()) {
        wipe(check->password);
        m_waitingChecks.erase(check);
    }
}

} // namespace qb::serve
