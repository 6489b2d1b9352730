#pragma once
// The listening server: accepts connections and gives each one a ServeSession,
// checks log-ins on a small thread pool (a hash verification takes a fraction of a
// second and 64 MiB), and carries out what the sessions ask for. Runs on the thread
// of the event loop that owns it.
//
// The door is fair (see address_admission.h and fair_check_queue.h): connections
// are counted by address, refused log-ins slow down their own address only, and the
// checks are taken in turns by address, so a flood from one address neither shuts
// others out nor keeps their log-ins waiting. Out of descriptors, the listener
// (listener.h) makes room the same way or pauses, and what is logged about
// connections before their log-in is counted per address (log_throttle.h).
//
// It also keeps what the sessions share: the catalog of served files, listed again
// when the folder changes (served_catalog.h); the files out with each user
// (out_files.h), kept on disk across restarts (state_file.h); the thread that writes returns (return_store.h); and the returns
// that could not be written, held in memory and tried again until they are.
#include "server/address_admission.h"
#include "server/connection_host.h"
#include "server/fair_check_queue.h"
#include "server/listener.h"
#include "server/log_throttle.h"
#include "server/out_files.h"
#include "server/password_file.h"
#include "server/result.h"
#include "server/return_store.h"
#include "server/served_catalog.h"
#include "server/serve_session.h"
#include "server/served_files.h"
#include "server/state_file.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

class QTcpSocket;

