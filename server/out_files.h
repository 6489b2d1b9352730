#pragma once
// The files out with each user: pushed and not back yet. A client whose connection
// ends while a file is open in its editor sends the edit on its next connection, so
// what a connection pushed in full stays out after it closes: a later connection of
// the same user may return it (with the conflict rule of the push's snapshot), and
// the file is not pushed to that user again until it is back. Connections that are
// open at the same time are clients of their own (two machines, or two people with
// one account): each is pushed every file and returns only its own pushes, so their
// edits of one file meet in the conflict rule and none is lost.
//
// The table is kept on disk by the server (records(), restore(), server_state.h), so a
// restart forgets nothing: what was out with a connection open at the stop is then
// left out by it. Bounded, so that no user can make the server keep state without
// end: a connection has at most one file out at a time, and of the files left out by
// closed connections a user keeps the newest maxLeftPerUser, each for at most
// maxLeftAge; after that the file may be pushed to the user again, and its late
// return is kept beside the file (serve_session.h). Times are of the real-time clock,
// as they outlive the process.
#include "server/file_snapshot.h"
#include "server/server_state.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <chrono>
#include <functional>
#include <optional>

namespace qb::serve {

struct OutLimits {
    int maxLeftPerUser = 256;
    std::chrono::seconds maxLeftAge{24 * 60 * 60};
};

class OutFiles {
public:
    using Clock = std::chrono::system_clock;

    struct Out {
        QByteArray path;
        std::optional<FileSnapshot> snapshot; // known at once for a file held whole
        bool sentWhole = false;               // all of the push was handed to the socket
        quint64 connection = 0;               // pushed on; 0 once that one is closed
        Clock::time_point leftAt{};           // when that connection closed
    };

    explicit OutFiles(OutLimits limits = {});

    // `name` was pushed to `user` on `connection`; its snapshot may be known already.
    void pushed(const QByteArray &user, const QByteArray &name, const QByteArray &path, quint64 connection,
                std::optional<FileSnapshot> snapshot = std::nullopt);
    // Its whole push has gone out, as `snapshot` says.
    void pushSent(const QByteArray &user, const QByteArray &name, quint64 connection, const FileSnapshot &snapshot);

    // The file that a return of `name` on `connection` brings back: the one pushed
    // on that connection, else the one a closed connection of the user left out most
    // lately; null when there is none.
    const Out *forReturn(const QByteArray &user, const QByteArray &name, quint64 connection,
                         Clock::time_point now = Clock::now()) const;
    // Takes that file back: it is no longer out.
    std::optional<Out> takeForReturn(const QByteArray &user, const QByteArray &name, quint64 connection,
                                     Clock::time_point now = Clock::now());
    // A closed connection of the user left `name` out: it is not pushed to the user.
    bool isLeftOut(const QByteArray &user, const QByteArray &name, Clock::time_point now = Clock::now()) const;
    // When the newest closed connection that left `name` out with the user closed.
    std::optional<Clock::time_point> leftOutSince(const QByteArray &user, const QByteArray &name,
                                                  Clock::time_point now = Clock::now()) const;
    // The names closed connections left out with the user, in byte order.
    QList<QByteArray> leftOutNames(const QByteArray &user, Clock::time_point now = Clock::now()) const;
    // The user came back without them: what closed connections left out under
    // `name` is no longer waited for (a late return of it is kept beside the file).
    void dropLeftOut(const QByteArray &user, const QByteArray &name);

    // The connection that had `name` out closed. A push cut short is not out (the
    // client can't have it whole); a whole one stays out. Returns a log line for each
    // file forgotten to keep within the limits.
    QList<QByteArray> connectionClosed(const QByteArray &user, const QByteArray &name, quint64 connection,
                                       Clock::time_point now = Clock::now());

    // The connection that had `name` out broke the protocol and is closed: its
    // client is not one to wait for.
    void forget(const QByteArray &user, const QByteArray &name, quint64 connection);

    // Files out in all.
    int count() const;

    // What is to outlive a restart: every file pushed whole and not back.
    QList<OutRecord> records() const;
    // Takes such records back after a restart, as left out by closed connections
    // (those that were open, at `now`), at the paths `pathOf` gives; a record
    // without a path is dropped. Returns a log line for each file forgotten to keep
    // within the limits.
    QList<QByteArray> restore(const QList<OutRecord> &records,
                              const std::function<std::optional<QByteArray>(const QByteArray &name)> &pathOf,
                              Clock::time_point now = Clock::now());

    // Another user has `name` out: pushed on an open connection, or left out.
    bool isOutWithOthers(const QByteArray &user, const QByteArray &name, Clock::time_point now = Clock::now()) const;
    // `user` waits for `name` to come back from another user: true the first time
    // (to log it), false until it has come back from everyone.
    bool noteWaiting(const QByteArray &user, const QByteArray &name);

    // Called after every change of the table.
    std::function<void()> onChange;
    // Changes with every change of the table.
    quint64 generation() const { return m_generation; }

private:
    using Files = QMultiHash<QByteArray, Out>; // by name
    Files::const_iterator find(const Files &files, const QByteArray &name, quint64 connection,
                               Clock::time_point now) const;
    QList<QByteArray> forgetLeftOver(const QByteArray &user, Clock::time_point now);
    void changed();

    OutLimits m_limits;
    QHash<QByteArray, Files> m_out;                // by user
    QHash<QByteArray, QSet<QByteArray>> m_waiting; // by name: users told it is out with another
    quint64 m_generation = 0;
};

} // namespace qb::serve