namespace qb::serve {

class Connection;

struct ServerOptions {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 4006; // 0: let the system pick one (the log line shows it)
    // With a configuration, every connection is TLS from its first byte: the
    // handshake comes before the log-in, within the log-in time.
    std::optional<QSslConfiguration> tls;
    // Connections in all and per address, and the delays after refused log-ins. Every
    // connection may hold a pending log-in check and up to 64 KiB of unread input.
    AdmissionLimits admission;
    // Log-in checks at one time; the others wait their turn. 0: one for each core,
    // at most 4 (each takes 64 MiB).
    int maxConcurrentLoginChecks = 0;
    // A client that sends no complete log-in line in this time is closed.
    std::chrono::milliseconds loginTimeout{30'000};
    // What stays out with a user after its connection closed (out_files.h).
    OutLimits out;
    // Each connection's session (serve_session.h): --at-once among them.
    SessionLimits session;
    // Returns that can't be stored (a full disk, a read-only folder) are held in
    // memory, up to this many bytes in all, and tried again at this interval.
    qsizetype maxHeldReturnBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds heldRetryInterval{3'000};
    // A watched folder is listed again this long after it changes (so that a burst
    // of changes is one listing), and this often when it can't be watched.
    std::chrono::milliseconds folderQuietTime{100};
    std::chrono::milliseconds folderPollInterval{2'000};
    // The password file the passwords came from: it is looked at this often and before
    // each log-in check, and read again when it changed (a new inode, size or time),
    // so that a team's changes count from the next log-in. Empty: never read again.
    QByteArray passwordFile;
    std::chrono::milliseconds passwordCheckInterval{1'000};
};

class Server : public QObject, private ConnectionHost {
    Q_OBJECT
public:
    // With a state file, what is out is read from it and kept in it (state_file.h);
    // without one it lives in memory only.
    Server(ServedFiles files, PasswordFile passwords, ServerOptions options, std::unique_ptr<StateFile> state = {},
           QObject *parent = nullptr);
    // Waits for log-in checks still running, closes every connection, stores the
    // returns still to be stored and tries those held once more; logs what could
    // not be stored; writes the state a last time.
    ~Server() override;

    // Starts listening and logs "Listening on <address>:<port>".
    Result<> listen();

    const ServerOptions &options() const { return m_options; }
    // The port listened on (the one the system picked for port 0); 0 before listen().
    quint16 port() const;

private:
    struct WaitingCheck {
        QByteArray user;
        QByteArray password;
    };

    // What the connections ask of it (connection_host.h).
    ServedCatalog &catalog() override { return m_catalog; }
    OutFiles &outFiles() override { return m_out; }
    // A line about a connection that has not logged in (or about the door): written
    // the first time, then counted per minute (log_throttle.h). `peer` starts the
    // line; the address is what is counted by. A line with details the client can
    // vary (OpenSSL's reason for a failed handshake) is counted as `kind`; without
    // one, the line is its own kind.
    void logBeforeLogin(const QByteArray &address, const QByteArray &peer, const QByteArray &line,
                        const QByteArray &kind) override;
    void checkLogin(quint64 connectionId, QByteArray user, QByteArray password) override;
    std::chrono::milliseconds loginRefused(quint64 connectionId) override;
    void loggedIn(quint64 connectionId) override;
    bool userHasRoom(const QByteArray &user) const override;
    bool makeRoom() override;
    void store(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId) override;
    void forget(quint64 connectionId) override;

    void accept(QTcpSocket *socket);
    void startChecks();
    void checkDone(quint64 connectionId, const QByteArray &address, bool accepted, const PasswordFile &checkedWith,
                   const QByteArray &user);
    bool isKnown(const QByteArray &address) const;
    void forgetOldKnown();
    void wake(quint64 connectionId);

    void refreshPasswords();
    void restoreState();
    QByteArray stateNow() const;
    void refreshFolder();
    // False when there is no room to hold it: it is lost.
    bool hold(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId,
              const QByteArray &failure);
    void answerLater(quint64 connectionId, const QByteArray &user, const ReturnAnswer &answer);
    void retryHeld();
    void storeHeldAtStop();

    struct HeldReturn {
        std::shared_ptr<const ReturnToStore> job;
        QByteArray peer;
        quint64 connection = 0; // that sent it
        QByteArray lastFailure;
        bool retrying = false;
    };

    ServedCatalog m_catalog;
    OutFiles m_out;
    std::unique_ptr<StateFile> m_state;
    QByteArray m_serving; // ServedFiles::identity(), as the state records it
    QTimer m_stateTimer;  // a change of what is out is written once the event is dealt with
    QTimer m_wakeTimer;   // and the connections are woken for it
    ReturnWriter m_writer;
    QFileSystemWatcher m_watcher;
    QTimer m_refreshTimer;
    QTimer m_pollTimer;
    std::list<HeldReturn> m_held;
    qsizetype m_heldBytes = 0;
    QTimer m_retryTimer;

    // The passwords in force; a check running holds the ones it started with.
    std::shared_ptr<const PasswordFile> m_passwords;
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modifiedNs = 0;
        friend bool operator==(const FileStamp &, const FileStamp &) = default;
    };
    std::optional<FileStamp> m_passwordStamp;
    QByteArray m_passwordProblem; // logged last, so that it is logged once
    QTimer m_passwordTimer;
    ServerOptions m_options;
    Listener m_listener;
    QThreadPool m_loginChecks;
    QHash<quint64, Connection *> m_connections;
    quint64 m_nextId = 1;

    LogThrottle m_logThrottle;
    LogThrottle m_knownLogThrottle; // known addresses' lines, apart from the strangers' counts
    QTimer m_logTimer;

    AddressAdmission m_admission;
    FairCheckQueue m_checkQueue;
    FairCheckQueue m_knownChecks; // taken first

    // Addresses that logged in successfully, and when last: they go first at the
    // door (address_admission.h). Kept with the state; at most kMaxKnown, each for
    // kKnownFor.
    static constexpr qsizetype kMaxKnown = 4096;
    static constexpr std::chrono::hours kKnownFor{30 * 24};
    QHash<QByteArray, std::chrono::system_clock::time_point> m_known;
    QHash<quint64, WaitingCheck> m_waitingChecks;
    int m_checksRunning = 0;
    QTimer m_heldChecksTimer; // wakes when a held address may be checked again
};

} // namespace qb::serve
